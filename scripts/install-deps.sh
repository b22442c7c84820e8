#!/usr/bin/env bash
# Installs every system package and npm package that building, running and testing Vornell needs.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(
  cmake g++ make pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxi-dev libsecret-1-dev
  nlohmann-json3-dev libbrotli-dev libglib2.0-dev
  libgtest-dev googletest
)
test_pkgs=(
  xvfb xauth xdotool xclip x11-utils x11-xkb-utils xinput
  dbus dbus-x11 gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  sox espeak-ng chromium xterm
  python3-dbus python3-gi gir1.2-glib-2.0
  openbox xfwm4 metacity i3-wm xterm mousepad wmctrl
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  libreoffice-writer
)
want=("${build_pkgs[@]}")
[ "${1:-}" = "--run-only" ] || want+=("${test_pkgs[@]}")
command -v node >/dev/null 2>&1 || want+=(nodejs npm)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != "--run-only" ] && [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
