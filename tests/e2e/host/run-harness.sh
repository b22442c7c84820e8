#!/usr/bin/env bash
# run-harness.sh HARNESS
#
# Runs the host harness on a private X server (xvfb-run) and session bus (dbus-run-session),
# with fresh HOME and XDG directories and a stand-in default browser that logs the addresses it
# is given: the full run twice (the second expects what the first stored in local storage), then
# the start-up cases (a lost X connection among them), each with its exit status and its line on
# standard error, and the microphone case on the project's private desktop (tests/e2e/env), which has a sound server.
set -uo pipefail

harness=${1:?usage: run-harness.sh HARNESS}
root=$(mktemp -d "${TMPDIR:-/tmp}/vornell-host.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{home,data/applications,config,cache,run}
chmod 700 "$root/run"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config
export XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY XDG_SESSION_TYPE DBUS_SESSION_BUS_ADDRESS

export HARNESS_BROWSER_LOG=$root/browser.log
cat >"$root/browser.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>"$HARNESS_BROWSER_LOG"
SCRIPT
chmod +x "$root/browser.sh"
cat >"$XDG_DATA_HOME/applications/harness-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Harness browser
Exec=$root/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=harness-browser.desktop
x-scheme-handler/https=harness-browser.desktop
LIST

on_desktop() {
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
}

status=0
for run in 1 2; do
  rm -f "$HARNESS_BROWSER_LOG"
  echo "# full run $run${GDK_SCALE:+, GDK_SCALE=$GDK_SCALE}"
  HARNESS_RUN=$run on_desktop "$harness" 2>"$root/err" || status=1
  cat "$root/err" >&2
  # The run kills the page's web process once: one line says so.
  reloads=$(grep -c "^Vornell: the web process of window \`widget\` ended (it crashed); reloading its page$" "$root/err")
  if [[ $reloads == 1 ]]; then
    echo "ok - one line on standard error reports the reload after the crash"
  else
    echo "not ok - $reloads reload lines on standard error, want 1"
    status=1
  fi
  for where in "an IPC call: the harness's handler threw" "a task on the main thread: the harness's task threw"; do
    if grep -qxF "Vornell: internal failure in $where" "$root/err"; then
      echo "ok - a failure inside $where is reported in one line"
    else
      echo "not ok - no report of the failure inside $where"
      status=1
    fi
  done
done
if [[ -d $XDG_DATA_HOME/vornell && -d $XDG_CACHE_HOME/vornell ]]; then
  echo "ok - the web view keeps its data under the user's data and cache directories"
else
  echo "not ok - no vornell folder under XDG_DATA_HOME and XDG_CACHE_HOME"
  status=1
fi

# mode | exit status | text on standard error ('' for none) | whether the setup hook runs |
# text that standard error must not hold ('' for none)
cases=(
  "setup-fails|101|Failed to setup app: error encountered during setup hook: harness setup failure|yes"
  "setup-fails-alone|101|Vornell: harness fatal failure|yes|Failed to setup app"
  "duplicate-window|101|Failed to setup app: a window with the label \`widget\` already exists|no"
  "exit-from-thread|7||yes"
  "menu-quit|0||yes"
  "x-lost|1|Vornell: lost the connection to the X display :|yes"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r mode want_status want_error want_setup unwanted_error <<<"$entry"
  HARNESS_MODE=$mode on_desktop "$harness" >"$root/out" 2>"$root/err"
  got=$?
  problems=
  [[ $got == "$want_status" ]] || problems+=" exit status $got, want $want_status;"
  if [[ -n $want_error ]] && ! grep -qF -- "$want_error" "$root/err"; then
    problems+=" standard error lacks \"$want_error\";"
  fi
  if [[ -n $unwanted_error ]] && grep -qF -- "$unwanted_error" "$root/err"; then
    problems+=" standard error holds \"$unwanted_error\";"
  fi
  ran=no
  grep -q '^setup hook ran$' "$root/out" && ran=yes
  [[ $ran == "$want_setup" ]] || problems+=" setup hook ran: $ran, want $want_setup;"
  if [[ -z $problems ]]; then
    echo "ok - start-up case $mode"
  else
    echo "not ok - start-up case $mode:$problems"
    sed 's/^/#   /' "$root/out" "$root/err"
    status=1
  fi
done

# The microphone needs a sound server: the project's private desktop has one.
desktop=$(dirname "$0")/../env/with-desktop.sh
if HARNESS_MODE=media "$desktop" "$harness" >"$root/out" 2>"$root/err"; then
  grep '^ok - the page' "$root/out"
else
  echo "not ok - the microphone case failed"
  sed 's/^/#   /' "$root/out" "$root/err"
  status=1
fi

# Without a display the host cannot be built, and says why.
DISPLAY= "$harness" >"$root/out" 2>"$root/err"
got=$?
if [[ $got == 2 ]] && grep -q 'cannot open display' "$root/err"; then
  echo "ok - without a display the build fails with its reason"
else
  echo "not ok - without a display: exit status $got"
  sed 's/^/#   /' "$root/err"
  status=1
fi
# With GDK_BACKEND ruling out X11, the report says so rather than naming a display.
GDK_BACKEND=wayland "$harness" >"$root/out" 2>"$root/err"
got=$?
if [[ $got == 2 ]] && grep -q 'GDK_BACKEND=wayland excludes the X11 backend' "$root/err" &&
    ! grep -q 'cannot open display' "$root/err"; then
  echo "ok - with GDK_BACKEND excluding X11 the build fails and says why"
else
  echo "not ok - with GDK_BACKEND=wayland: exit status $got"
  sed 's/^/#   /' "$root/err"
  status=1
fi
exit $status
