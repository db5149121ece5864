#!/usr/bin/env bash
# A warm start to the main window on the screen: the time from starting the program to the X
# server's map of its main window (the shell's log line "window main mapped", bare_webkit_page's
# "window mapped after"), the shell next to bare WebKitGTK opening the same page from the same files,
# in the set-up of warm_start.sh (its --prepare, --once --map and --finish). Shell and bare alternate.
#
#   bench/host/map_time.sh [RUNS [FILES]]   (default 7 pairs; FILES as warm_start.sh takes it)
#
# QUIBEL_BUILD_DIR names the build (default build/).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
warm=$here/warm_start.sh

runs=${1:-7}
files=${2:-}
bench_need_display "$0" "$@"
if [[ -z ${QUIBEL_KEYRING_BUS:-} ]]; then
  exec "$here/../../tests/keyring/with_keyring.sh" "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quibel-map-time.XXXXXX")
trap '"$warm" --finish "$work"' EXIT
"$warm" --prepare "$work" "$files"

shell_ms=() bare_ms=() ratios=()
for ((i = 1; i <= runs; ++i)); do
  shell_ms+=("$("$warm" --once shell "$work" --map)")
  bare_ms+=("$("$warm" --once bare "$work" --map)")
  # Each pair ran back to back: its ratio holds while the machine's speed drifts between pairs
  # (in thousandths: median_min keeps one decimal).
  ratios+=("$(awk -v s="${shell_ms[-1]}" -v b="${bare_ms[-1]}" 'BEGIN { print 1000 * s / b }')")
  echo "run $i: shell ${shell_ms[-1]} ms, bare ${bare_ms[-1]} ms (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

read -r shell_median _ <<<"$(median_min "${shell_ms[@]}")"
read -r bare_median _ <<<"$(median_min "${bare_ms[@]}")"
read -r ratio _ <<<"$(median_min "${ratios[@]}")"
echo "warm start to the main window's map, $runs runs of each, medians${files:+, a bundle of $files files}"
printf '%-44s %10s %10s %10s\n' "" shell bare shell/bare
awk -v s="$shell_median" -v b="$bare_median" 'BEGIN { printf "%-44s %10.1f %10.1f %10.2f\n", "time (ms)", s, b, s / b }'
printf '%-44s %10s %10s %10.2f\n' "time, median of the pairs' ratios" "" "" "$(awk -v r="$ratio" 'BEGIN { print r / 1000 }')"
echo "load average: $(cat /proc/loadavg)"
