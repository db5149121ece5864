#!/usr/bin/env bash
# A whole browser sign-in with the real executable, a real gnome-keyring and the loopback dev service.
# The demo client's workspace picker starts it; the stand-in browser (tools/devserver/stand_in_browser.sh,
# the desktop's http handler here) follows the dev service's sign-in page to the callback link and opens that with
# `gio open`, which starts the executable again (the quibel handler) and so hands the link to the
# running shell. The shell exchanges the code, keeps the session in the keyring and moves the main
# window into the web client. Opening the same link again changes nothing.
# The dev service takes a free port; the development build is told that origin in QUIBEL_DEV_ORIGIN.
# usage: sign_in_test.sh QUIBEL_DESKTOP QUIBEL_DEVSERVER DEMO_DIR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
needs curl gio secret-tool
if [ -z "${E2E_KEYRING:-}" ]; then
  # A D-Bus session of its own with an unlocked keyring on it.
  E2E_KEYRING=1 exec "$here/../keyring/with_keyring.sh" bash "$0" "$@"
fi
[ $# -eq 3 ] || { echo "usage: sign_in_test.sh QUIBEL_DESKTOP QUIBEL_DEVSERVER DEMO_DIR" >&2; exit 2; }
exe=$1 devserver=$2 demo=$3
e2e_home
DEV_PID=""
stop_all() {
  if [ -n "$DEV_PID" ]; then kill "$DEV_PID" 2>/dev/null || true; wait "$DEV_PID" 2>/dev/null || true; fi
  e2e_cleanup
}
trap stop_all EXIT

# The handlers: the executable for quibel links, the stand-in browser for http. The defaults go to
# the user's own mimeapps.list, which outranks every system-wide one.
apps="$XDG_DATA_HOME/applications"
mkdir -p "$apps" "$XDG_CONFIG_HOME"
desktop_entry() {  # NAME PROGRAM SCHEME
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec="%s" %%u\nMimeType=x-scheme-handler/%s;\nNoDisplay=true\n' "$1" "$2" "$3"
}
desktop_entry "Quibel (sign-in test)" "$exe" quibel >"$apps/quibel-e2e.desktop"
desktop_entry "Stand-in browser" "$here/../../tools/devserver/stand_in_browser.sh" http >"$apps/quibel-e2e-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/quibel=quibel-e2e.desktop\nx-scheme-handler/http=quibel-e2e-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"

dev_log="$E2E_DIR/devserver.log"
"$devserver" --dir "$demo" --port 0 --version 1.0.0 --announce devserver.js --auto-sign-in >"$dev_log" 2>&1 &
DEV_PID=$!
listening() { grep -q "listening on" "$dev_log"; }
listening_or_gone() { listening || ! kill -0 "$DEV_PID" 2>/dev/null; }
wait_for 60 listening_or_gone || true
listening || { cat "$dev_log" >&2; fail "the dev service did not start"; }
manifest=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$dev_log" | head -n 1)
origin=$(printf '%s' "$manifest" | sed 's#^\(http://[^/]*\).*#\1#')

export STAND_IN_BROWSER_LINK="$E2E_DIR/callback-link"
export QUIBEL_BUNDLE_URL="$manifest" QUIBEL_DEV_ORIGIN="$origin" QUIBEL_LOG=debug QUIBEL_LOG_STYLE=never
# The shell's output also collects the stand-in browser's and the later launches', which inherit it.
"$exe" >"$E2E_DIR/shell.out" 2>"$E2E_DIR/shell.err" &
SHELL_PID=$!

jsonl="$XDG_STATE_HOME/ai.quibel.desktop/logs/desktop-auth-debug.jsonl"
events() { grep -o '"event":"[^"]*"' "$jsonl" 2>/dev/null | sed 's/"event":"\(.*\)"/\1/' | tr '\n' ' '; }
has_event() { events | grep -q "$1 "; }
show_logs() {
  echo "--- diagnostics events: $(events)" >&2
  echo "--- shell (last lines):" >&2
  tail -n 40 "$E2E_DIR/shell.err" >&2 || true
  echo "--- dev service and its reports:" >&2
  cat "$dev_log" >&2 || true
  devserver_get /__devserver/reports >&2 || true
}
# As wait_for, giving up at once when the shell is gone.
gone_or() { ! kill -0 "$SHELL_PID" 2>/dev/null || "$@"; }
wait_shell() {
  wait_for "$1" gone_or "${@:2}" || return 1
  kill -0 "$SHELL_PID" 2>/dev/null || { echo "the shell exited while waiting for: ${*:2}" >&2; return 1; }
}
devserver_get() { curl -sS --max-time "$(deadline 10)" "$origin$1"; }
reported() { devserver_get /__devserver/reports | grep -q "$1"; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

wait_shell 120 has_event main-navigation-requested || { show_logs; fail "the sign-in never moved the main window"; }
expected="sign-in-started callback-received exchange-started exchange-succeeded main-navigation-requested "
[ "$(events)" = "$expected" ] || { show_logs; fail "diagnostics events: $(events)"; }
ok "the picker's sign-in went through the browser and the callback link: $expected"

wait_shell 60 reported '"page":"index"' || { show_logs; fail "the web client's index page never reported"; }
ok "the main window loaded the web client's index page"

# The items of a development build, which keeps them under a service of its own.
item() { secret-tool lookup service ai.quibel.desktop.dev account "$1"; }
access=$(item access_token) || fail "no access token in the keychain"
refresh=$(item session_token) || fail "no refresh token in the keychain"
slug=$(item workspace_slug) || fail "no workspace slug in the keychain"
[[ $access == at-?* ]] || fail "the keychain's access token is not the dev service's"
[[ $refresh == rt-?* ]] || fail "the keychain's refresh token is not the dev service's"
[ "$slug" = acme ] || fail "the keychain's workspace slug is '$slug'"
ok "the keychain holds the access token, the refresh token and the workspace acme"

counts='{"exchangeRequests":1,"exchanges":1}'
[ "$(devserver_get /__devserver/auth)" = "$counts" ] || fail "exchanges: $(devserver_get /__devserver/auth)"
ok "the dev service saw one exchange"

# The browser opens the same link again: a duplicate, nothing else.
[ -s "$STAND_IN_BROWSER_LINK" ] || fail "the stand-in browser kept no link"
link=$(cat "$STAND_IN_BROWSER_LINK")
gio open "$link" || fail "gio could not open the callback link again"
wait_shell 60 has_event callback-duplicate || { show_logs; fail "the second opening was not seen as a duplicate"; }
[ "$(events)" = "${expected}callback-received callback-duplicate " ] || { show_logs; fail "diagnostics events: $(events)"; }
[ "$(devserver_get /__devserver/auth)" = "$counts" ] || fail "exchanges after the second opening: $(devserver_get /__devserver/auth)"
ok "opening the link again added only the duplicate's records and no exchange"

code=$(printf '%s' "$link" | sed -n 's/.*[?&]code=\([^&]*\).*/\1/p')
[ -n "$code" ] || fail "the callback link has no code"
for secret in "$access" "$refresh" "$code"; do
  for file in "$jsonl" "$E2E_DIR/shell.err" "$E2E_DIR/shell.out"; do
    ! grep -qF -- "$secret" "$file" || fail "a token or the code reached $(basename "$file")"
  done
done
ok "no token and no code in the diagnostics file or the shell's output"
echo "sign_in_test: $passed passed, 0 failed"
