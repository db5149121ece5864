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

shell_ms=() bare_ms=() libraries_ms=()
for ((i = 1; i <= runs; ++i)); do
  shell_ms+=("$("$warm" --once shell "$work" --map)")
  bare_ms+=("$("$warm" --once bare "$work" --map)")
  libraries_ms+=("$("$warm" --once bare-libraries "$work" --map)")
  echo "run $i: shell ${shell_ms[-1]} ms, bare ${bare_ms[-1]} ms, bare with the shell's libraries ${libraries_ms[-1]} ms" \
    "(load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

median() { local m _; read -r m _ <<<"$(median_min "$@")"; echo "$m"; }
echo "warm start to the main window's map, $runs runs of each, medians${files:+, a bundle of $files files}"
printf '%-44s %10s %10s %10s\n' "" "" bare "to bare"
row() { printf '%-44s %10.1f %10.1f %10s\n' "$1" "$(median $2)" "$(median "${bare_ms[@]}")" "$(median_ratio "$2" "${bare_ms[*]}")"; }
row "shell (ms)" "${shell_ms[*]}"
row "bare with the shell's libraries (ms)" "${libraries_ms[*]}"
echo "(the last column is the median of the rounds' own ratios)"
echo "load average: $(cat /proc/loadavg)"
