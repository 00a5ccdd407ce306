#!/usr/bin/env bash
# The main job for now: starts the audio engine on an address in a private
# network namespace for about 10 s (DEMO_SECONDS) and prints its timing
# figures. Everything it creates is removed at the end, also on Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SONVEX_BUILD:-$top/build}
exe=$build/driver/entry/SonvexAudio
seconds=${DEMO_SECONDS:-10}

[ "$(id -u)" -eq 0 ] || { echo "demo.sh: needs root (it creates a network namespace)" >&2; exit 1; }
[ -x "$exe" ] || { echo "demo.sh: $exe not built; run scripts/build.sh" >&2; exit 1; }

. "$top/scripts/netns.sh"
netns_create 1 demo
echo "demo: engine on ${NETNS_ADDR[0]} in namespace ${NETNS_NS[0]} for $seconds s"
# The engine stops cleanly on Ctrl-C and still prints its figures.
status=0
netns_exec 0 "$exe" --address "${NETNS_ADDR[0]}" --seconds "$seconds" || status=$?
exit "$status"
