#!/usr/bin/env bash
# Every fuzz target of the tree together, each for SECONDS (default 60), in
# parallel (scripts/fuzz.sh builds them with clang and runs them). CI runs
# each briefly: scripts/fuzz_all.sh 20
# Usage: scripts/fuzz_all.sh [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
case $secs in ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
echo "fuzz_all: every target for ${secs} s"
start=$(date +%s)
status=0
"$top/scripts/fuzz.sh" "$secs" || status=$?
echo "fuzz_all: $([ $status = 0 ] && echo 'all targets ok' || echo 'a target FAILED') in $(($(date +%s) - start)) s"
exit $status
