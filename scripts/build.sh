#!/usr/bin/env bash
# Configures and builds with a CMake preset (default: "default"), all of it or only the targets
# named; arguments beginning with "-" go to the configure step (for example -DNAME=VALUE). Safe to
# run again.
# usage: scripts/build.sh [PRESET [TARGET... | -DNAME=VALUE...]]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
[ $# -eq 0 ] || shift
configure=() names=() targets=()
for arg in "$@"; do
  case $arg in
    -*) configure+=("$arg") ;;
    *) names+=("$arg"); targets+=(--target "$arg") ;;
  esac
done
echo "build: configuring preset '$preset'"
cmake --preset "$preset" "${configure[@]}" >/dev/null
echo "build: building preset '$preset'${names[*]:+: ${names[*]}}"
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
