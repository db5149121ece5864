#!/usr/bin/env bash
# The real executable under a virtual display: the splash window, and a second launch that hands its
# links to the first instance and exits 0.
# usage: executable_test.sh PATH_TO_QUIBEL_DESKTOP [nobus]
# With "nobus" both launches run without a session bus and meet through the guard's socket.
source "$(dirname "$0")/lib.sh"
needs xwininfo xprop
e2e_private_bus "$@"
exe=$1
e2e_home
if [ "${2:-}" = nobus ]; then export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_DIR/no-bus"; fi
log="$E2E_DIR/shell.log"

QUIBEL_LOG=debug QUIBEL_LOG_STYLE=never "$exe" >"$log" 2>&1 &
SHELL_PID=$!

# Other tests may show windows on the same display: only ours counts.
our_splash() {
  local w tree=""
  # The tree query fails when a window of another test closes during it: ask again.
  for _ in 1 2 3 4 5; do tree=$(xwininfo -root -tree 2>/dev/null) && break; tree=""; sleep 0.05; done
  for w in $(printf '%s\n' "$tree" | grep '"Quibel"' | grep '480x320' | awk '{print $1}'); do
    if xprop -id "$w" _NET_WM_PID | grep -q "= $SHELL_PID\$"; then echo "$w"; return 0; fi
  done
  return 1
}
wait_for 60 our_splash || { cat "$log"; fail "no 480x320 window titled Quibel"; }
id=$(our_splash) || fail "our splash window is gone"
# An undecorated GTK window asks the window manager for no decorations.
xprop -id "$id" _MOTIF_WM_HINTS | grep -q '= 0x2, 0x0, 0x0' || fail "the splash window asks for decorations"
echo "ok: splash window 480x320, undecorated"
if [ "${2:-}" = nobus ]; then
  wait_for 60 test -S "$XDG_RUNTIME_DIR/ai.quibel.desktop.instance" || fail "no single-instance socket without a bus"
fi

"$exe" "quibel://first/link?code=one" --other "quibel://second/link" || fail "the second launch exited with $?"
echo "ok: second launch exited 0"
got_both() { grep -c 'second launch link: quibel://' "$log" | grep -q '^2$'; }
wait_for 60 got_both || { cat "$log"; fail "the first instance did not receive both links"; }
order=$(grep -o 'second launch link: quibel://[a-z]*' "$log" | sed 's/.*quibel:\/\///' | tr '\n' ' ')
[ "$order" = "first second " ] || fail "links arrived as: $order"
! grep -q 'code=one' "$log" || fail "a link query reached the log"
kill -0 "$SHELL_PID" || fail "the first instance is gone"
echo "ok: the first instance received both links in order"
echo "executable_test: 3 passed, 0 failed"
