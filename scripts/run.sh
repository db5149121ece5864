#!/usr/bin/env bash
# Installs what is missing, builds, starts the loopback demo service and then the shell against it.
# Without a display the shell runs under a virtual one (Xvfb). Extra arguments go to the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default

work=$(mktemp -d /tmp/quibel-run.XXXXXX)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

echo "run: starting the loopback demo service"
build/tools/devserver/quibel-devserver --dir tools/devserver/demo --port 0 --version 1.0.0 --announce devserver.js >"$work/devserver.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/devserver.log" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/devserver.log" | head -n 1)
[ -n "$url" ] || { cat "$work/devserver.log"; echo "run: the demo service did not start" >&2; exit 1; }
echo "run: demo bundle at $url"
export QUIBEL_BUNDLE_URL="$url"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the shell under a virtual X display (Xvfb)"
  exec_prefix=(dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24")
else
  exec_prefix=()
fi
echo "run: starting the shell"
"${exec_prefix[@]}" build/src/quibel-desktop "$@"
