#!/usr/bin/env bash
# Start-up to the first message over the bridge: the shell, whose splash page calls cmd_ui_text at
# load, next to bare WebKitGTK (bare_webkit_startup: one window, one page posting one message at load).
# Time runs from starting the program to the line its standard error writes when that message
# arrives. Each run has a fresh HOME and session bus; shell and bare alternate.
# Usage: bench/host/startup.sh [RUNS]   (default 7; QUIBEL_BUILD_DIR names the build, default build/)
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# Prints the milliseconds from starting PROGRAM to the first line of its standard error that contains
# PATTERN, then ends it and waits for its children (WebKit's processes) to go.
measure_first_line() {
  local pattern=$1 line t1='' child children tries
  shift
  local t0=$EPOCHREALTIME
  coproc RUN { exec "$@" 2>&1 >/dev/null; }
  local pid=$RUN_PID fd=${RUN[0]}
  while IFS= read -r -t 60 -u "$fd" line; do
    if [[ $line == *"$pattern"* ]]; then
      t1=$EPOCHREALTIME
      break
    fi
  done
  children=$(ps -o pid= --ppid "$pid" || true)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for child in $children; do
    for ((tries = 0; tries < 100; ++tries)); do
      running "$child" || break
      sleep 0.05
    done
  done
  if [[ -z $t1 ]]; then
    echo "no line containing \"$pattern\" from $1" >&2
    return 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

# "MEDIAN MIN" of the numbers given.
median_min() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { printf "%.1f %.1f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1] }'
}

if [[ ${1:-} == --measure ]]; then
  shift
  measure_first_line "$@"
  exit
fi

runs=${1:-7}
build=${QUIBEL_BUILD_DIR:-$here/../../build}
shell=$build/src/quibel-desktop
bare=$build/bench/host/bare_webkit_startup
for program in "$shell" "$bare"; do
  [[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }
done
bench_need_display "$0" "$@"

shell_ms=()
bare_ms=()
for ((i = 1; i <= runs; ++i)); do
  shell_ms+=("$(QUIBEL_LOG=quibel_desktop::ipc=trace QUIBEL_LOG_STYLE=never \
    bench_fresh_session "$0" --measure "ipc call cmd_ui_text" "$shell")")
  bare_ms+=("$(bench_fresh_session "$0" --measure "first message after" "$bare")")
  echo "run $i: shell ${shell_ms[-1]} ms, bare ${bare_ms[-1]} ms" >&2
done

read -r shell_median shell_min <<<"$(median_min "${shell_ms[@]}")"
read -r bare_median bare_min <<<"$(median_min "${bare_ms[@]}")"
echo "start-up to the first bridge message, $runs runs (ms)"
printf '%-7s %8s %8s\n' program median min shell "$shell_median" "$shell_min" bare "$bare_median" "$bare_min"
awk -v s="$shell_median" -v b="$bare_median" 'BEGIN { printf "ratio shell/bare of the medians: %.2f\n", s / b }'
