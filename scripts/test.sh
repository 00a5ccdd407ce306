#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
#   SONVEX_SANITIZERS="asan tsan"  sanitizer builds to run as well (default under CI: asan)
#   SONVEX_FUZZ_SECONDS=N          run every fuzz target N seconds first (default under CI: 15)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
# Many tests wait on sockets and child processes: run more of them than cores.
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -le 16 ] || jobs=16
run_suite() {
  local build=$1; shift
  SONVEX_BUILD=$build "$top/scripts/build.sh" "$@"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)
}
fuzz_secs=${SONVEX_FUZZ_SECONDS-${CI:+15}}
if [ -n "$fuzz_secs" ]; then
  "$top/scripts/fuzz.sh" "$fuzz_secs"
fi
for san in ${SONVEX_SANITIZERS-${CI:+asan}}; do
  case $san in
    asan) run_suite "$top/build-asan" -DSONVEX_ASAN=ON -DSONVEX_PANEL=OFF ;;
    tsan) run_suite "$top/build-tsan" -DSONVEX_TSAN=ON -DSONVEX_PANEL=OFF ;;
    *) echo "unknown sanitizer $san" >&2; exit 2 ;;
  esac
done
# The plain build last, so that its summary closes the output.
run_suite "$top/build"
