#!/usr/bin/env bash
# feed-mic.sh WAV: plays WAV into the desktop's speaker sink, whose monitor is the microphone, and
# returns once it has been played. Run inside with-desktop.sh.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 WAV" >&2
  exit 2
fi
: "${VORNELL_E2E_SINK:?feed-mic.sh runs inside with-desktop.sh}"
exec paplay -d "$VORNELL_E2E_SINK" "$1"
