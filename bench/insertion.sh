#!/usr/bin/env bash
# bench/insertion.sh [BUILD_DIR] [CALLS]
#
# What `insert_text` costs beyond its own waits: the wall time from the page's call to its
# resolution, minus the 160 + 4 x 20 + 220 ms that the command waits by design, over CALLS calls
# (30 by default) pasting into a real GTK text window; median and 95th percentile. Figures only.
# Runs on the private desktop of tests/e2e/env/with-desktop.sh, starting one when none is given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [[ -z ${VORNELL_E2E_ROOT:-} ]]; then
  exec "$repo/tests/e2e/env/with-desktop.sh" "$0" "$build" "${2:-30}"
fi
export VORNELL_PROBE=$build/tests/e2e/app/probe/vornell_probe
export VORNELL_PASTE_TARGET=$build/tests/e2e/app/target/paste_target
for file in "$VORNELL_PROBE" "$VORNELL_PASTE_TARGET"; do
  [[ -x $file ]] || { echo "insertion.sh: $file is not built (cmake --build $build)" >&2; exit 1; }
done
exec node "$here/insertion/bench.mjs" "${2:-30}"
