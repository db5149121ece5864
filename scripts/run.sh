#!/usr/bin/env bash
# Installs what is missing, builds the shell and the loopback demo service (development build,
# preset "dev"), starts the demo service on a free port and then the shell against it: the splash,
# then the main window on the demo client. The shell is the desktop's handler of quibel links for
# the run, so a browser sign-in comes back to it.
#
# With a display the shell meets the user's own desktop, browser and keyring. Without one it runs on
# a virtual X display (Xvfb) with a session bus started inside it, an unlocked keyring of the run's
# own (the user's keyring is not touched) and the demo service's stand-in browser as the handler of
# web links. Ctrl-C (SIGINT or SIGTERM to the process group) ends the run and undoes what it set up.
# Extra arguments go to the shell.
#
#   QUIBEL_RUN_BUILD_DIR=DIR          use the build in DIR as it is: no install, no build step
#   QUIBEL_RUN_DEVSERVER_OPTIONS=...  more options for the demo service, for example
#                                     "--fault assets/demo.js=slow:4000" to watch the splash's bar
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QUIBEL_RUN_INSIDE:-}" ]; then
  if [ -n "${QUIBEL_RUN_BUILD_DIR:-}" ]; then
    echo "run: using the build in $QUIBEL_RUN_BUILD_DIR as it is"
  else
    scripts/install-deps.sh
    scripts/build.sh dev quibel-desktop quibel-devserver
  fi
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display found; starting a virtual X display (Xvfb) with a session bus inside it"
    # The display first: what the bus starts on demand (a notification server) needs it.
    QUIBEL_RUN_INSIDE=virtual exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$@"
  fi
  QUIBEL_RUN_INSIDE=desktop
fi
mode=$QUIBEL_RUN_INSIDE
# Not handed on: a run started from a terminal the shell opened is a run of its own.
unset QUIBEL_RUN_INSIDE

build=$(realpath "${QUIBEL_RUN_BUILD_DIR:-build-dev}")
shell_exe=$build/src/quibel-desktop
devserver=$build/tools/devserver/quibel-devserver
for program in "$shell_exe" "$devserver"; do
  [ -x "$program" ] || { echo "run: $program is missing (build the dev preset)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/quibel-run.XXXXXX)
pids=()
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
handler=ai.quibel.desktop.dev.desktop
previous_handler=""
run_mimeapps=""

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -f "$data_home/applications/$handler" ]; then
    rm -f "$data_home/applications/$handler"
    if [ -n "$previous_handler" ] && [ "$previous_handler" != "$handler" ]; then
      xdg-mime default "$previous_handler" x-scheme-handler/quibel 2>/dev/null || true
    fi
    # The lists xdg-mime writes: none of them names the entry once it is gone.
    forget_handler "$config_home/mimeapps.list"
    forget_handler "$data_home/applications/mimeapps.list"
    echo "run: the shell of this run is no longer the quibel link handler"
  fi
  [ -z "$run_mimeapps" ] || rm -f "$run_mimeapps"
  rm -rf "$work" 2>/dev/null || true
}
# Takes the run's entry out of the quibel lines of the list of defaults FILE; a line left naming
# nothing goes. The file is rewritten in place, so its mode and links stay.
forget_handler() {
  local file=$1 kept
  grep -q "^x-scheme-handler/quibel=.*$handler" "$file" 2>/dev/null || return 0
  kept=$(awk -v entry="$handler" '
    index($0, "x-scheme-handler/quibel=") == 1 {
      n = split(substr($0, 25), names, ";"); left = ""; named = 0
      for (i = 1; i <= n; i++) {
        if (names[i] == entry) named = 1
        else if (names[i] != "") left = left names[i] ";"
      }
      if (named && left == "") next
      if (named) $0 = "x-scheme-handler/quibel=" left
    }
    { print }' "$file") || return 0
  printf '%s\n' "$kept" >"$file" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A desktop entry's Exec value for PROGRAM, quoted as the desktop entry format wants it.
exec_value() {
  local quoted
  quoted=$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/%/%%/g')
  printf '"%s"' "$quoted"
}
desktop_entry() {  # NAME PROGRAM MIME-TYPES
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%u\nMimeType=%s\nNoDisplay=true\nTerminal=false\n' \
    "$1" "$(exec_value "$2")" "$3"
}
case $shell_exe in *$'\n'*) echo "run: the build path holds a line break" >&2; exit 1 ;; esac

if [ "$mode" = virtual ]; then
  echo "run: virtual display $DISPLAY, session bus $DBUS_SESSION_BUS_ADDRESS"
  # A keyring of the run's own: its files, control socket and password live and die with the run.
  keyring=$work/keyring
  mkdir -p "$keyring/home" "$keyring/run" && chmod 700 "$keyring/run"
  password=$(head -c 24 /dev/urandom | base64)
  printf '%s' "$password" | HOME="$keyring/home" XDG_DATA_HOME="$keyring/home/.local/share" \
    XDG_CONFIG_HOME="$keyring/home/.config" XDG_RUNTIME_DIR="$keyring/run" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  unset password
  bus_call() { dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"; }
  owner=""
  for _ in $(seq 100); do
    owner=$(bus_call org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null || true)
    [ -n "$owner" ] && break
    sleep 0.1
  done
  [ -n "$owner" ] || { echo "run: the run's keyring did not start" >&2; exit 1; }
  pids+=("$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')")
  echo "run: an unlocked keyring of this run's own holds the sign-in (your own keyring is not touched)"

  # The stand-in browser handles web links on this run's desktop only: a desktop name of its own
  # makes its list of defaults outrank the user's, who keeps the browser they chose.
  mkdir -p "$work/share/applications" "$config_home"
  desktop_entry "Stand-in browser" "$PWD/tools/devserver/stand_in_browser.sh" "x-scheme-handler/http;x-scheme-handler/https;" \
    >"$work/share/applications/quibel-stand-in-browser.desktop"
  export XDG_DATA_DIRS="$work/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  export XDG_CURRENT_DESKTOP="QuibelRun${BASHPID}"
  run_mimeapps="$config_home/quibelrun${BASHPID}-mimeapps.list"
  printf '[Default Applications]\nx-scheme-handler/http=quibel-stand-in-browser.desktop\nx-scheme-handler/https=quibel-stand-in-browser.desktop\n' \
    >"$run_mimeapps"
  echo "run: web links open in the demo service's stand-in browser (tools/devserver/stand_in_browser.sh)"
fi

# The shell of this run handles quibel links: the browser hands the sign-in back through one.
mkdir -p "$data_home/applications"
previous_handler=$(xdg-mime query default x-scheme-handler/quibel 2>/dev/null || true)
desktop_entry "Quibel (development run)" "$shell_exe" "x-scheme-handler/quibel;" >"$data_home/applications/$handler"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$data_home/applications" 2>/dev/null || true; fi
xdg-mime default "$handler" x-scheme-handler/quibel
echo "run: quibel links open the shell of this run ($data_home/applications/$handler, chosen with xdg-mime)"

# shellcheck disable=SC2086 # the options are words
"$devserver" --dir tools/devserver/demo --port 0 --version 1.0.0 --announce devserver.js \
  ${QUIBEL_RUN_DEVSERVER_OPTIONS:-} >"$work/devserver.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(http[^ ]*\).*/\1/p' "$work/devserver.log" | head -n 1)
  [ -n "$url" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/devserver.log" >&2; echo "run: the demo service did not start" >&2; exit 1; }
origin=$(printf '%s' "$url" | sed 's#^\(http://[^/]*\).*#\1#')
echo "run: demo service on $origin, its bundle at $url"
# The development build takes its API and web origins from QUIBEL_DEV_ORIGIN.
export QUIBEL_BUNDLE_URL="$url" QUIBEL_DEV_ORIGIN="$origin"

echo "run: starting the shell"
# Started as GIO starts a program from a desktop file: the shell's launcher badge names this entry.
(
  export GIO_LAUNCHED_DESKTOP_FILE="$data_home/applications/$handler" GIO_LAUNCHED_DESKTOP_FILE_PID=$BASHPID
  exec "$shell_exe" "$@"
) &
shell_pid=$!
pids+=("$shell_pid")
status=0
wait "$shell_pid" || status=$?
exit "$status"
