#!/usr/bin/env bash
# bench/summon.sh [BUILD_DIR] [PRESSES]
#
# Summon latency: from a synthetic Control+Shift+Space to the widget being mapped and to its page
# having handled "quillbrae:summon" (median and 95th percentile of PRESSES presses, 50 by
# default), next to a plain GTK window shown from the same kind of key grab. Figures only.
# Runs on the private desktop of tests/e2e/env/with-desktop.sh, starting one when none is given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [[ -z ${VORNELL_E2E_ROOT:-} ]]; then
  exec "$repo/tests/e2e/env/with-desktop.sh" "$0" "$build" "${2:-50}"
fi
exec "$build/bench/summon_bench" "$build/tests/e2e/app/probe/vornell_probe" \
  "$build/bench/plain_window" "${2:-50}"
