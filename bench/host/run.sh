#!/usr/bin/env bash
# Every host benchmark, each against bare WebKitGTK: start-up to the first bridge message (startup.sh)
# and the round trip of one of the shell's commands through its bridge and dispatcher, a sync one and
# an async one (bridge_roundtrip), next to bare WebKit's own message round trip (bare_webkit_roundtrip),
# in turn, as one table.
# Usage: bench/host/run.sh [RUNS] [CALLS]   (defaults 7 and 2000; QUIBEL_BUILD_DIR names the build)
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

runs=${1:-7}
calls=${2:-2000}
build=${QUIBEL_BUILD_DIR:-$here/../../build}
shell_rt=$build/bench/host/bridge_roundtrip
bare_rt=$build/bench/host/bare_webkit_roundtrip
bench_need_programs "$shell_rt" "$bare_rt"
bench_need_display "$0" "$@"

startup=$(QUIBEL_BUILD_DIR=$build "$here/startup.sh" "$runs")
# Round trips: the two programs take turns, so a drift of the machine's speed reaches both alike;
# each figure is the median of the runs, and the ratio the median of the runs' pairwise ratios.
echo "round trips: $calls calls in sequence, then $calls at once; $runs runs of each, in turn" >&2
# The value of KEY=VALUE in a round-trip program's line.
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
sync_command=cmd_shell_version      # answered on the main thread
async_command=cmd_focus_main_window  # answered from the async runtime (there is no main window)
pairs=()
for ((i = 1; i <= runs; ++i)); do
  sync_line=$(bench_fresh_session timeout 300 "$shell_rt" "$calls" "$sync_command")
  async_line=$(bench_fresh_session timeout 300 "$shell_rt" "$calls" "$async_command")
  bare_line=$(bench_fresh_session timeout 300 "$bare_rt" "$calls")
  pairs+=("$(field sequential_ms "$sync_line") $(field sequential_ms "$bare_line") \
$(field concurrent_ms "$sync_line") $(field concurrent_ms "$bare_line") \
$(field sequential_ms "$async_line") $(field sequential_ms "$bare_line") \
$(field concurrent_ms "$async_line") $(field concurrent_ms "$bare_line")")
  echo "run $i: $sync_command $sync_line; $async_command $async_line; bare $bare_line" >&2
done
# The medians of column COLUMN of the pairs, and of the ratio of columns COLUMN and COLUMN+1.
median_of() {
  printf '%s\n' "${pairs[@]}" | awk -v c="$1" -v r="${2:-0}" '{ print r ? $c / $(c + 1) : $c }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.4f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# startup.sh's row for a program: "MEDIAN MIN".
startup_row() { awk -v p="$1" '$1 == p { print $2, $3 }' <<<"$startup"; }

read -r shell_median shell_min <<<"$(startup_row shell)"
read -r bare_median bare_min <<<"$(startup_row bare)"
row() { awk -v n="$1" -v s="$2" -v b="$3" -v r="${4:-}" 'BEGIN { printf "%-40s %10s %10s %10.2f\n", n, s, b, r == "" ? s / b : r }'; }

printf '%-40s %10s %10s %10s\n' "host benchmark" shell bare shell/bare
row "start-up to first message, median (ms)" "$shell_median" "$bare_median"
row "start-up to first message, min (ms)" "$shell_min" "$bare_min"
row "sync command in sequence (ms per call)" "$(median_of 1)" "$(median_of 2)" "$(median_of 1 ratio)"
row "sync command, all at once (ms per call)" "$(median_of 3)" "$(median_of 4)" "$(median_of 3 ratio)"
row "async command in sequence (ms per call)" "$(median_of 5)" "$(median_of 6)" "$(median_of 5 ratio)"
row "async command, all at once (ms per call)" "$(median_of 7)" "$(median_of 8)" "$(median_of 7 ratio)"
