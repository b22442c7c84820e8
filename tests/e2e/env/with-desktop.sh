#!/usr/bin/env bash
# with-desktop.sh COMMAND [ARG...]
#
# Runs COMMAND on a private desktop of its own and returns COMMAND's exit status:
#   - an X server (Xvfb, 1920x1080x24, first free display, no TCP); with VORNELL_E2E_MONITORS=2
#     Xorg's dummy driver instead, the same screen shown by two monitors of 960x1080 side by side,
#   - a D-Bus session bus,
#   - GNOME Keyring's Secret Service with an unlocked login collection,
#   - PulseAudio with a null sink and a microphone (a virtual source on the sink's monitor,
#     the default source), so that `feed-mic.sh WAV` is heard by whatever records.
#   - with VORNELL_E2E_WM set to openbox, xfwm4, metacity or i3, that window manager (none
#     otherwise).
# Every run starts from nothing (fresh HOME and XDG directories under one temporary folder) and
# takes everything down again on exit, also when a step or COMMAND fails or is interrupted.
# Exported to COMMAND: DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
# XDG_CACHE_HOME, XDG_RUNTIME_DIR, PULSE_SERVER, PULSE_RUNTIME_PATH, VORNELL_E2E_SINK,
# VORNELL_E2E_SOURCE and VORNELL_E2E_ROOT (the temporary folder; its logs/ hold the daemons'
# output when something needs explaining).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

# A failed step says which, with the daemons' logs (the folder that holds them goes on exit).
die() {
  echo "with-desktop: $*" >&2
  local log
  for log in "$ROOT"/logs/*; do
    [[ -s $log ]] || continue
    echo "--- ${log##*/}" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vornell-desktop.XXXXXX")
mkdir -p "$ROOT"/{home,data,config,cache,run,pulse,logs}
chmod 700 "$ROOT/run" "$ROOT/pulse"

X_PID=
COMMAND_PID=
DBUS_PID=
KEYRING_PID=
PULSE_PID=
WM_PID=

# A daemon's parent is init, which may leave it a zombie for a while: that counts as ended.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  # A short grace period, then no more waiting.
  for _ in $(seq 50); do
    running "$pid" || return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# Processes that the session bus started on demand (dconf, the accessibility bus…) and any
# client that outlived COMMAND: every peer of our private bus belongs to this desktop.
bus_peer_pids() {
  [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || return 0
  local names name
  names=$(timeout 2 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.ListNames 2>/dev/null |
    sed -n 's/^ *string "\(:[^"]*\)"$/\1/p') || return 0
  for name in $names; do
    timeout 2 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" \
        2>/dev/null | sed -n 's/^ *uint32 \([0-9]*\)$/\1/p' || true
  done | sort -u
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  stop_pid "$COMMAND_PID"
  stop_pid "$WM_PID"
  stop_pid "$PULSE_PID"
  local pid
  for pid in $(bus_peer_pids); do
    [[ $pid != "$DBUS_PID" && $pid != "$KEYRING_PID" && $pid != $$ ]] && stop_pid "$pid"
  done
  stop_pid "$KEYRING_PID"
  stop_pid "$DBUS_PID"
  stop_pid "$X_PID"
  if [[ -n ${VORNELL_E2E_KEEP:-} ]]; then
    echo "with-desktop: kept $ROOT" >&2
  else
    rm -rf "$ROOT"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

export HOME=$ROOT/home
export XDG_DATA_HOME=$ROOT/data
export XDG_CONFIG_HOME=$ROOT/config
export XDG_CACHE_HOME=$ROOT/cache
export XDG_RUNTIME_DIR=$ROOT/run
unset XDG_SESSION_TYPE WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK PULSE_COOKIE
unset SESSION_MANAGER DBUS_SYSTEM_BUS_ADDRESS

# wait_for DESCRIPTION TIMEOUT_SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || die "$what did not come up within ${limit}s"
    sleep 0.05
  done
}

# --- X server -----------------------------------------------------------------------------------
# -displayfd lets the server pick the first free display and tell us once it accepts clients.
case ${VORNELL_E2E_MONITORS:-1} in
  1)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
      3>"$ROOT/display" </dev/null >"$ROOT/logs/xvfb.log" 2>&1 &
    X_PID=$! ;;
  2)
    # GDK counts a monitor per RandR output, and Xvfb has one. The dummy driver has sixteen, of
    # which RandR turns on two below. No input devices: the tests use XTest's.
    mkdir -p "$ROOT/xorg.conf.d"
    cat >"$ROOT/xorg.conf" <<'EOF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 32768
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "960x1080" 86.00 960 1000 1100 1200 1080 1083 1093 1100
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "960x1080"
    Virtual 1920 1080
  EndSubSection
EndSection
EOF
    Xorg -displayfd 3 -config "$ROOT/xorg.conf" -configdir "$ROOT/xorg.conf.d" -nolisten tcp \
      -noreset -novtswitch -sharevts -logfile "$ROOT/logs/xorg.log" \
      3>"$ROOT/display" </dev/null >"$ROOT/logs/xorg.stderr" 2>&1 &
    X_PID=$! ;;
  *) die "VORNELL_E2E_MONITORS=$VORNELL_E2E_MONITORS: 1 or 2 monitors" ;;
esac
display_number() { read -r display <"$ROOT/display" && [[ $display =~ ^[0-9]+$ ]]; }
wait_for "the X server" 10 display_number
display_number
export DISPLAY=:$display
wait_for "the X server on $DISPLAY" 5 xdpyinfo
if [[ ${VORNELL_E2E_MONITORS:-1} == 2 ]]; then
  { xrandr --addmode DUMMY1 960x1080 &&
      xrandr --output DUMMY0 --mode 960x1080 --pos 0x0 --output DUMMY1 --mode 960x1080 --pos 960x0
  } >"$ROOT/logs/xrandr.log" 2>&1 || die "xrandr did not set up two monitors"
  [[ $(xrandr --listmonitors | head -n1) == "Monitors: 2" ]] || die "not two monitors: $(xrandr --listmonitors)"
fi

# --- D-Bus session bus --------------------------------------------------------------------------
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
  3>"$ROOT/bus.address" 4>"$ROOT/bus.pid" </dev/null >"$ROOT/logs/dbus.log" 2>&1 ||
  die "dbus-daemon did not start"
DBUS_PID=$(<"$ROOT/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$ROOT/bus.address")
export DBUS_SESSION_BUS_ADDRESS
[[ -n $DBUS_SESSION_BUS_ADDRESS ]] || die "dbus-daemon gave no address"

# --- Secret Service -----------------------------------------------------------------------------
# With a fresh HOME, unlocking with a password creates the login collection with that password.
printf 'vornell-e2e' | gnome-keyring-daemon --unlock --daemonize --components=secrets \
  >"$ROOT/logs/keyring.env" 2>"$ROOT/logs/keyring.log" ||
  die "gnome-keyring-daemon did not start"
owner_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2>/dev/null |
    sed -n 's/^ *uint32 \([0-9]*\)$/\1/p'
}
wait_for "the Secret Service" 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets
KEYRING_PID=$(owner_pid org.freedesktop.secrets)
check=$(printf 'ok-%s' "$$" | timeout 10 secret-tool store --label='with-desktop check' \
  vornell-e2e check 2>&1 && timeout 10 secret-tool lookup vornell-e2e check 2>&1) || true
[[ $check == "ok-$$" ]] ||
  die "the Secret Service does not store and return secrets: ${check:-no answer}"
timeout 10 secret-tool clear vornell-e2e check || die "the Secret Service cannot delete its check item"

# --- sound server -------------------------------------------------------------------------------
export PULSE_RUNTIME_PATH=$ROOT/pulse
export PULSE_STATE_PATH=$ROOT/pulse/state
export PULSE_SERVER=unix:$ROOT/pulse/native
export VORNELL_E2E_SINK=vornell_e2e_speaker
export VORNELL_E2E_SOURCE=vornell_e2e_mic
# Only the modules this desktop needs: no hardware detection, no session or X11 integration.
cat >"$ROOT/pulse/desktop.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$ROOT/pulse/native
load-module module-null-sink sink_name=$VORNELL_E2E_SINK sink_properties=device.description=Speaker
load-module module-virtual-source source_name=$VORNELL_E2E_SOURCE master=$VORNELL_E2E_SINK.monitor source_properties=device.description=Microphone
set-default-sink $VORNELL_E2E_SINK
set-default-source $VORNELL_E2E_SOURCE
EOF
# As root PulseAudio warns that it is meant for users; it works all the same.
pulseaudio -D -n -F "$ROOT/pulse/desktop.pa" --exit-idle-time=-1 --disallow-exit \
  --realtime=false --high-priority=false \
  --log-target="file:$ROOT/logs/pulse.log" </dev/null >/dev/null 2>"$ROOT/logs/pulse.stderr" ||
  die "pulseaudio did not start"
[[ -s $ROOT/pulse/pid ]] && PULSE_PID=$(<"$ROOT/pulse/pid")
wait_for "PulseAudio" 5 pactl info
[[ $(pactl get-default-source) == "$VORNELL_E2E_SOURCE" ]] ||
  die "the virtual microphone is not the default source"

# --- window manager ----------------------------------------------------------------------------
# Ready once it names itself on the root window (_NET_SUPPORTING_WM_CHECK), as EWMH managers do.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
case ${VORNELL_E2E_WM:-} in
  '') ;;
  openbox)
    openbox --sm-disable </dev/null >"$ROOT/logs/wm.log" 2>&1 &
    WM_PID=$!
    wait_for "openbox" 30 wm_ready ;;
  xfwm4)
    # Its settings come from xfconfd, which the session bus starts on demand.
    xfwm4 --sm-client-disable </dev/null >"$ROOT/logs/wm.log" 2>&1 &
    WM_PID=$!
    wait_for "xfwm4" 30 wm_ready ;;
  metacity)
    metacity --sm-disable </dev/null >"$ROOT/logs/wm.log" 2>&1 &
    WM_PID=$!
    wait_for "metacity" 30 wm_ready ;;
  i3)
    # i3's defaults, among them the focus following the mouse, without the bar and the
    # first-start wizard of the system's configuration.
    cat >"$ROOT/i3.config" <<'EOF'
# i3 config file (v4)
font pango:DejaVu Sans 8
focus_follows_mouse yes
mouse_warping none
focus_on_window_activation focus
EOF
    i3 -c "$ROOT/i3.config" </dev/null >"$ROOT/logs/wm.log" 2>&1 &
    WM_PID=$!
    wait_for "i3" 30 wm_ready ;;
  *) die "unknown window manager VORNELL_E2E_WM=$VORNELL_E2E_WM (openbox, xfwm4, metacity or i3)" ;;
esac

export VORNELL_E2E_ROOT=$ROOT

# COMMAND runs in the background so that a signal to this script is handled at once (bash defers
# traps while a foreground child runs); it keeps our standard input when there is one.
if { true <&0; } 2>/dev/null; then
  "$@" <&0 &
else
  "$@" </dev/null &
fi
COMMAND_PID=$!
status=0
wait "$COMMAND_PID" || status=$?
COMMAND_PID=
exit "$status"
