#!/usr/bin/env bash
# Runs a command inside a D-Bus session of its own, beside a gnome-keyring daemon whose login keyring
# (the default collection) is created and unlocked with a known password, in a temporary HOME that
# is removed afterwards. Any test that needs a real, unlocked Secret Service can run under it.
#
#   tests/keyring/with_keyring.sh COMMAND [ARG...]
#
# QUIBEL_KEYRING_BUS_CONFIG, when set, names the bus configuration to run the session bus with.
# The command gets HOME and XDG_* in the temporary folder and QUIBEL_TEST_KEYRING_PASSWORD, and its
# exit status is the script's.
set -euo pipefail
if [ -z "${QUIBEL_KEYRING_BUS:-}" ]; then
  QUIBEL_KEYRING_BUS=1 exec dbus-run-session ${QUIBEL_KEYRING_BUS_CONFIG:+--config-file="$QUIBEL_KEYRING_BUS_CONFIG"} \
    -- bash "$0" "$@"
fi
[ $# -gt 0 ] || { echo "usage: with_keyring.sh COMMAND [ARG...]" >&2; exit 2; }
source "$(dirname "$0")/../e2e/lib.sh"  # the suite's wait_for and needs
needs gnome-keyring-daemon dbus-send

dir=$(mktemp -d /tmp/quibel-keyring.XXXXXX)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
       XDG_CACHE_HOME="$dir/home/.cache" XDG_STATE_HOME="$dir/home/.local/state" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QUIBEL_TEST_KEYRING_PASSWORD="quibel-test-keyring"

# The first unlock creates the login keyring with this password and makes it the default collection.
printf '%s' "$QUIBEL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null

bus_call() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"
}
# The daemon forks into the background: wait (bounded) until it holds the Secret Service's name, so
# that no call reaches the bus first and makes it start a second, locked daemon.
wait_for 60 bus_call org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets ||
  { echo "with_keyring: gnome-keyring-daemon did not take org.freedesktop.secrets" >&2; exit 1; }
daemon_pid=$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')

status=0
"$@" || status=$?
exit "$status"
