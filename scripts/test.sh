#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test.
#   SONVEX_CHECK=1               also a clang build with ASan+UBSan (and fuzz coverage) whose
#                                tests run, then every fuzz target briefly (default under CI)
#   SONVEX_FUZZ_SECONDS=N        seconds per fuzz target in that check (default 15)
#   SONVEX_SANITIZERS="asan tsan" further gcc sanitizer builds to run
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
if [ "${SONVEX_CHECK-${CI:+1}}" = 1 ]; then
  # One clang build serves both: the tests under ASan+UBSan, and the fuzz targets.
  CC=clang CXX=clang++ run_suite "$top/build-check" -DSONVEX_FUZZ=ON -DSONVEX_PANEL=OFF -DSONVEX_ALSA=OFF
  SONVEX_FUZZ_BUILD="$top/build-check" "$top/scripts/fuzz.sh" "${SONVEX_FUZZ_SECONDS:-15}"
fi
for san in ${SONVEX_SANITIZERS-}; do
  case $san in
    asan) run_suite "$top/build-asan" -DSONVEX_ASAN=ON -DSONVEX_PANEL=OFF ;;
    tsan) run_suite "$top/build-tsan" -DSONVEX_TSAN=ON -DSONVEX_PANEL=OFF ;;
    *) echo "unknown sanitizer $san" >&2; exit 2 ;;
  esac
done
# The plain build last, so that its summary closes the output.
run_suite "$top/build"
