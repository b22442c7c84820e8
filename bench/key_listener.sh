#!/usr/bin/env bash
# bench/key_listener.sh [BUILD_DIR]
#
# What the global key listener costs the shell: CPU time of the Vornell process (all of its
# threads, not the WebKit helper processes) while MOVES synthetic pointer moves and PRESSES key
# presses, each with its release, pass through the listener, per reported event; and its resident
# memory after each run; then the same for the program where it runs no listener. Each run is measured against an idle stretch of the same process over
# the same time, which is taken off; "busiest" is the one thread that used most (the listener's,
# as a rule). CPU time is the scheduler's own count (/proc/PID/task/*/schedstat, nanoseconds),
# since clock ticks are too coarse for these amounts.
# Target: under 5 µs of shell CPU per event, and no growth of resident memory. Figures only:
# nothing here passes or fails.
#
# Settings (environment): MOVES (10000), PRESSES (1000), RUNS (5), DRAIN_S (0.5).
# Runs on the private desktop of tests/e2e/env/with-desktop.sh, starting one when none is given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [[ -z ${VORNELL_E2E_ROOT:-} ]]; then
  exec "$repo/tests/e2e/env/with-desktop.sh" "$0" "$build"
fi

PROBE=$build/tests/e2e/app/probe/vornell_probe
DRIVE=$build/bench/xtest_drive
for file in "$PROBE" "$DRIVE"; do
  [[ -x $file ]] || { echo "key_listener.sh: $file is not built (cmake --build $build)" >&2; exit 1; }
done

MOVES=${MOVES:-10000}
PRESSES=${PRESSES:-1000}
RUNS=${RUNS:-5}
DRAIN_S=${DRAIN_S:-0.5}
EVENTS=$((MOVES + 2 * PRESSES))

work=$(mktemp -d "${TMPDIR:-/tmp}/vornell-bench.XXXXXX")
probe=
proxy=
cleanup() {
  [[ -n $probe ]] && kill -KILL "$probe" 2>/dev/null
  [[ -n $proxy ]] && kill -TERM "$proxy" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The scheduler's run time of each thread: "TID NANOSECONDS" lines.
threads_ns() {
  local file run
  for file in /proc/"$1"/task/*/schedstat; do
    read -r run _ <"$file" 2>/dev/null || continue
    file=${file%/schedstat}
    echo "${file##*/} $run"
  done
}
# CPU between two snapshots: the growth of each thread seen in both, plus all of a thread that
# started in between; a thread that ended in between takes its last part with it.
cpu_between() {
  awk 'NR == FNR { before[$1] = $2; next } { total += $2 - (($1 in before) ? before[$1] : 0) }
       END { printf "%d\n", total }' "$1" "$2"
}
# The largest growth of a single thread between two snapshots.
busiest_between() {
  awk 'NR == FNR { before[$1] = $2; next } { d = $2 - (($1 in before) ? before[$1] : 0); if (d > m) m = d }
       END { printf "%d\n", m }' "$1" "$2"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
now_ns() { local t=$EPOCHREALTIME; echo $((10#${t%.*} * 1000000000 + 10#${t#*.} * 1000)); }

# measure LABEL DISPLAY: the program on DISPLAY (the driver always sends to the desktop's own).
measure() {
  local label=$1 display=$2 line loaded= drain run t0 t1 t2 rss_before rss_after
  rm -f "$work/in" "$work/out" "$work/stderr"
  mkfifo "$work/in" "$work/out"
  exec {keep}<>"$work/in"
  DISPLAY=$display "$PROBE" <"$work/in" >"$work/out" 2>"$work/stderr" &
  probe=$!
  exec {lines}<"$work/out"
  while IFS= read -r -t 60 line <&"$lines"; do
    if [[ $line == *'"event":"loaded"'* ]]; then
      loaded=1
      break
    fi
  done
  if [[ -z $loaded ]]; then
    echo "key_listener.sh: the program did not report a loaded page; stderr:" >&2
    tail -n 20 "$work/stderr" >&2
    exit 1
  fi
  cat <&"$lines" >/dev/null &
  drain=$!

  # One run to warm up, so that first-use allocations do not count as growth.
  sleep 2
  "$DRIVE" "$MOVES" "$PRESSES"
  sleep "$DRAIN_S"
  rss_before=$(rss_kib "$probe")

  echo "$label: $RUNS runs of $MOVES moves and $PRESSES key presses (+ releases) = $EVENTS events"
  printf '%-5s %10s %10s %10s %10s %12s %10s\n' run "active ms" "CPU ms" "idle ms" "µs/event" \
    "busiest µs" "RSS KiB"
  for run in $(seq "$RUNS"); do
    threads_ns "$probe" >"$work/s0"; t0=$(now_ns)
    sleep 1
    threads_ns "$probe" >"$work/s1"; t1=$(now_ns)
    "$DRIVE" "$MOVES" "$PRESSES"
    sleep "$DRAIN_S"
    threads_ns "$probe" >"$work/s2"; t2=$(now_ns)
    awk -v idle="$(cpu_between "$work/s0" "$work/s1")" -v cpu="$(cpu_between "$work/s1" "$work/s2")" \
      -v busiest="$(busiest_between "$work/s1" "$work/s2")" -v t0="$t0" -v t1="$t1" -v t2="$t2" \
      -v n="$EVENTS" -v r="$run" -v rss="$(rss_kib "$probe")" 'BEGIN {
      idle = idle * (t2 - t1) / (t1 - t0)
      printf "%-5d %10.1f %10.2f %10.2f %10.2f %12.2f %10d\n", r, (t2 - t1) / 1e6, cpu / 1e6,
        idle / 1e6, (cpu - idle) / n / 1e3, busiest / n / 1e3, rss
    }'
  done
  rss_after=$(rss_kib "$probe")
  echo "resident memory: $rss_before KiB before the runs, $rss_after KiB after" \
    "($((rss_after - rss_before)) KiB)"
  if [[ -s $work/stderr ]]; then
    echo "the program's standard error:"
    sed 's/^/  /' "$work/stderr"
  fi
  echo

  echo quit >&"$keep"
  wait "$probe" 2>/dev/null || true
  probe=
  exec {keep}>&- {lines}<&-
  wait "$drain" 2>/dev/null || true
}

measure "listener on" "$DISPLAY"

# The same program where it runs no listener, on a display that hides XInput (through the
# tests' proxy): what the shell spends on these events anyway.
exec {names}< <(exec node --input-type=module -e "
  import { startDisplayWithout } from '$repo/tests/e2e/env/hide-extension.mjs';
  console.log((await startDisplayWithout('XInputExtension')).name);")
proxy=$!
read -r -t 10 hidden <&"$names"
measure "listener off (no XInput on its display)" "$hidden"
