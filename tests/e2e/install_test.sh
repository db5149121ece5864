#!/usr/bin/env bash
# `cmake --install` into a user's ~/.local (a temporary HOME here) writes the desktop entry of the
# installed executable and makes it the desktop's handler of quibel links.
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
echo "install_test: 2 passed, 0 failed"
