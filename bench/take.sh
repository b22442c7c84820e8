#!/usr/bin/env bash
# bench/take.sh [BUILD_DIR]: the take's start latency and finish overhead on the real program
# (bench/take/bench.mjs). Figures only. TAKES (30) sets the number of takes.
# Runs on the private desktop of tests/e2e/env/with-desktop.sh, starting one when none is given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [[ -z ${VORNELL_E2E_ROOT:-} ]]; then
  exec "$repo/tests/e2e/env/with-desktop.sh" "$0" "$build"
fi

export VORNELL_PROBE=$build/tests/e2e/app/probe/vornell_probe
export VORNELL_PASTE_TARGET=$build/tests/e2e/app/target/paste_target
for file in "$VORNELL_PROBE" "$VORNELL_PASTE_TARGET"; do
  [[ -x $file ]] || { echo "take.sh: $file is not built (cmake --build $build)" >&2; exit 1; }
done
exec node "$here/take/bench.mjs"
