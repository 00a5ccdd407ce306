#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 30).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET-NAME-FILTER]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
filter=${2:-}
build=${SONVEX_FUZZ_BUILD:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSONVEX_FUZZ=ON -DSONVEX_PANEL=OFF -DSONVEX_ALSA=OFF >/dev/null
# Only the fuzz targets: the tests of this build would add minutes for nothing.
mapfile -t wanted < <(ninja -C "$build" -t targets all | sed -nE 's#^(fuzz/[^/:]+/fuzz_[^/:]+): .*#\1#p' | sort -u)
[ ${#wanted[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
ninja -C "$build" -j "$(nproc)" "${wanted[@]}"
mapfile -t targets < <(find "$build/fuzz" -type f -executable -name 'fuzz_*' | sort)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
failed=0
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  [ -z "$filter" ] || [[ $name == *$filter* ]] || continue
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/fuzz/seeds/${name#fuzz_}" ] && seeds=("$top/fuzz/seeds/${name#fuzz_}")
  ( cd "$build" && "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1 \
      && echo "fuzz $name: ok (${secs}s)" \
      || { echo "fuzz $name: FAILED, see $build/$name.log"; tail -40 "$build/$name.log"; exit 1; } ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
