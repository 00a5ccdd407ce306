#!/usr/bin/env bash
# The latency of one card looped to itself over the network, to the frame:
# one engine in a private namespace sends its playback 0,1 by unicast to its
# own address and plays what arrives on recording 0,1; aplay plays a test
# signal into out_stereo-00, arecord records in_stereo-00, and scripts/lib/
# e2e.py compares them and counts the latency on the engine's steps against
# link offset - 2 periods, with a tolerance of 0 frames (one card, one
# clock); the engine's own answer (getLatency) must say the same. Needs
# root (namespaces); everything it makes goes at the end.
#
#   scripts/loop_latency.sh [LINK_OFFSET_FRAMES ...]    # default 240
#
# Environment: SONVEX_BUILD (build folder, default build/), LOOP_SECONDS
# (signal length, default 4).
set -euo pipefail
case "${1:-}" in -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SONVEX_BUILD:-$top/build}
seconds=${LOOP_SECONDS:-4}
py=/usr/bin/python3
e2e=$top/scripts/lib/e2e.py
engine=$build/driver/entry/SonvexAudio
offsets=("$@")
[ ${#offsets[@]} -gt 0 ] || offsets=(240)
[ -x "$engine" ] || { echo "no engine at $engine: build first" >&2; exit 2; }
# shellcheck source=scripts/netns.sh
. "$top/scripts/netns.sh"
work=$(mktemp -d /tmp/sonvex-loop-XXXXXX)
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_create 1 loop
ip=${NETNS_ADDR[0]}
d=$work/run
mkdir -p "$d"
netns_start 0 "$work/engine.log" "$engine" --run-dir "$d"
eng=$NETNS_LAST_PID
for _ in $(seq 500); do [ -S "$d/SonvexAudio.ioCtl" ] && break; sleep 0.01; done
ask() {  # one control request (JSON text) -> its answer
  "$py" -c 'import socket,sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.settimeout(2)
s.connect(sys.argv[1]); s.send(sys.argv[2].encode()); print(s.recv(4096).decode())' "$d/SonvexAudio.ioCtl" "$1"
}
must() { local a; a=$(ask "$1"); case "$a" in *'"succ"'*) ;; *) echo "refused: $1 -> $a" >&2; exit 1 ;; esac; }
sdp='"sdp":{"srcIp":"'$ip'","dstIp":"'$ip'","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"}'
"$py" "$e2e" gen "$work/sent.wav" "$seconds"
alsa="ALSA_CONFIG_PATH=$build/alsa/alsa-base.conf:$build/alsa/sonvex.conf SONVEX_RUN_DIR=$d"
status=0
for lo in "${offsets[@]}"; do
  must '{"ops":"resetKernel"}'
  must '{"ops":"setEthName","name":"'"$ip"'"}'
  must '{"ops":"setChNum","phyRx":"2","phyTx":"2","dspFromNet":"0","dspToNet":"0"}'
  must '{"ops":"setLinkOffset","frameNum":"'"$lo"'"}'
  must '{"ops":"stepDeviceStatus"}'
  must '{"ops":"stepDeviceStatus"}'
  for ch in 0 1; do
    must '{"ops":"setPhyGainRx","chId":"'$ch'","ppm":"1048576"}'
    must '{"ops":"setPhyGainTx","chId":"'$ch'","ppm":"1048576"}'
  done
  must '{"ops":"setUcastTx","sdpId":"0",'"$sdp"',"srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]}'
  must '{"ops":"setUcastRx","sdpId":"0",'"$sdp"',"rtpChIdArr":["0","1"]}'
  must '{"ops":"setAllChRx","rtpChIdArr":["0","1"]}'
  latency=$(ask '{"ops":"getLatency"}' | "$py" -c 'import json,sys; print(json.loads(sys.stdin.read())["frameNum"])')
  rec=$((seconds + 2))
  rm -f "$work/steps.txt" "$work/recv.wav"
  netns_start 0 "$work/monitor.log" "$py" "$e2e" monitor "$work/steps.txt" "$((rec + 2))" "$d/out_stereo-00" "$d/in_stereo-00"
  mon=$NETNS_LAST_PID
  sleep 0.5
  # shellcheck disable=SC2086
  netns_start 0 "$work/arec.log" env $alsa arecord -q -B 400000 -D in_stereo-00 -f S32_LE -r 48000 -c 2 -d "$rec" "$work/recv.wav"
  r=$NETNS_LAST_PID
  sleep 0.5
  # shellcheck disable=SC2086
  netns_exec 0 env $alsa aplay -q -B 400000 -D out_stereo-00 "$work/sent.wav" || status=1
  wait "$r" || true
  wait "$mon" || true
  expected=$((lo - 2 * 48))
  echo "== link offset $lo: the engine says $latency frames (getLatency), link offset - 2 periods is $expected"
  [ "$latency" = "$expected" ] || status=1
  "$py" "$e2e" analyze "$work/sent.wav" "$work/recv.wav" "$work/steps.txt" 0 1 "$expected" --tol 0 --name "loop-$lo" || status=1
done
netns_stop "$eng" || true
exit "$status"
