#!/usr/bin/env bash
# A stand-in web browser for runs and tests without one, made the desktop's handler of http links
# there: it asks for the page (the dev service's sign-in page) without following its redirect and
# opens the link it is sent on to with the desktop's handler for that link, as a browser hands a
# link of another scheme on. With STAND_IN_BROWSER_LINK set it also keeps that link in that file
# (owner-only), so that a test can open it again. It prints neither address: both carry sign-in values.
# usage: stand_in_browser.sh URL
set -euo pipefail
headers=$(curl -sS --max-time 30 -D - -o /dev/null "$1")
location=$(printf '%s\n' "$headers" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p' | head -n 1)
[ -n "$location" ] || { echo "stand_in_browser: the page answered without a redirect" >&2; exit 1; }
if [ -n "${STAND_IN_BROWSER_LINK:-}" ]; then
  ( umask 077 && printf '%s\n' "$location" >"$STAND_IN_BROWSER_LINK.part" )
  mv "$STAND_IN_BROWSER_LINK.part" "$STAND_IN_BROWSER_LINK"
fi
exec gio open "$location"
