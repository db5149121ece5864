#!/usr/bin/env bash
# A warm start to the main window on the screen: the time from starting the program to the X
# server's map of its main window (the shell's log line "window main mapped", bare_webkit_page's
# "window mapped after"), the shell next to bare WebKitGTK opening the same page from the same files,
# in the set-up of warm_start.sh (its --prepare, --once --map and --finish). Shell and bare alternate,
# each pair followed by the bare program with the shell's libraries loaded too, never called: how
# much of the gap is loading them.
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
bench_keyring_session "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/quibel-map-time.XXXXXX")
trap '"$warm" --finish "$work"' EXIT
"$warm" --prepare "$work" "$files"

# In thousandths: median_min keeps one decimal.
ratio() { awk -v s="$1" -v b="$2" 'BEGIN { print 1000 * s / b }'; }
shell_ms=() bare_ms=() libraries_ms=() ratios=() libraries_ratios=()
for ((i = 1; i <= runs; ++i)); do
  shell_ms+=("$("$warm" --once shell "$work" --map)")
  bare_ms+=("$("$warm" --once bare "$work" --map)")
  libraries_ms+=("$("$warm" --once bare-libraries "$work" --map)")
  # Each round ran back to back: its ratios hold while the machine's speed drifts between rounds.
  ratios+=("$(ratio "${shell_ms[-1]}" "${bare_ms[-1]}")")
  libraries_ratios+=("$(ratio "${libraries_ms[-1]}" "${bare_ms[-1]}")")
  echo "run $i: shell ${shell_ms[-1]} ms, bare ${bare_ms[-1]} ms, bare with the shell's libraries ${libraries_ms[-1]} ms" \
    "(load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

median() { local m _; read -r m _ <<<"$(median_min "$@")"; echo "$m"; }
echo "warm start to the main window's map, $runs runs of each, medians${files:+, a bundle of $files files}"
printf '%-44s %10s %10s %10s\n' "" "" bare "to bare"
row() { awk -v n="$1" -v t="$2" -v b="$3" -v r="$4" 'BEGIN { printf "%-44s %10.1f %10.1f %10.2f\n", n, t, b, r / 1000 }'; }
row "shell (ms)" "$(median "${shell_ms[@]}")" "$(median "${bare_ms[@]}")" "$(median "${ratios[@]}")"
row "bare with the shell's libraries (ms)" "$(median "${libraries_ms[@]}")" "$(median "${bare_ms[@]}")" \
  "$(median "${libraries_ratios[@]}")"
echo "(the last column is the median of the rounds' own ratios)"
echo "load average: $(cat /proc/loadavg)"
