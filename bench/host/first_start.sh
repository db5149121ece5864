#!/usr/bin/env bash
# A first start of the shell (empty bundle cache, the dev service up) to the main page's first
# message over the bridge, next to its floor: `curl --parallel` (as many transfers at once as the
# shell) fetching the same manifest and files from the same dev service, then `sha256sum` checking
# them against the manifest. Shell and curl alternate; each shell run has a HOME of its own, so its
# cache is empty. Everything runs on one session bus beside an unlocked, empty gnome-keyring
# (tests/keyring/with_keyring.sh), as in warm_start.sh.
#
#   bench/host/first_start.sh [RUNS [FILES]]   (defaults 5 runs of each and 64 files: the demo and
#                                              small scripts beside it that no page loads)
#
# QUIBEL_BUILD_DIR names the build (default build/).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
build=${QUIBEL_BUILD_DIR:-$here/../../build}
shell=$build/src/quibel-desktop
devserver=$build/tools/devserver/quibel-devserver
demo=$here/../../tools/devserver/demo
parallel=8  # the shell's transfers at once (kParallelTransfers)

# One first start of the shell in a new HOME under WORK: prints the milliseconds to the first message.
shell_once() {
  local work=$1 home
  home=$(mktemp -d "$work/shell-home.XXXXXX")
  mkdir -m 700 "$home/run"
  local env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
    NO_AT_BRIDGE=1 QUIBEL_BUNDLE_URL="$(cat "$work/bundle-url")" QUIBEL_LOG=quibel_desktop::ipc=trace
    QUIBEL_LOG_STYLE=never all_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost)
  bench_first_line "ipc call cmd_shell_version" "${env[@]}" "$shell"
  # A start that fell back to a cached version would time nothing of the download.
  [[ -f $home/.local/share/ai.quibel.desktop/bundles/current.json ]] ||
    { echo "the shell made no version current" >&2; return 1; }
  rm -rf "$home"
}

# The floor: the manifest, then its files, `parallel` at once on kept-alive connections, then their
# digests checked. Prints the milliseconds.
curl_once() {
  local work=$1 url base dir t0 t1
  url=$(cat "$work/bundle-url")
  base=${url%bundle.json}
  dir=$(mktemp -d "$work/curl.XXXXXX")
  t0=$EPOCHREALTIME
  curl -sSf -o "$dir/bundle.json" "$url"
  # The manifest is written one key a line: "path" comes before "sha256" in every file's record.
  awk -v base="$base" -v dir="$dir/files" -v cfg="$dir/curl.cfg" -v sums="$dir/sha256" '
    /"path": / { sub(/.*"path": "/, ""); sub(/",?$/, ""); path = $0 }
    /"sha256": / {
      sub(/.*"sha256": "/, ""); sub(/",?$/, "")
      printf "url = \"%s%s\"\noutput = \"%s/%s\"\n", base, path, dir, path > cfg
      printf "%s  %s\n", $0, path > sums
    }' "$dir/bundle.json"
  curl -sSf --no-progress-meter --parallel --parallel-max "$parallel" --create-dirs -K "$dir/curl.cfg"
  (cd "$dir/files" && sha256sum --quiet --strict -c "$dir/sha256")
  t1=$EPOCHREALTIME
  rm -rf "$dir"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
}

runs=${1:-5}
files=${2:-64}
bench_need_programs "$shell" "$devserver"
bench_need_display "$0" "$@"
bench_keyring_session "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/quibel-first-start.XXXXXX")
trap '[[ -f $work/devserver.pid ]] && kill "$(cat "$work/devserver.pid")" 2>/dev/null || true; rm -rf "$work"' EXIT
dir=$(bench_bundle_dir "$demo" "$work/bundle" "$files")
bench_start_devserver "$devserver" "$dir" "$work" || exit 1
served=$(find "$dir" -type f | wc -l)

shell_ms=() curl_ms=()
for ((i = 1; i <= runs; ++i)); do
  shell_ms+=("$(shell_once "$work")")
  curl_ms+=("$(curl_once "$work")")
  echo "run $i: shell ${shell_ms[-1]} ms, curl ${curl_ms[-1]} ms" >&2
done

read -r shell_median shell_min <<<"$(median_min "${shell_ms[@]}")"
read -r curl_median curl_min <<<"$(median_min "${curl_ms[@]}")"
ratio=$(median_ratio "${shell_ms[*]}" "${curl_ms[*]}")
echo "first start (empty cache) of a bundle of $((served + 1)) files, $runs runs of each (ms)"
printf '%-48s %8s %8s\n' program median min \
  "shell, to the main page's first bridge message" "$shell_median" "$shell_min" \
  "curl --parallel-max $parallel + sha256sum -c" "$curl_median" "$curl_min"
awk -v s="$shell_median" -v c="$curl_median" -v r="$ratio" \
  'BEGIN { printf "ratio shell/curl: %.2f of the medians, %.2f the median of the pairs\n", s / c, r }'
