#!/usr/bin/env bash
# Load bench (not a test): the smallest link offset at which card A's playback
# reaches card B's recording without a discontinuity, card to card through the
# lab's LAN (two engines in two namespaces on one bridge, configured directly
# as the route daemon would: one unicast L24 stereo stream A -> B), for each
# packet time. Per case: aplay plays labelled frames into A's out_stereo-00,
# arecord records B's in_stereo-00 and scripts/lib/e2e.py counts the
# discontinuities of the label sequence; B's receive statistics (late and
# early packets, lost frames) and both cards' timing figures (tick lateness,
# periods caught up, resyncs) are printed beside them. Both engines read the
# same system clock (no PTP follower: its error would add to the path).
#
#   bench/small/small_offsets.sh [--frames "48 12 6"] [--offsets-ms "2 3 4"] [--seconds S]
#
# An offset is given in ms and rounded up to whole periods (at least four).
# Defaults: frames 48 12 6, offsets 1 1.5 2 3 4 ms, 60 s per case.
# Environment: SONVEX_BUILD (default build/). Needs root (namespaces);
# everything it makes goes at the end.
set -euo pipefail
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; }
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${SONVEX_BUILD:-$top/build}
frames_list="48 12 6"
offsets_ms="1 1.5 2 3 4"
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --frames) frames_list=$2; shift 2 ;;
    --offsets-ms) offsets_ms=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 3 ] && [ "$seconds" -le 900 ] || { echo "--seconds: 3..900" >&2; exit 2; }
for f in $frames_list; do [[ $f =~ ^[0-9]+$ ]] && [ "$f" -ge 1 ] && [ "$f" -le 384 ] || { echo "--frames: 1..384" >&2; exit 2; }; done
for o in $offsets_ms; do [[ $o =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "--offsets-ms: numbers" >&2; exit 2; }; done
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
py=/usr/bin/python3
e2e=$top/scripts/lib/e2e.py
engine=$build/driver/entry/SonvexAudio
[ -x "$engine" ] || { echo "no engine at $engine: build first" >&2; exit 2; }
# shellcheck source=scripts/netns.sh
. "$top/scripts/netns.sh"
work=$(mktemp -d /tmp/sonvex-small-XXXXXX)
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_create 2 small
A=0; B=1
for h in $A $B; do
  mkdir -p "$work/run$h"
  netns_start "$h" "$work/engine$h.log" "$engine" --run-dir "$work/run$h"
  for _ in $(seq 500); do [ -S "$work/run$h/SonvexAudio.ioCtl" ] && break; sleep 0.01; done
done
ask() {  # ask HOST JSON -> the answer
  "$py" -c 'import socket,sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.settimeout(2)
s.connect(sys.argv[1]); s.send(sys.argv[2].encode()); print(s.recv(65536).decode())' "$work/run$1/SonvexAudio.ioCtl" "$2"
}
must() { local a; a=$(ask "$1" "$2"); case "$a" in *'"succ"'*) ;; *) echo "card $1 refused: $2 -> $a" >&2; exit 1 ;; esac; }
field() { "$py" -c 'import json,sys; d=json.loads(sys.argv[1]); print(" ".join(str(d.get(k, "?")) for k in sys.argv[2:]))' "$@"; }
ipA=${NETNS_ADDR[A]}; ipB=${NETNS_ADDR[B]}
sdp='"sdp":{"srcIp":"'$ipA'","dstIp":"'$ipB'","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"}'
configure() {  # configure HOST FRAMES OFFSET_FRAMES
  local h=$1 ip=${NETNS_ADDR[$1]} ch
  must "$h" '{"ops":"resetKernel"}'
  must "$h" '{"ops":"setEthName","name":"'"$ip"'"}'
  must "$h" '{"ops":"setChNum","phyRx":"2","phyTx":"2","dspFromNet":"0","dspToNet":"0"}'
  must "$h" '{"ops":"setPacketSize","frameNum":"'"$2"'"}'
  must "$h" '{"ops":"stepDeviceStatus"}'
  must "$h" '{"ops":"stepDeviceStatus"}'
  must "$h" '{"ops":"setLinkOffset","frameNum":"'"$3"'"}'
  for ch in 0 1; do
    must "$h" '{"ops":"setPhyGainRx","chId":"'$ch'","ppm":"1048576"}'
    must "$h" '{"ops":"setPhyGainTx","chId":"'$ch'","ppm":"1048576"}'
  done
}
alsa() { echo "ALSA_CONFIG_PATH=$build/alsa/alsa-base.conf:$build/alsa/sonvex.conf SONVEX_RUN_DIR=$work/run$1"; }
printf 'small packets card to card: %s s per case, %d CPUs, load %s\n' "$seconds" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-9s %-6s %-5s %-7s %-6s %-8s %-22s %-22s\n' frames offset disc late early lost "labels" "A p99.9/max us missed rs" "B p99.9/max us missed rs"
for fr in $frames_list; do
  for ms in $offsets_ms; do
    lo=$("$py" -c 'import math,sys; f=int(sys.argv[1]); print(max(4, math.ceil(float(sys.argv[2]) * 48 / f - 1e-9)) * f)' "$fr" "$ms")
    configure $A "$fr" "$lo"
    configure $B "$fr" "$lo"
    must $A '{"ops":"setUcastTx","sdpId":"0",'"$sdp"',"srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]}'
    must $B '{"ops":"setUcastRx","sdpId":"0",'"$sdp"',"rtpChIdArr":["0","1"]}'
    must $B '{"ops":"setAllChRx","rtpChIdArr":["0","1"]}'
    rm -f "$work/sum.json"
    # shellcheck disable=SC2046
    netns_start $B "$work/check.log" sh -c 'env '"$(alsa $B)"' arecord -q -B 400000 -D in_stereo-00 -t raw -f S32_LE -r 48000 -c 2 -d "$1" | "$2" "$3" check "$4"' \
      sh "$((seconds + 4))" "$py" "$e2e" "$work/sum.json"
    rec=$NETNS_LAST_PID
    sleep 1
    # The statistics count from here (figures at this point are subtracted).
    st0=$(ask $B '{"ops":"getUcastStats","sdpId":"0"}')
    netns_exec $A sh -c '"$1" "$2" stream "$3" | env '"$(alsa $A)"' aplay -q -B 400000 -D out_stereo-00 -t raw -f S32_LE -r 48000 -c 2' \
      sh "$py" "$e2e" "$seconds" || true
    st=$(ask $B '{"ops":"getUcastStats","sdpId":"0"}')
    ta=$(ask $A '{"ops":"getTimingStats"}')
    tb=$(ask $B '{"ops":"getTimingStats"}')
    wait "$rec" 2>/dev/null || true
    for _ in $(seq 50); do [ -s "$work/sum.json" ] && break; sleep 0.1; done
    disc=$("$py" -c 'import json,sys
try: d=json.load(open(sys.argv[1])); print(d["discontinuities"], d["present"])
except Exception: print("? ?")' "$work/sum.json")
    read -r late early lost <<<"$(field "$st" exceedDelay tooEarly lostFrames)"
    read -r late0 early0 lost0 <<<"$(field "$st0" exceedDelay tooEarly lostFrames)"
    late=$((late - late0)); early=$((early - early0)); lost=$((lost - lost0))
    printf '%-6s %-9s %-6s %-5s %-7s %-6s %-8s %-22s %-22s\n' "$fr" "$lo=${ms}ms" "${disc% *}" "$late" "$early" "$lost" "${disc#* }" \
      "$(field "$ta" lateP999Us lateMaxUs missedTicks resyncs)" "$(field "$tb" lateP999Us lateMaxUs missedTicks resyncs)"
  done
done
