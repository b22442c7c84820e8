#!/usr/bin/env bash
# bench/startup.sh [BUILD_DIR]
#
# What Vornell costs over the bare web view that any web-view shell needs, on this machine:
#   start-up  time from process start to the page having loaded (median of STARTUP_RUNS runs that
#             end the program as soon as its page has loaded),
#   memory    proportional set size of the process and its WebKit helper processes, 10 s after
#             the page has loaded (median of RUNS runs),
#   idle CPU  user + system time of all of them over the following 30 s, as % of one core (median
#             of the same RUNS runs).
# Vornell is measured through vornell_probe (the real program; its {"event":"loaded"} line marks
# the page as loaded), the floor through bench/webview-floor (a hidden 320x206 web view loading a
# one-line page from a custom scheme). Runs alternate between the two. Figures only: nothing here
# passes or fails.
#
# Settings (environment): STARTUP_RUNS (9), RUNS (3), SETTLE_S (10), CPU_WINDOW_S (30).
# Runs on the private desktop of tests/e2e/env/with-desktop.sh, starting one when none is given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)

if [[ -z ${VORNELL_E2E_ROOT:-} ]]; then
  exec "$repo/tests/e2e/env/with-desktop.sh" "$0" "$build"
fi

FLOOR=$build/bench/webview_floor
PROBE=$build/tests/e2e/app/probe/vornell_probe
for file in "$FLOOR" "$PROBE"; do
  [[ -x $file ]] || { echo "startup.sh: $file is not built (cmake --build $build)" >&2; exit 1; }
done

STARTUP_RUNS=${STARTUP_RUNS:-9}
RUNS=${RUNS:-3}
SETTLE_S=${SETTLE_S:-10}
CPU_WINDOW_S=${CPU_WINDOW_S:-30}
TICKS=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/vornell-bench.XXXXXX")
current=
cleanup() {
  [[ -n $current ]] && kill -KILL "$current" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The process and everything it started (WebKitWebProcess, WebKitNetworkProcess…), found by
# parent pid.
family() {
  local -A parent
  local stat entry pid fields
  for entry in /proc/[0-9]*/stat; do
    stat=$(cat "$entry" 2>/dev/null) || continue
    pid=${entry#/proc/}
    pid=${pid%/stat}
    read -r -a fields <<<"${stat##*) }"
    parent[$pid]=${fields[1]}
  done
  local -a found=("$1")
  local i=0
  while ((i < ${#found[@]})); do
    for pid in "${!parent[@]}"; do
      [[ ${parent[$pid]} == "${found[i]}" ]] && found+=("$pid")
    done
    i=$((i + 1))
  done
  printf '%s\n' "${found[@]}"
}

pss_kib() {
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || kib=0
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

cpu_ticks() {
  local total=0 pid stat fields
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

names() {
  local pid
  for pid in "$@"; do cat "/proc/$pid/comm" 2>/dev/null; done | sort | uniq -c |
    awk '{ printf "%s%s×%s", sep, $2, $1; sep=", " }'
}

# measure NAME MARKER COMMAND [idle]: one run; appends "startup_ms" to $work/NAME.startup, or,
# with idle, "pss_kib cpu_percent" to $work/NAME.idle.
measure() {
  local name=$1 marker=$2 file=$3 idle=${4:-}
  local in=$work/in out=$work/out line start end pids ticks0 ticks1 pss
  rm -f "$in" "$out"
  mkfifo "$in" "$out"
  # Our end of standard input stays open, so the probe does not take the end of input as quit.
  exec {keep}<>"$in"
  start=$EPOCHREALTIME
  "$file" <"$in" >"$out" 2>>"$work/$name.stderr" &
  current=$!
  exec {lines}<"$out"
  end=
  while IFS= read -r -t 60 line <&"$lines"; do
    if [[ $line == *"$marker"* ]]; then
      end=$EPOCHREALTIME
      break
    fi
  done
  if [[ -z $end ]]; then
    echo "startup.sh: $name did not report a loaded page; stderr:" >&2
    tail -n 20 "$work/$name.stderr" >&2
    exit 1
  fi
  # Keep reading what it prints, so that it never blocks on a full pipe.
  cat <&"$lines" >/dev/null &
  local drain=$!

  if [[ -n $idle ]]; then
    sleep "$SETTLE_S"
    mapfile -t pids < <(family "$current")
    pss=$(pss_kib "${pids[@]}")
    ticks0=$(cpu_ticks "${pids[@]}")
    sleep "$CPU_WINDOW_S"
    ticks1=$(cpu_ticks "${pids[@]}")
    [[ -f $work/$name.processes ]] || names "${pids[@]}" >"$work/$name.processes"
  fi

  kill -TERM "$current" 2>/dev/null || true
  wait "$current" 2>/dev/null || true
  current=
  exec {keep}>&- {lines}<&-
  wait "$drain" 2>/dev/null || true

  if [[ -n $idle ]]; then
    awk -v p="$pss" -v t0="$ticks0" -v t1="$ticks1" -v hz="$TICKS" -v w="$CPU_WINDOW_S" \
      'BEGIN { printf "%d %.3f\n", p, (t1 - t0) / hz / w * 100 }' >>"$work/$name.idle"
  else
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", (e - s) * 1000 }' >>"$work/$name.startup"
  fi
}

median() { # FILE COLUMN
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "Start-up: $STARTUP_RUNS runs each; PSS after ${SETTLE_S} s and CPU over ${CPU_WINDOW_S} s idle: $RUNS runs each"
for run in $(seq "$STARTUP_RUNS"); do
  echo "  start-up run $run/$STARTUP_RUNS" >&2
  measure floor 'loaded' "$FLOOR"
  measure vornell '"event":"loaded"' "$PROBE"
done
for run in $(seq "$RUNS"); do
  echo "  idle run $run/$RUNS" >&2
  measure floor 'loaded' "$FLOOR" idle
  measure vornell '"event":"loaded"' "$PROBE" idle
done

for name in floor vornell; do
  echo "$name: start-up ms: $(tr '\n' ' ' <"$work/$name.startup")"
  echo "$name: PSS KiB, CPU %: $(awk '{ printf "%s(%s, %s)", sep, $1, $2; sep=" " }' "$work/$name.idle")"
  echo "$name: processes: $(cat "$work/$name.processes")"
done

f_start=$(median "$work/floor.startup" 1) v_start=$(median "$work/vornell.startup" 1)
f_pss=$(median "$work/floor.idle" 1) v_pss=$(median "$work/vornell.idle" 1)
f_cpu=$(median "$work/floor.idle" 2) v_cpu=$(median "$work/vornell.idle" 2)
awk -v fs="$f_start" -v vs="$v_start" -v fp="$f_pss" -v vp="$v_pss" -v fc="$f_cpu" -v vc="$v_cpu" 'BEGIN {
  printf "\n%-22s %12s %12s %8s   %s\n", "median", "floor", "vornell", "ratio", "target"
  printf "%-22s %12.1f %12.1f %7.2fx   %s\n", "start-up to loaded ms", fs, vs, vs / fs, "<= 1.15x floor"
  printf "%-22s %12.1f %12.1f %7.2fx   %s\n", "PSS MiB", fp / 1024, vp / 1024, vp / fp, "<= 1.15x floor"
  printf "%-22s %12.3f %12.3f %8s   %s\n", "idle CPU % of a core", fc, vc, (fc > 0 ? sprintf("%.2fx", vc / fc) : "-"), "vornell < 0.2 %"
}'
