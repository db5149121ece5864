#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration and end-to-end) under a
# virtual X display and a private D-Bus session started inside it, so that what the bus starts (a
# notification server, say) finds the display.
# usage: scripts/test.sh [--preset NAME] [ctest arguments, for example -L unit]   (default preset: dev)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=dev
if [ "${1:-}" = "--preset" ]; then preset=$2; shift 2; fi
scripts/install-deps.sh
scripts/build.sh "$preset" all  # what the tests use: not the benchmarks
build_dir=build  # the presets' binary folders: build, build-dev, build-asan, build-release
[ "$preset" = default ] || build_dir="build-$preset"
work=$(mktemp -d /tmp/quibel-test.XXXXXX)
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" \
       XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1
# GTK and WebKit keep caches for the life of the process; leaks are not what the sanitizer run is for.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo "test: running ctest ($preset) under xvfb-run and dbus-run-session"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout "$(bash -c '. tests/e2e/lib.sh && deadline 300')" "$@"
