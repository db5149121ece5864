# Helpers for end-to-end tests of the executable. Each test gets a fresh HOME and XDG folders and its
# own D-Bus session (the caller runs it under dbus-run-session and an X display).
set -euo pipefail

# Runs the calling script again inside a D-Bus session of its own, so that the shell's
# single-instance name never meets another test's shell. The bus starts nothing on demand: a service
# it started (the accessibility bus, for one) would outlive the test and hold its output open.
# Call it first: e2e_private_bus "$@".
e2e_private_bus() {
  if [ -z "${E2E_PRIVATE_BUS:-}" ]; then
    local config
    config="$(cd "$(dirname "${BASH_SOURCE[0]}")/../keyring" && pwd)/no_secret_service.conf"
    E2E_PRIVATE_BUS=1 exec dbus-run-session --config-file="$config" -- bash "$0" "$@"
  fi
}

e2e_home() {
  E2E_DIR=$(mktemp -d /tmp/quibel-e2e.XXXXXX)
  export HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/.config" XDG_DATA_HOME="$E2E_DIR/home/.local/share" \
         XDG_CACHE_HOME="$E2E_DIR/home/.cache" XDG_STATE_HOME="$E2E_DIR/home/.local/state" \
         XDG_RUNTIME_DIR="$E2E_DIR/run" NO_AT_BRIDGE=1
  # Nothing reaches a host outside this machine (ctest sets the same): no bundle host but a closed
  # loopback port, and every other request through a closed loopback proxy.
  export QUIBEL_BUNDLE_URL="${QUIBEL_BUNDLE_URL:-http://127.0.0.1:9/user/stable/bundle.json}" \
         all_proxy="${all_proxy:-http://127.0.0.1:9}" no_proxy="${no_proxy:-127.0.0.1,localhost}"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  trap 'e2e_cleanup' EXIT
}

e2e_cleanup() {
  if [ -n "${SHELL_PID:-}" ] && kill -0 "$SHELL_PID" 2>/dev/null; then kill "$SHELL_PID" 2>/dev/null || true; wait "$SHELL_PID" 2>/dev/null || true; fi
  # The webview's helper processes outlive the shell for a moment and may still write caches here.
  wait_for 30 rm -rf "$E2E_DIR" 2>/dev/null || true
}

# The suite's deadline rule (as tests/deadline.hpp): SECONDS stretched by QUIBEL_TEST_TIME_SCALE.
deadline() {
  awk -v s="$1" -v k="${QUIBEL_TEST_TIME_SCALE:-1}" 'BEGIN { if (k + 0 <= 0) k = 1; printf "%d\n", s * k + 0.5 }'
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds, for at most the
# suite's deadline for SECONDS.
wait_for() {
  local limit end
  limit=$(deadline "$1"); shift
  end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "timed out after ${limit}s waiting for: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# needs PROGRAM...: fails at once, naming it, when a program the test waits on is not installed
# (scripts/install-deps.sh installs them), instead of letting its waits run out.
needs() {
  local program
  for program in "$@"; do command -v "$program" >/dev/null 2>&1 || fail "needs $program"; done
}
