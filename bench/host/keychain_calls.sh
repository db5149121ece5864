#!/usr/bin/env bash
# The Secret Service calls of one warm start of the shell (as in warm_start.sh: bundle cache current,
# dev service up, a real unlocked gnome-keyring on the bench's own session bus), counted on the bus
# from the shell's start to its main page's first bridge message: OpenSession, ReadAlias,
# SearchItems and GetSecret(s). A count, not a time: the figures do not depend on the machine's load.
#
#   bench/host/keychain_calls.sh [RUNS] [--stored]   RUNS warm starts (default 3), one line of counts each
#
# With --stored the three session items exist (an empty access token, a blank refresh token and a
# workspace slug): every read finds its item, and the shell still opens the workspace picker, whose
# page reads no session of its own. Without it the keyring is empty, as in warm_start.sh.
# QUIBEL_BUILD_DIR names the build (default build/).
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
build=${QUIBEL_BUILD_DIR:-$here/../../build}
export QUIBEL_BUILD_DIR=$build

runs=3 stored=''
for arg in "$@"; do
  case $arg in
    --stored) stored=1 ;;
    *) runs=$arg ;;
  esac
done
bench_need_programs "$build/src/quibel-desktop" "$build/bench/host/bare_webkit_page"
bench_need_display "$0" "$@"
bench_keyring_session "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/quibel-keychain-calls.XXXXXX")
monitor_pid=''
cleanup() {
  [[ -z $monitor_pid ]] || kill "$monitor_pid" 2>/dev/null || true
  "$here/warm_start.sh" --finish "$work"
}
trap cleanup EXIT

if [[ -n $stored ]]; then
  service=$(sed -n 's/.*kKeychainService = "\(.*\)";/\1/p' "$build/src/packaged/generated/packaged/build_settings.hpp")
  [[ -n $service ]] || { echo "cannot find this build's keychain service" >&2; exit 1; }
  for item in access_token:'' session_token:'  ' workspace_slug:acme; do
    printf '%s' "${item#*:}" | secret-tool store --label="bench ${item%%:*}" service "$service" account "${item%%:*}"
  done
fi

# --prepare makes the first start (it downloads the bundle); every counted start after it is warm.
"$here/warm_start.sh" --prepare "$work" >/dev/null

# A mark on the bus, told apart from the others by its path; seen() whether the monitor showed it.
mark() { dbus-send --session --type=signal "/ai/quibel/bench/$1" ai.quibel.Bench.Mark; }
seen() { grep -q "path=/ai/quibel/bench/$1;" "$log"; }
members='OpenSession ReadAlias SearchItems GetSecret GetSecrets'
printf '%-6s' run
for m in $members; do printf ' %12s' "$m"; done
echo
for ((i = 1; i <= runs; ++i)); do
  log=$work/monitor-$i.log
  rules=("type='signal',interface='ai.quibel.Bench'")
  for interface in Service Collection Item Session; do
    rules+=("type='method_call',interface='org.freedesktop.Secret.$interface'")
  done
  dbus-monitor --session "${rules[@]}" >"$log" 2>&1 &
  monitor_pid=$!
  # The monitor is in place once it shows a mark sent after it started.
  for ((tries = 0; tries < 600; ++tries)); do
    mark "start_${i}_$tries"
    sleep 0.1
    seen "start_${i}_$tries" && break
  done
  seen "start_${i}_$tries" || { echo "dbus-monitor did not start" >&2; exit 1; }
  "$here/warm_start.sh" --once shell "$work" >/dev/null
  # The bus routes in order: once the closing mark is shown, every call of the run is too.
  mark "end_$i"
  for ((tries = 0; tries < 600; ++tries)); do
    seen "end_$i" && break
    sleep 0.1
  done
  kill "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  monitor_pid=''
  printf '%-6s' "$i"
  for m in $members; do printf ' %12s' "$(grep -c "^method call .*member=$m\$" "$log" || true)"; done
  echo
done
