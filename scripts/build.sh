#!/usr/bin/env bash
# Configures and builds into build/ (or $SONVEX_BUILD, with extra cmake args).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SONVEX_BUILD:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${SONVEX_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
