#!/usr/bin/env bash
# Every host benchmark, each against bare WebKitGTK: start-up to the first bridge message (startup.sh)
# and the bridge round trip (bridge_roundtrip next to bare_webkit_roundtrip), printed as one table,
# then the warm start to the main page's first message with its peak memory (warm_start.sh).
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
for program in "$shell_rt" "$bare_rt"; do
  [[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }
done
bench_need_display "$0" "$@"

startup=$(QUIBEL_BUILD_DIR=$build "$here/startup.sh" "$runs")
echo "round trips: $calls calls in sequence, then $calls at once" >&2
shell_line=$(bench_fresh_session timeout 300 "$shell_rt" "$calls")
bare_line=$(bench_fresh_session timeout 300 "$bare_rt" "$calls")

# The value of KEY=VALUE in a round-trip program's line.
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# startup.sh's row for a program: "MEDIAN MIN".
startup_row() { awk -v p="$1" '$1 == p { print $2, $3 }' <<<"$startup"; }

read -r shell_median shell_min <<<"$(startup_row shell)"
read -r bare_median bare_min <<<"$(startup_row bare)"
row() { awk -v n="$1" -v s="$2" -v b="$3" 'BEGIN { printf "%-40s %10s %10s %10.2f\n", n, s, b, s / b }'; }

printf '%-40s %10s %10s %10s\n' "host benchmark" shell bare shell/bare
row "start-up to first message, median (ms)" "$shell_median" "$bare_median"
row "start-up to first message, min (ms)" "$shell_min" "$bare_min"
row "round trip in sequence (ms per call)" "$(field sequential_ms "$shell_line")" "$(field sequential_ms "$bare_line")"
row "round trip, all at once (ms per call)" "$(field concurrent_ms "$shell_line")" "$(field concurrent_ms "$bare_line")"
echo
QUIBEL_BUILD_DIR=$build "$here/warm_start.sh" "$runs"
