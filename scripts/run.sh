#!/usr/bin/env bash
# Installs what is missing, builds a development build, starts the loopback demo service on the
# build's development origin and then the shell against it: the splash, then the main window on
# the demo client. Without a display the shell runs under a virtual one (Xvfb). Extra arguments go
# to the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A development build points the page's API and web origins at the loopback service.
scripts/build.sh default -DQUIBEL_DEV_BUILD=ON

work=$(mktemp -d /tmp/quibel-run.XXXXXX)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

# The demo service listens where the build's API origin points (http://127.0.0.1:PORT).
origin=$(sed -n 's/^QUIBEL_DEV_API_ORIGIN:STRING=//p' build/CMakeCache.txt)
port=${origin##*:}
start_service() {
  build/tools/devserver/quibel-devserver --dir tools/devserver/demo --port "$1" --version 1.0.0 \
    --announce devserver.js >"$work/devserver.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$work/devserver.log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
echo "run: starting the loopback demo service on $origin"
if ! start_service "$port"; then
  echo "run: port $port is taken; the demo service takes a free port, and the page's API origin ($origin) names no service" >&2
  kill "$server_pid" 2>/dev/null || true
  start_service 0 || { cat "$work/devserver.log"; echo "run: the demo service did not start" >&2; exit 1; }
fi
url=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/devserver.log" | head -n 1)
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
