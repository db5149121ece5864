#!/usr/bin/env bash
# Configures and builds with a CMake preset (default: "default"); further arguments go to the
# configure step (for example -DNAME=VALUE). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
[ $# -eq 0 ] || shift
echo "build: configuring preset '$preset'"
cmake --preset "$preset" "$@" >/dev/null
echo "build: building preset '$preset'"
cmake --build --preset "$preset" -j "$(nproc)"
