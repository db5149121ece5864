#!/usr/bin/env bash
# A warm start of the shell (bundle cache current, the dev service up, nothing to download) to the
# main page's first message over the bridge, next to bare WebKitGTK (bare_webkit_page) opening the
# same page, from the same files, on a custom scheme. Shell and bare alternate within one run: first
# RUNS timed pairs, then RUNS pairs that also sample the peak RSS and PSS summed over each program's
# UI, web and network processes (tree_memory). Everything runs on one session bus beside an unlocked,
# empty gnome-keyring (tests/keyring/with_keyring.sh), so the shell's keychain reads are real ones.
#
#   bench/host/warm_start.sh [RUNS [FILES]]     the benchmark (default 7 pairs of each kind); with
#                                               FILES, the bundle is the demo's files and small ones
#                                               beside them, FILES in all (the page loads the same)
#   bench/host/warm_start.sh --prepare WORK [FILES]   set up WORK (dev service left running, every home warm)
#   bench/host/warm_start.sh --once shell|bare|bare-libraries WORK [--map]   one start to the first
#                                               message (with --map: to the main window's map), in
#                                               WORK; bare-libraries is the bare program with the
#                                               shell's libraries loaded too
#   bench/host/warm_start.sh --finish WORK      stop WORK's dev service and remove WORK
#
# --prepare, --once and --finish let an outside tool time whole commands; run them on one bus and
# display, as the benchmark does. QUIBEL_BUILD_DIR names the build (default build/).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
build=${QUIBEL_BUILD_DIR:-$here/../../build}
shell=$build/src/quibel-desktop
bare=$build/bench/host/bare_webkit_page
bare_libraries=$build/bench/host/bare_webkit_page_shell_libraries
sampler=$build/bench/host/tree_memory
devserver=$build/tools/devserver/quibel-devserver
demo=$here/../../tools/devserver/demo
page=workspace-picker.html  # the page the shell opens without a session

# One start of `who` to the main page's first message: "MS", or "MS RSS_KIB PSS_KIB" with --memory;
# with --map, "MS" to the X server's map of the main window instead. Each program has its own HOME
# in WORK, kept between runs (warm), the bundle from the dev service, no accessibility bridge, and
# no request beyond this machine.
once() {
  local memory=() who=$1 work=$2 home="$2/$1-home" shell_line="ipc call cmd_shell_version" bare_line="first message after"
  if [[ ${3:-} == --memory ]]; then memory=(--memory "$sampler"); fi
  if [[ ${3:-} == --map ]]; then shell_line="window main mapped" bare_line="window mapped after"; fi
  local env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
    NO_AT_BRIDGE=1 QUIBEL_BUNDLE_URL="$(cat "$work/bundle-url")"
    QUIBEL_LOG=quibel_desktop::ipc=trace,quibel_desktop::window=debug
    QUIBEL_LOG_STYLE=never all_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost)
  case $who in
    shell) bench_first_line "${memory[@]}" "$shell_line" "${env[@]}" "$shell" ;;
    bare | bare-libraries)
      local program=$bare
      [[ $who == bare ]] || program=$bare_libraries
      bench_first_line "${memory[@]}" "$bare_line" "${env[@]}" "$program" \
        "$work/shell-home/.local/share/ai.quibel.desktop/bundles/versions/1.0.0" "$page"
      ;;
    *) echo "once: shell, bare or bare-libraries, not $who" >&2; return 2 ;;
  esac
}

# The bundle served: the demo, or with FILES the demo grown to FILES files (bench_bundle_dir).
bundle_dir() {
  if [[ -z ${2:-} ]]; then
    echo "$demo"
    return
  fi
  bench_bundle_dir "$demo" "$1/bundle" "$2"
}

prepare() {
  local work=$1 dir
  mkdir -p "$work"
  for who in shell bare bare-libraries; do mkdir -p -m 700 "$work/$who-home/run"; done
  dir=$(bundle_dir "$work" "${2:-}")
  bench_start_devserver "$devserver" "$dir" "$work" || return 1
  # The first start downloads the bundle; the bare program then serves the files the shell cached.
  once shell "$work" >/dev/null
  once bare "$work" >/dev/null
  once bare-libraries "$work" >/dev/null
}

finish() {
  local work=$1
  [[ -f $work/devserver.pid ]] && kill "$(cat "$work/devserver.pid")" 2>/dev/null || true
  rm -rf "$work"
}

case ${1:-} in
  --prepare) prepare "$2" "${3:-}"; exit ;;
  --once) once "$2" "$3" "${4:-}"; exit ;;
  --finish) finish "$2"; exit ;;
esac

runs=${1:-7}
files=${2:-}
bench_need_programs "$shell" "$bare" "$bare_libraries" "$sampler" "$devserver"
bench_need_display "$0" "$@"
bench_keyring_session "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/quibel-warm-start.XXXXXX")
trap 'finish "$work"' EXIT
prepare "$work" "$files"

shell_ms=() bare_ms=()
for ((i = 1; i <= runs; ++i)); do
  shell_ms+=("$(once shell "$work")")
  bare_ms+=("$(once bare "$work")")
  echo "time run $i: shell ${shell_ms[-1]} ms, bare ${bare_ms[-1]} ms" >&2
done
shell_rss=() shell_pss=() bare_rss=() bare_pss=()
for ((i = 1; i <= runs; ++i)); do
  read -r _ rss pss <<<"$(once shell "$work" --memory)"
  shell_rss+=("$rss") shell_pss+=("$pss")
  read -r _ rss pss <<<"$(once bare "$work" --memory)"
  bare_rss+=("$rss") bare_pss+=("$pss")
  echo "memory run $i: shell ${shell_rss[-1]}/${shell_pss[-1]} KiB, bare ${bare_rss[-1]}/${bare_pss[-1]} KiB (RSS/PSS)" >&2
done

row() {
  local name=$1 s b
  read -r s _ <<<"$(median_min "${@:2:$runs}")"
  read -r b _ <<<"$(median_min "${@:$((runs + 2))}")"
  awk -v n="$name" -v s="$s" -v b="$b" 'BEGIN { printf "%-44s %10.1f %10.1f %10.2f\n", n, s, b, s / b }'
}
echo "warm start to the main page's first bridge message, $runs runs of each, medians${files:+, a bundle of $files files}"
printf '%-44s %10s %10s %10s\n' "" shell bare shell/bare
row "time (ms)" "${shell_ms[@]}" "${bare_ms[@]}"
printf '%-44s %10s %10s %10s\n' "time, median of the pairs' ratios" "" "" "$(median_ratio "${shell_ms[*]}" "${bare_ms[*]}")"
row "peak RSS, UI + web + network (MiB)" $(printf '%s\n' "${shell_rss[@]}" "${bare_rss[@]}" | awk '{ print $1 / 1024 }')
row "peak PSS, UI + web + network (MiB)" $(printf '%s\n' "${shell_pss[@]}" "${bare_pss[@]}" | awk '{ print $1 / 1024 }')
