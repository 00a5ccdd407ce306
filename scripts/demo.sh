#!/usr/bin/env bash
# The main job for now: starts the audio engine in a private network namespace,
# configures and starts it through JSON requests on its control socket (with
# the tavAudio command library's CLI), lets it run for about 10 s
# (DEMO_SECONDS) and prints its timing figures. Everything it creates is
# removed at the end, also on Ctrl-C. The route daemon SonvexRoute runs
# against the engine meanwhile, as the control panel starts it, and keeps its
# route file in the run directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SONVEX_BUILD:-$top/build}
exe=$build/driver/entry/SonvexAudio
tav=$build/tav/tavAudio/tavAudio
seconds=${DEMO_SECONDS:-10}

[ "$(id -u)" -eq 0 ] || { echo "demo.sh: needs root (it creates a network namespace)" >&2; exit 1; }
[ -x "$exe" ] || { echo "demo.sh: $exe not built; run scripts/build.sh" >&2; exit 1; }
[ -x "$tav" ] || { echo "demo.sh: $tav not built; run scripts/build.sh" >&2; exit 1; }

. "$top/scripts/netns.sh"
netns_create 1 demo
# A run directory of our own, so that the demo never meets an installed engine.
export SONVEX_RUN_DIR
SONVEX_RUN_DIR=$(mktemp -d /tmp/sonvex-demo-XXXXXX)
log=$SONVEX_RUN_DIR/SonvexAudio.log
route=$build/daemon/SonvexRoute
trap 'netns_cleanup || true; rm -rf "$SONVEX_RUN_DIR"' EXIT
echo "demo: engine in namespace ${NETNS_NS[0]}, control socket in $SONVEX_RUN_DIR"
netns_start 0 "$log" "$exe" --seconds "$((seconds + 1))"
pid=$NETNS_LAST_PID
for _ in $(seq 100); do [ -S "$SONVEX_RUN_DIR/SonvexAudio.ioCtl" ] && break; sleep 0.05; done

# The start sequence of the control panel: address, shape, two status steps.
ask() { echo "request: $*"; "$tav" "$@"; }
ask 5 "${NETNS_ADDR[0]}"
ask 52 2 2 0 0
ask 54 48000
ask 56 48
ask 12
ask 12
ask 11p

# The route daemon: it reads the engine's counts, sets its link offset and
# creates its route file, then answers on UDP 9995 and syncs the engine.
if [ -x "$route" ]; then
  rlog=$SONVEX_RUN_DIR/SonvexRoute.log
  netns_start 0 "$rlog" "$route" "bindIp=${NETNS_ADDR[0]}" model=dUvuZuze devId=dUvuZuze-0000d3e0 \
    "filePath=$SONVEX_RUN_DIR/_route" noMcastRx
  for _ in $(seq 100); do [ -s "$SONVEX_RUN_DIR/_route" ] && break; sleep 0.05; done
  echo "route daemon:"
  sed 's/^/  /' "$rlog"
  echo "route file: $(head -c 200 "$SONVEX_RUN_DIR/_route")..."
  ask 11p
fi

# The engine ends by itself after its --seconds (Ctrl-C ends it at once); its
# log tells how it went.
while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
cat "$log"
grep -q "running on ${NETNS_ADDR[0]}:5004" "$log" && grep -q "in state 2" "$log" &&
  { [ ! -x "$route" ] || grep -q "^self: sampleRate=48000 chNumRx=2 chNumTx=2 pFrameNum=48" "$rlog"; }
