#!/usr/bin/env bash
# `cmake --install` into a user's ~/.local (a temporary HOME here) writes the desktop entry of the
# installed executable and makes it the desktop's handler of quibel links. A prefix that no desktop
# entry can name (a line break, a %) is refused with the reason, and no entry is written there.
# usage: install_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
build=$1
e2e_home
unset XDG_DATA_HOME XDG_CONFIG_HOME  # the desktop's defaults: ~/.local/share and ~/.config
prefix="$HOME/.local"
cmake --install "$build" --prefix "$prefix" >"$E2E_DIR/install.log" 2>&1 || { cat "$E2E_DIR/install.log"; fail "cmake --install failed"; }
entry="$prefix/share/applications/ai.quibel.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx 'MimeType=x-scheme-handler/quibel;' "$entry" || fail "the entry handles no quibel links: $(cat "$entry")"
grep -qxF "Exec=\"$prefix/bin/quibel-desktop\" %u" "$entry" || fail "the entry starts another program: $(grep ^Exec "$entry")"
[ -x "$prefix/bin/quibel-desktop" ] || fail "the executable was not installed"
echo "ok: the desktop entry starts the installed executable for quibel links"
answer=$(gio mime x-scheme-handler/quibel)
printf '%s\n' "$answer" | grep -q 'Default application for .x-scheme-handler/quibel.: ai.quibel.desktop.desktop' \
  || fail "gio mime x-scheme-handler/quibel answers: $answer"
echo "ok: gio names ai.quibel.desktop.desktop the handler of quibel links"

passed=2
for bad in "line break|$HOME/two"$'\n'"lines" "%|$HOME/100%done"; do
  what=${bad%%|*} bad_prefix=${bad#*|}
  if cmake --install "$build" --prefix "$bad_prefix" >"$E2E_DIR/refused.log" 2>&1; then
    fail "cmake --install took a prefix with a $what: $(cat "$E2E_DIR/refused.log")"
  fi
  grep -qF "the install path holds a $what" "$E2E_DIR/refused.log" \
    || fail "cmake --install refused a prefix with a $what without saying why: $(cat "$E2E_DIR/refused.log")"
  [ ! -e "$bad_prefix/share/applications/ai.quibel.desktop.desktop" ] || fail "an entry was written under a prefix with a $what"
  echo "ok: a prefix with a $what is refused, saying so"
  passed=$((passed + 1))
done
echo "install_test: $passed passed, 0 failed"
