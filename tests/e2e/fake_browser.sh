#!/usr/bin/env bash
# A stand-in web browser for the sign-in test, registered there as the handler of http: it asks for
# the page without following its redirect, keeps the link it is sent on to in the file
# $E2E_BROWSER_LINK, and opens that link with the desktop's handler for it, as a browser hands a link
# of another scheme on. It prints neither address: both carry sign-in values.
# usage: fake_browser.sh URL
source "$(dirname "$0")/lib.sh"
[ -n "${E2E_BROWSER_LINK:-}" ] || { echo "fake_browser: E2E_BROWSER_LINK is not set" >&2; exit 2; }
headers=$(curl -sS --max-time "$(deadline 30)" -D - -o /dev/null "$1")
location=$(printf '%s\n' "$headers" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p' | head -n 1)
[ -n "$location" ] || { echo "fake_browser: the page answered without a redirect" >&2; exit 1; }
( umask 077 && printf '%s\n' "$location" >"$E2E_BROWSER_LINK.part" )
mv "$E2E_BROWSER_LINK.part" "$E2E_BROWSER_LINK"
exec gio open "$location"
