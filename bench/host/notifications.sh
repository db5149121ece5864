#!/usr/bin/env bash
# The notification post next to a kept Notify call, first to the bench's minimal server, then to
# dunst under Xvfb, each in a D-Bus session of its own.
# Usage: bench/host/notifications.sh [benchmark arguments]   (QUIBEL_BUILD_DIR names the build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${QUIBEL_BUILD_DIR:-$here/../../build-release}
program=$build/bench/host/notification_bench
[[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }

echo "== minimal server"
dbus-run-session -- "$program" "$@"

echo "== dunst"
dbus-run-session -- xvfb-run -a bash -c '
  dunst >/dev/null 2>&1 &
  dunst_pid=$!
  trap "kill $dunst_pid 2>/dev/null || true" EXIT
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  "$0" "$@"' "$program" "$@"
