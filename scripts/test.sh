#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
# SONVEX_SANITIZERS="asan tsan" (default "asan" under CI) adds sanitizer builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc)
run_suite() {
  local build=$1; shift
  SONVEX_BUILD=$build "$top/scripts/build.sh" "$@"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
}
run_suite "$top/build"
for san in ${SONVEX_SANITIZERS-${CI:+asan}}; do
  case $san in
    asan) run_suite "$top/build-asan" -DSONVEX_ASAN=ON -DSONVEX_PANEL=OFF ;;
    tsan) run_suite "$top/build-tsan" -DSONVEX_TSAN=ON -DSONVEX_PANEL=OFF ;;
    *) echo "unknown sanitizer $san" >&2; exit 2 ;;
  esac
done
