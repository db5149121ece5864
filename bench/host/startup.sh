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

if [[ ${1:-} == --measure ]]; then
  shift
  bench_first_line "$@"
  exit
fi

runs=${1:-7}
build=${QUIBEL_BUILD_DIR:-$here/../../build}
shell=$build/src/quibel-desktop
bare=$build/bench/host/bare_webkit_startup
bench_need_programs "$shell" "$bare"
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
