#!/usr/bin/env bash
# The main job: two complete SonvexLink sound cards on one private virtual LAN
# with a PTP grandmaster, card A's playback routed to card B by multicast with
# SAP and by unicast negotiation, a test signal played into A with aplay and
# recorded from B with arecord, and a short report. Everything it creates
# (namespaces, processes, files outside OUT) is removed at the end, also on
# Ctrl-C.
#
#   sudo scripts/main_job.sh                 # installs what is missing, builds, runs
#   MAIN_JOB_SECONDS=4 MAIN_JOB_NO_BUILD=1 scripts/main_job.sh --check   # the system test
#
# Environment: SONVEX_BUILD (build folder, default build/), MAIN_JOB_OUT
# (where the WAV files and the plot go, default out/main_job), MAIN_JOB_SECONDS
# (signal length, default 10), MAIN_JOB_NO_BUILD=1 (skip deps and build),
# MAIN_JOB_DELAY_US (card B's link delay, whole ms from 4000 to 10000, default 5000),
# MAIN_JOB_RECOVER=1 (kill -9 of card B's daemon, then of its engine, while
# audio flows: pass when the panel brings audio back within 2 s and 5 s of
# the sender's media frames and card B's route file is unchanged).
# MAIN_JOB_STATUS_VIEW=1 (soak only: both cards' status views open throughout).
# --check: exit 1 unless both routes carry the signal sample-exact at the
# expected latency with no discontinuity.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SONVEX_BUILD:-$top/build}
seconds=${MAIN_JOB_SECONDS:-10}
# 5 ms: the system's own default for a new card (a panel-made route file gives 4 ms).
delay_us=${MAIN_JOB_DELAY_US:-5000}
out=${MAIN_JOB_OUT:-$top/out/main_job}
check=0
[ "${1:-}" = "--check" ] && check=1

say() { printf '%s\n' "$*"; }
die() { printf 'main job: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (it creates private network namespaces): sudo $0"

if [ "${MAIN_JOB_NO_BUILD:-0}" != 1 ]; then
  "$top/scripts/deps.sh"
  SONVEX_BUILD=$build "$top/scripts/build.sh"
fi
t_begin=$(date +%s)

engine=$build/driver/entry/SonvexAudio
route=$build/daemon/SonvexRoute
tav=$build/tav/tavAudio/tavAudio
tavlib=$build/tav/tavAudio/libtavAudio.so
switcher=$build/tav/SonvexAudioCh/SonvexAudioCh
panel=$build/panel/app/SonvexLinkVSC
plugin_conf=$build/alsa/sonvex.conf
ctl=$top/tools/sonvexctl.py
e2e=$top/scripts/lib/e2e.py
# Debian's python3 (numpy, matplotlib), not one that a PATH may put first.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
for f in "$engine" "$route" "$tav" "$switcher"; do [ -x "$f" ] || die "$f is not built (scripts/build.sh)"; done
[ -f "$plugin_conf" ] || die "$plugin_conf missing: the ALSA plugin is not built"
for p in ptp4l aplay arecord python3; do command -v "$p" >/dev/null || die "$p missing (scripts/deps.sh)"; done
"$py" -c 'import numpy, matplotlib' 2>/dev/null || die "python3-numpy / python3-matplotlib missing (scripts/deps.sh)"

. "$top/scripts/netns.sh"
work=$(mktemp -d /tmp/sonvex-main-XXXXXX)
chmod 755 "$work"
PANEL_PIDS=()
ENGINE_PIDFILES=()

# Ends what this run started, by PID: the panels first (their stop task ends
# the daemon), then the engines they left (the panel's reload starts a fresh
# one, as a service would be), then the namespaces.
cleanup() {
  local p f pid i
  for p in "${PANEL_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PANEL_PIDS[@]}"; do
    for ((i = 0; i < 150; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  PANEL_PIDS=()
  for f in "${ENGINE_PIDFILES[@]}"; do
    pid=$(cat "$f" 2>/dev/null || true)
    # Only an engine of this run: its executable and our run directory.
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$engine")" ] &&
       tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$work/"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  ENGINE_PIDFILES=()
  for f in "${VDE_PIDFILES[@]:-}"; do
    pid=$(cat "$f" 2>/dev/null || true)
    # the filter's pid file names its process group (sh, sleep, wirefilter)
    [ -n "$pid" ] && { kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; }
  done
  VDE_PIDFILES=()
  netns_cleanup || true
  for ns in "${NSNAMES[@]:-}"; do [ -n "$ns" ] && rm -rf "/etc/netns/$ns"; done
  [ "${MAIN_JOB_KEEP:-0}" = 1 ] && echo "main job: kept $work" >&2 || rm -rf "$work"
}
netns_create 3 main
NSNAMES=("${NETNS_NS[@]}")
trap 'cleanup' EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; trap - TERM; kill -TERM $$' TERM
trap 'cleanup; trap - HUP; kill -HUP $$' HUP

gm=0; A=1; B=2

# Delay and jitter on the cards' links (soak): vde_switch + wirefilter between
# each card's veth and the LAN bridge, both directions.
VDE_PIDFILES=()
link_delay() {  # link_delay HOST MS+JITTER
  local h=$1 d=$work/vde$1 br=$NETNS_BRIDGE
  mkdir -p "$d"
  ip -n "$br" tuntap add "tA$h" mode tap && ip -n "$br" tuntap add "tB$h" mode tap &&
    ip -n "$br" link add "bh$h" type bridge mcast_snooping 0 stp_state 0 &&
    ip -n "$br" link set "p$h" nomaster && ip -n "$br" link set "p$h" master "bh$h" &&
    ip -n "$br" link set "tA$h" master "bh$h" && ip -n "$br" link set "tB$h" master br0 &&
    ip -n "$br" link set "bh$h" up && ip -n "$br" link set "tA$h" up && ip -n "$br" link set "tB$h" up || return 1
  VDE_PIDFILES+=("$d/switch.pid" "$d/filter.pid")
  ip netns exec "$br" vde_switch --daemon --hub --tap "tA$h" --sock "$d/sock" --pidfile "$d/switch.pid" \
    </dev/null >"$d/switch.log" 2>&1 || return 1
  for _ in $(seq 50); do [ -e "$d/sock/ctl" ] && break; sleep 0.1; done
  ip netns exec "$br" setsid -f sh -c 'echo $$ >"$1"; sleep infinity | wirefilter -v "$2:tap://$3" -d "$4"' \
    sh "$d/filter.pid" "$d/sock" "tB$h" "$2" </dev/null >"$d/filter.log" 2>&1
}
ipA=${NETNS_ADDR[A]}; ipB=${NETNS_ADDR[B]}
group=239.69.11.1
ctlx() { netns_exec "$gm" "$py" "$ctl" -b "${NETNS_ADDR[gm]}" -t 1 -r 2 "$@"; }
wait_for() {  # wait_for SECONDS CMD...: until CMD succeeds
  local until=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.2
  done
}

if [ -n "${MAIN_JOB_LINK_DELAY:-}" ]; then
  for h in $A $B; do link_delay "$h" "$MAIN_JOB_LINK_DELAY" || die "could not put delay on host $h's link"; done
fi
say "== SonvexLink main job: two sound cards on one private LAN${MAIN_JOB_LINK_DELAY:+, links delayed by $MAIN_JOB_LINK_DELAY ms (wirefilter)}"
say "   grandmaster ${NETNS_ADDR[gm]}, card A $ipA, card B $ipB (namespaces ${NETNS_NS[A]%h1}h*)"

# PTP grandmaster (software time stamps on veth, as a lab's grandmaster).
cat >"$work/gm.cfg" <<'EOF'
[global]
domainNumber 0
twoStepFlag 1
time_stamping software
network_transport UDPv4
delay_mechanism E2E
priority1 1
masterOnly 1
logSyncInterval -3
EOF
# The grandmaster stands for another machine on the LAN: SCHED_FIFO, so that
# the load on this one does not delay its Sync messages (the followers would
# count that delay as their error).
netns_start "$gm" "$work/ptp4l.log" chrt -f 60 ptp4l -f "$work/gm.cfg" -i veth0 -m --uds_address="$work/ptp4l.uds"

# One card: engine, route daemon and the panel's start task (headless panel
# when it is built, else the same programs and command lines directly).
mkdir -p "$work/bin"
for f in "$engine" "$route" "$switcher" "$tav"; do ln -sf "$f" "$work/bin/"; done
# MAIN_JOB_ENGINE_RIGHTS (the load bench): root (the default: SCHED_FIFO
# directly), rtkit (the engine as user nobody with no rtprio limit, so that
# only RealtimeKit can raise it) or none (the same without a system bus: no
# real-time priority at all).
rights=${MAIN_JOB_ENGINE_RIGHTS:-root}
case $rights in
  root) ;;
  rtkit | none)
    bus=""
    [ "$rights" = none ] && bus="DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"
    rm -f "$work/bin/SonvexAudio"
    printf '#!/bin/sh\nexec env %s prlimit --rtprio=0 -- setpriv --reuid=65534 --regid=65534 --clear-groups "%s" "$@"\n' \
      "$bus" "$engine" >"$work/bin/SonvexAudio"
    chmod 755 "$work/bin/SonvexAudio"
    ;;
  *) die "MAIN_JOB_ENGINE_RIGHTS must be root, rtkit or none" ;;
esac
use_panel=0
[ -x "$panel" ] && [ "${MAIN_JOB_DIRECT:-0}" != 1 ] && use_panel=1
declare -A DEVID
# The panel's start task passes noMcastRx, which leaves a card no multicast
# receive slot; card B is to receive A's multicast stream, so its panel finds
# a SonvexRoute first on its PATH that drops that one flag.
mkdir -p "$work/binB"
cat >"$work/binB/SonvexRoute" <<EOF
#!/bin/sh
# card B: the panel's daemon command line less noMcastRx
for a; do shift; [ "\$a" = noMcastRx ] || set -- "\$@" "\$a"; done
exec "$route" "\$@"
EOF
chmod 755 "$work/binB/SonvexRoute"
start_card() {
  local host=$1 tag=$2 ip=${NETNS_ADDR[$1]} d=$work/$2
  local path=$work/bin:$PATH tapenv=""
  # Card A's engine keeps a copy of what its render pull took from out_stereo-00.
  [ "$tag" = A ] && tapenv=SONVEX_ENDPOINT_TAP=0
  [ "$tag" = B ] && path=$work/binB:$path
  mkdir -p "$d/run" "$d/data" "$d/config"
  chmod 755 "$d" "$d/run"
  # An engine of another user makes its socket and endpoint files here.
  [ "$rights" = root ] || chmod 1777 "$d/run"
  ENGINE_PIDFILES+=("$d/run/SonvexAudio.pid")
  # A machine identity of its own per card (ip netns exec mounts /etc/netns/NS/*
  # over /etc), so the two cards get two device ids.
  mkdir -p "/etc/netns/${NETNS_NS[host]}"
  printf '%032x\n' "$((0x50000000 + host * 4099 + $$))" >"/etc/netns/${NETNS_NS[host]}/machine-id"
  if [ "$use_panel" = 1 ]; then
    netns_start "$host" "$d/panel.log" env SONVEX_RUN_DIR="$d/run" SONVEX_DATA_DIR="$d/data" \
      SONVEX_CONFIG_DIR="$d/config" SONVEX_TAVAUDIO_LIB="$tavlib" SONVEX_SERVICE=process \
      SONVEX_AUTOSTART_DIR="$d/config/autostart" XDG_CONFIG_HOME="$d/config" QT_QPA_PLATFORM=offscreen $tapenv \
      PATH="$path" "$panel" --headless --ip "$ip" --rate 48000 --channels 4
    PANEL_PIDS+=("$NETNS_LAST_PID")
  else
    DEVID[$tag]=dUvuZuze-$(printf '%08x' "$((0x5a000000 + host))")
    netns_start "$host" "$d/run/SonvexAudio.log" env $tapenv "$work/bin/SonvexAudio" --run-dir "$d/run"
    echo "$NETNS_LAST_PID" >"$d/run/SonvexAudio.pid"
    wait_for 5 test -S "$d/run/SonvexAudio.ioCtl" || die "card $tag: engine did not come up"
    local c
    # The start task's bridge commands: stop, address, counts, rate, packet, two steps.
    for c in "9" "5 $ip" "52 4 4 0 0" "54 48000" "56 48" "12" "12"; do
      # shellcheck disable=SC2086
      SONVEX_RUN_DIR=$d/run netns_exec "$host" "$tav" $c >>"$d/start.log" 2>&1 || die "card $tag: tavAudio $c failed"
    done
    netns_start "$host" "$d/route.log" env SONVEX_RUN_DIR="$d/run" "$route" "bindIp=$ip" model=dUvuZuze \
      "devId=${DEVID[$tag]}" "filePath=$d/data/_route" $([ "$tag" = A ] && echo noMcastRx)
    SONVEX_RUN_DIR=$d/run netns_exec "$host" "$switcher" -sonvEnable48 >>"$d/start.log" 2>&1 || true
  fi
}
start_card "$A" A
start_card "$B" B
say "-- cards starting ($([ $use_panel = 1 ] && echo 'SonvexLinkVSC --headless start task' || echo 'engine, daemon and switcher started directly: no panel built'))"

# Both daemons answer and announce themselves.
for tag in A B; do
  ip=$([ $tag = A ] && echo "$ipA" || echo "$ipB")
  wait_for 90 ctlx -H "$ip" send '{"ops":"getCustomStr"}' || {
    tail -20 "$work/$tag/"*.log >&2 || true; die "card $tag: the route daemon does not answer on $ip:9995"; }
done
# The media clock jumps when the PTP follower first gives the engine its
# offset: streams wait for that, as a user waits for the lock.
ptp_applied() {
  SONVEX_RUN_DIR=$work/$1/run "$tav" -1p getPtpOffset 2>/dev/null | tail -1 | grep -q '"us":"[1-9-]'
}
if [ "$use_panel" = 1 ]; then
  t0=$(date +%s)
  for tag in A B; do
    wait_for 90 ptp_applied "$tag" || die "card $tag: the PTP follower gave no offset within 90 s (grandmaster log: $(tail -3 "$work/ptp4l.log"))"
  done
  sleep 1  # the follower's first few samples settle
  say "-- PTP: both cards follow the grandmaster (offset applied after $(($(date +%s) - t0)) s)"
fi
disc=$(ctlx --raw discover --seconds 2 || true)
for tag in A B; do
  ip=$([ $tag = A ] && echo "$ipA" || echo "$ipB")
  id=$(printf '%s\n' "$disc" | "$py" -c 'import json,sys
for l in sys.stdin:
    m=json.loads(l)
    if m.get("ip")==sys.argv[1]: print(m["devId"])' "$ip" | head -1)
  [ -n "$id" ] || die "card $tag did not answer whoIsSonvex"
  DEVID[$tag]=$id
done
say "-- discovery: card A is ${DEVID[A]}, card B is ${DEVID[B]}"
[ "${DEVID[A]}" != "${DEVID[B]}" ] || die "both cards have the same device id"

# Card B's link delay, as a controller sets it for its network: the rings
# hold every packet for this long, so the path A -> B with its jitter, the
# PTP followers' noise and the two cards' tick catch-up (up to one period
# each way) must fit in it less two periods.
say "-- link delay on card B: $delay_us us (setDelayUs)"
ctlx -H "$ipB" --raw send '{"ops":"setDelayUs","us":"'"$delay_us"'"}' >"$work/delay.txt" &&
  grep -q '"succ"' "$work/delay.txt" || die "setDelayUs $delay_us failed: $(cat "$work/delay.txt")"

# Routes, as a controller on the LAN sends them.
say "-- routing A playback 0,1 -> B recording 0,1 by multicast $group (setMcastTx on A, setMcastRx on B)"
ctlx -H "$ipA" --raw mcast-tx A-out-0-1 "$group" 0 1 >"$work/route1.txt" || die "setMcastTx failed: $(cat "$work/route1.txt")"
ctlx -H "$ipB" --raw mcast-rx "$ipA" "$group" 2 0:0 1:1 >>"$work/route1.txt" || die "setMcastRx failed: $(cat "$work/route1.txt")"
say "-- routing A playback 0,1 -> B recording 2,3 by unicast negotiation (setUcastRx on B)"
ctlx -H "$ipB" --raw ucast-rx "${DEVID[A]}" 0:2 1:3 >>"$work/route1.txt" || die "setUcastRx failed: $(cat "$work/route1.txt")"
active() { ctlx -H "$ipB" --raw list "$1" | grep -q '"0"'; }
wait_for 20 active getAllActiveMcastId || die "the multicast stream does not become active on card B"
wait_for 20 active getAllActiveUcastId || die "the unicast stream does not become active on card B"
say "   both streams active on card B"

# The build's own ALSA base: an installed SonvexLink's names must not shadow the build's.
alsa_env() { echo "ALSA_CONFIG_PATH=$build/alsa/alsa-base.conf:$plugin_conf SONVEX_RUN_DIR=$work/$1/run"; }
if [ "${MAIN_JOB_SOAK:-0}" = 1 ]; then
  # Soak: a labelled stream through aplay and arecord for $seconds, checked as
  # it arrives; statistics and alignment every minute.
  mkdir -p "$out"
  say "-- soak: ${seconds} s of labelled frames A out_stereo-00 -> B in_stereo-00 (mcast) and in_stereo-01 (ucast)"
  for path in mcast ucast; do
    dev=$([ $path = mcast ] && echo in_stereo-00 || echo in_stereo-01)
    # shellcheck disable=SC2046
    netns_start "$B" "$work/check_$path.log" sh -c 'env '"$(alsa_env B)"' arecord -q -B 400000 -D "$1" -t raw -f S32_LE -r 48000 -c 2 -d "$2" | "$3" "$4" check "$5"' \
      sh "$dev" "$((seconds + 5))" "$py" "$e2e" "$work/sum_$path.json"
  done
  # MAIN_JOB_STATUS_VIEW=1: each card's status view held open throughout (its
  # meters polled 10 times a second, a whole poll a second, as beside a window).
  view=$build/bench/panel/panel_status_view
  if [ "${MAIN_JOB_STATUS_VIEW:-0}" = 1 ]; then
    [ -x "$view" ] || die "$view is not built"
    for tag in A B; do
      host=$([ $tag = A ] && echo "$A" || echo "$B")
      netns_start "$host" "$work/view_$tag.log" env SONVEX_RUN_DIR="$work/$tag/run" "$view" --seconds "$((seconds + 4))"
    done
    say "   status view open on both cards (panel_status_view: meters at 10 Hz)"
  fi
  sleep 1
  netns_start "$A" "$work/play.log" sh -c '"$1" "$2" stream "$3" | env '"$(alsa_env A)"' aplay -q -B 400000 -D out_stereo-00 -t raw -f S32_LE -r 48000 -c 2' \
    sh "$py" "$e2e" "$seconds"
  soak_stats() {  # soak_stats mcast|ucast: card B's statistics of slot 0 in one line
    ctlx -H "$ipB" --raw stats "$1" 0 2>/dev/null | "$py" -c 'import json,sys; d=json.load(sys.stdin); print("late %s, not continuous %s, total %s, arrival <1ms %s <2ms %s <4ms %s >4ms %s max %s us" % (d.get("exceedDelay"), d.get("notContinue"), d.get("total"), d.get("in1ms"), d.get("in2ms"), d.get("in4ms"), d.get("out4ms"), d.get("maxUs")))' 2>/dev/null || echo "?"
  }
  end=$(($(date +%s) + seconds + 6))
  while [ "$(date +%s)" -lt "$end" ]; do
    sleep "$(( end - $(date +%s) < 60 ? (end - $(date +%s) > 0 ? end - $(date +%s) : 1) : 60 ))"
    m=$(soak_stats mcast)
    u=$(soak_stats ucast)
    pa=$(SONVEX_RUN_DIR=$work/A/run "$tav" -1p getPtpOffset 2>&1 | tail -1)
    pb=$(SONVEX_RUN_DIR=$work/B/run "$tav" -1p getPtpOffset 2>&1 | tail -1)
    echo "$(date +%T) $pa $pb" >>"$work/ptp_soak.log"
    al=$("$py" -c 'import json,sys
try: print(int(json.loads(sys.argv[1])["us"]) - int(json.loads(sys.argv[2])["us"]))
except Exception: print("?")' "$pa" "$pb")
    disc=$(cat "$work"/check_*.log 2>/dev/null | grep -c discontinuity || true)
    wk=$(for tag in A B; do grep -h "timer wake-up max" "$work/$tag/run/SonvexAudio.log" 2>/dev/null | tail -1 |
      sed -n "s/.*timer wake-up max \([0-9.]*\) us, missed \([0-9]*\).*/$tag \1 us (\2 missed)/p"; done | paste -sd' ')
    say "   $(date +%T) mcast: $m | ucast: $u | discontinuities so far $disc | alignment A-B ${al} us | largest timer wake-up lateness ${wk:-?}"
  done
  sleep 3
  status=0
  for path in mcast ucast; do
    sum=$(cat "$work/sum_$path.json" 2>/dev/null || echo '{}')
    say "  $path: $sum"
    # none: grep fails; many: it gets SIGPIPE from head; neither ends the soak
    grep discontinuity "$work/check_$path.log" | head -5 | sed 's/^/    /' || true
    "$py" -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if d.get("present",0)>0 and d.get("discontinuities",1)==0 and d.get("foreign",1)==0 else 1)' "$sum" || status=1
  done
  if [ "${MAIN_JOB_STATUS_VIEW:-0}" = 1 ]; then
    for tag in A B; do
      for ((i = 0; i < 100; i++)); do grep -q panel_status_view: "$work/view_$tag.log" 2>/dev/null && break; sleep 0.1; done
      say "  card $tag: $(grep panel_status_view: "$work/view_$tag.log" || echo "status view: no figures ($(tail -2 "$work/view_$tag.log"))")"
      grep -q panel_status_view: "$work/view_$tag.log" || status=1
    done
  fi
  say "== soak: $([ $status = 0 ] && echo 'PASS: 0 discontinuities' || echo FAIL)"
  exit $status
fi

if [ "${MAIN_JOB_RECOVER:-0}" = 1 ]; then
  # Recovery: labelled frames A -> B on both routes while card B's daemon and
  # then its engine are killed with SIGKILL; card B's panel brings each back.
  # A hole in the labels received is a stretch of card A's media clock that
  # did not arrive, so the outage is counted in frames, not by wall time.
  [ "$use_panel" = 1 ] || die "the recovery run needs the panel (its supervision restores the card)"
  rate=48000 daemon_bound=$((2 * 48000)) engine_bound=$((5 * 48000))
  settle=6 after_daemon=12 after_engine=20
  total=$((settle + after_daemon + after_engine))
  for path in mcast ucast; do
    dev=$([ $path = mcast ] && echo in_stereo-00 || echo in_stereo-01)
    # arecord ends when the engine goes (ENODEV); it is opened again until the end.
    # shellcheck disable=SC2016
    netns_start "$B" "$work/check_$path.log" sh -c 'end=$(($(date +%s) + $3)); while [ "$(date +%s)" -lt "$end" ]; do
        env '"$(alsa_env B)"' arecord -q -B 400000 -D "$1" -t raw -f S32_LE -r 48000 -c 2 -d "$((end - $(date +%s)))" 2>>"$6" || sleep 0.05
      done | "$2" "$4" check "$5"' sh "$dev" "$py" "$((total + 4))" "$e2e" "$work/sum_$path.json" "$work/arecord_$path.log"
  done
  sleep 1
  t_play=$(date +%s%N)
  netns_start "$A" "$work/play.log" sh -c '"$1" "$2" stream "$3" | env '"$(alsa_env A)"' aplay -q -B 400000 -D out_stereo-00 -t raw -f S32_LE -r 48000 -c 2' \
    sh "$py" "$e2e" "$((total + 2))"
  since_play() { echo $(( ($(date +%s%N) - t_play) / 1000000 )); }  # ms
  sleep "$settle"
  # The daemon has saved the routes by now (its 4 s tick).
  route_before=$(cat "$work/B/data/_route")
  daemon=$(ps -eo pid=,args= | awk -v f="filePath=$work/B/data/_route" '$2 ~ /SonvexRoute$/ && index($0, f) { print $1 }' | head -1)
  [ -n "$daemon" ] || die "card B's SonvexRoute not found"
  kill -KILL "$daemon"; ms_daemon=$(since_play)
  say "-- recovery: kill -9 of card B's SonvexRoute (pid $daemon) at $ms_daemon ms of the stream"
  sleep "$after_daemon"
  engine_pid=$(cat "$work/B/run/SonvexAudio.pid")
  kill -KILL "$engine_pid"; ms_engine=$(since_play)
  say "-- recovery: kill -9 of card B's SonvexAudio (pid $engine_pid) at $ms_engine ms of the stream"
  sleep "$((after_engine + 6))"
  route_after=$(cat "$work/B/data/_route")
  for tag in A B; do
    say "   card $tag link offset: $(SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getLinkOffset 2>&1 | tail -1)"
  done
  grep -h "restor" "$work/B/panel.log" | sed 's/^/   card B panel: /' | tail -6
  status=0
  for path in mcast ucast; do
    sum=$(cat "$work/sum_$path.json" 2>/dev/null || echo '{}')
    # Holes are attributed to the kill they follow (labels are ~0.5 s behind
    # the stream's wall time: the playback buffer and the link delay). A
    # kill's outage is its first hole.
    "$py" - "$sum" "$path" "$rate" "$ms_daemon" "$ms_engine" "$daemon_bound" "$engine_bound" "$total" <<'EOF' || status=1
import json, sys
d = json.loads(sys.argv[1]); path = sys.argv[2]
rate, ms_d, ms_e, bound_d, bound_e, total = (int(x) for x in sys.argv[3:])
lab_d, lab_e = (ms_d - 2000) * rate // 1000, (ms_e - 2000) * rate // 1000
gaps = d.get("gaps", [])
ok = d.get("present", 0) > 0 and d.get("foreign", 1) == 0
def window(lo, hi):
    return [x for x in gaps if lo <= x[0] < hi]
early = [x for x in gaps if x[0] < lab_d]
# Audio goes on to the end: the last label is within 3 s of the stream's end.
tail_ok = (d.get("last") or 0) >= (total - 3) * rate
for name, g, bound in (("daemon", window(lab_d, lab_e), bound_d), ("engine", window(lab_e, 1 << 24), bound_e)):
    if not g:
        print("  %s after kill -9 of the %s: no hole (the stream went on)" % (path, name))
        continue
    # The outage: the first hole, from the last label before it to the first after it.
    good = g[0][1] + 1 <= bound
    print("  %s after kill -9 of the %s: audio back after %d frames (%.3f s of the sender's media clock), bound %d: %s" % (
        path, name, g[0][1] + 1, (g[0][1] + 1) / rate, bound, "ok" if good else "TOO LONG"))
    # Later holes are shown, not judged: on a loaded machine they follow the
    # engine's missed ticks (its log says when), not the restore.
    if len(g) > 1:
        print("  %s   then %d more hole(s) of %s frames, the last at label %d (%.1f s after the first)" % (
            path, len(g) - 1, ",".join(str(x[1]) for x in g[1:12]), g[-1][0], (g[-1][0] - g[0][0]) / rate))
    ok = ok and good
if early:
    print("  %s: %d hole(s) before the first kill: %s" % (path, len(early), early[:5]))
    ok = False
if not tail_ok:
    print("  %s: audio did not come back to the end (last label %s)" % (path, d.get("last")))
    ok = False
sys.exit(0 if ok else 1)
EOF
  done
  if [ "$route_before" = "$route_after" ]; then
    say "  route file of card B: unchanged"
  else
    say "  route file of card B changed:"; diff <(echo "$route_before") <(echo "$route_after") | head -20 | sed 's/^/    /'
    status=1
  fi
  say "== recovery: $([ $status = 0 ] && echo PASS || echo FAIL)"
  exit $status
fi

# Play and record. Each client runs in its card's namespace and finds the
# card's endpoints through its run directory.
mkdir -p "$out"
"$py" "$e2e" gen "$work/sent.wav" "$seconds"
rec=$((seconds + 3))
netns_start "$gm" "$work/monitor.log" "$py" "$e2e" monitor "$work/steps.txt" "$((rec + 2))" \
  "$work/A/run/out_stereo-00" "$work/B/run/in_stereo-00" "$work/B/run/in_stereo-01" "$work/A/run/tap-render"
mon=$NETNS_LAST_PID
sleep 0.5
# shellcheck disable=SC2046
netns_start "$B" "$work/arec0.log" env $(alsa_env B) arecord -B 400000 -D in_stereo-00 -f S32_LE -r 48000 -c 2 -d "$rec" "$work/recv_mcast.wav"
r0=$NETNS_LAST_PID
# shellcheck disable=SC2046
netns_start "$B" "$work/arec1.log" env $(alsa_env B) arecord -B 400000 -D in_stereo-01 -f S32_LE -r 48000 -c 2 -d "$rec" "$work/recv_ucast.wav"
r1=$NETNS_LAST_PID
sleep 1
say "-- playing ${seconds} s into card A's out_stereo-00 (aplay), recording card B's in_stereo-00 and in_stereo-01 (arecord)"
# shellcheck disable=SC2046
netns_start "$A" "$work/aplay.log" env $(alsa_env A) aplay -B 400000 -D out_stereo-00 "$work/sent.wav"
play=$NETNS_LAST_PID
# Both cards' PTP offsets (us) while the signal plays: on one host both media
# clocks are the same monotonic clock plus each follower's offset, so their
# difference is exactly how far the followers disagree, the error that the
# latency measure inherits.
( while kill -0 "$play" 2>/dev/null; do
    for tag in A B; do
      SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getPtpOffset 2>/dev/null | tail -1 |
        sed -n 's/.*"us":"\(-\{0,1\}[0-9]*\)".*/\1/p' | tr '\n' ' '
    done
    echo
    sleep 0.25
  done >"$work/ptp_track.txt" ) &
track=$!
sleep $((seconds / 2))
# Levels and statistics from the daemons while the signal plays.
ctlx -H "$ipA" --raw list getAllPhyVolumeDbRx >"$work/levA.txt" 2>&1 || true
ctlx -H "$ipB" --raw list getAllPhyVolumeDbTx >"$work/levB.txt" 2>&1 || true
ctlx -H "$ipB" --raw list getAllVolumeDbRx >"$work/levBnet.txt" 2>&1 || true
wait "$play" || die "aplay failed: $(cat "$work/aplay.log")"
wait "$track" || true
for p in "$r0" "$r1"; do while kill -0 "$p" 2>/dev/null; do sleep 0.2; done; done
netns_stop "$mon" || true
ctlx -H "$ipB" --raw stats mcast 0 >"$work/statsM.txt" 2>&1 || true
ctlx -H "$ipB" --raw stats ucast 0 >"$work/statsU.txt" 2>&1 || true
for tag in A B; do
  SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getLinkOffset >"$work/$tag/linkoffset.txt" 2>&1 || true
  SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getPtpOffset >"$work/$tag/ptp.txt" 2>&1 || true
  SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getPerformStats >"$work/$tag/perf.txt" 2>&1 || true
  SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getLastInterruptTime >"$work/$tag/tick.txt" 2>&1 || true
  SONVEX_RUN_DIR=$work/$tag/run "$tav" -1p getTimingStats >"$work/$tag/timing.txt" 2>&1 || true
done

# The report.
say ""
say "== report"
"$py" - "$work" <<'EOF'
import json, re, sys
w = sys.argv[1]
def load(p):
    try:
        return json.loads(open(p).read().strip().splitlines()[-1])
    except Exception:
        return None
def num(d, *keys):
    for k in keys:
        if isinstance(d, dict) and k in d:
            try: return float(d[k])
            except ValueError: pass
    return None
for label, f in (("multicast", "statsM.txt"), ("unicast", "statsU.txt")):
    s = load(w + "/" + f)
    if isinstance(s, dict):
        keep = {k: v for k, v in s.items() if k not in ("ops", "sdpId", "result")}
        print("  stream statistics, %s slot 0 on card B: %s" % (label, ", ".join("%s=%s" % kv for kv in keep.items())))
    else:
        print("  stream statistics, %s: not available" % label)
for label, f in (("card A playback (phy Rx)", "levA.txt"), ("card B recording (phy Tx)", "levB.txt"),
                 ("card B network receive", "levBnet.txt")):
    a = load(w + "/" + f)
    if isinstance(a, list):
        print("  levels, %s: %s dB" % (label, "  ".join("%.1f" % float(x) for x in a[:4])))
    else:
        print("  levels, %s: not available" % label)
offs = {}
for tag in "AB":
    d = load(w + "/%s/ptp.txt" % tag)
    v = None
    if isinstance(d, dict):
        for k, x in d.items():
            if k not in ("ops", "result") and re.fullmatch(r"-?\d+", str(x)):
                v = (k, int(x)); break
    offs[tag] = v
if offs["A"] and offs["B"]:
    k = offs["A"][0]
    print("  PTP: offset card A %s=%d, card B %s=%d, alignment %d (%s)" % (
        k, offs["A"][1], k, offs["B"][1], offs["A"][1] - offs["B"][1], "us" if "us" in k.lower() else "engine units"))
else:
    print("  PTP: offsets not available")
late = []
for tag in "AB":
    try:
        t = open(w + "/%s/perf.txt" % tag).read()
        m = re.search(r'"i2s_poll"\s*:\s*\{[^}]*"max"\s*:\s*"(-?\d+)"', t)
        late.append("card %s %s" % (tag, m.group(1) if m else "?"))
    except OSError:
        late.append("card %s ?" % tag)
print("  timer: largest tick lateness in frames (i2s_poll max, with the first PTP step): %s" % ", ".join(late))
wake = []
for tag in "AB":
    try:
        lines = [l for l in open(w + "/%s/run/SonvexAudio.log" % tag, errors="replace") if "timer wake-up max" in l]
        m = re.search(r"timer wake-up max ([0-9.]+) us, missed (\d+)", lines[-1]) if lines else None
        wake.append("card %s %s us, %s missed" % (tag, m.group(1), m.group(2)) if m else "card %s ?" % tag)
    except OSError:
        wake.append("card %s ?" % tag)
print("  timer: largest wake-up lateness (over 3 periods makes a card re-anchor): %s" % ", ".join(wake))
lo = load(w + "/B/linkoffset.txt")
print("  link offset on card B: %s" % (lo if lo is not None else "not available"))
EOF
lo=$("$py" -c 'import json,sys
d=json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
v=[int(x) for k,x in d.items() if k not in ("ops","result") and str(x).lstrip("-").isdigit()]
print(v[0] if v else "")' "$work/B/linkoffset.txt" 2>/dev/null || true)
[ -n "$lo" ] || die "could not read the link offset: $(cat "$work/B/linkoffset.txt")"
expected=$((lo - 2 * 48))
ptp_ns() {  # the engine's PTP offset in ns, 0 when it has none
  "$py" -c 'import json,sys
try:
    d=json.loads(open(sys.argv[1]).read().strip().splitlines()[-1]); print(int(d.get("us","0"))*1000)
except Exception: print(0)' "$1"
}
offA=$(ptp_ns "$work/A/ptp.txt"); offB=$(ptp_ns "$work/B/ptp.txt")
phase() {  # where the card's period windows start on the media clock, mod 48
  # The full period timestamp, not its low 32 bits (2^32 is 16 mod 48): the
  # media frame of the period word less the record's difference.
  "$py" -c 'import json,sys
try:
    d=json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
    t=int(d["ns64"]) * 48000 // 1000000000 - int(d["nsRtpTs_minus_expectedRtpTs"]); print(t % 48)
except Exception: print(0)' "$1"
}
phA=$(phase "$work/A/tick.txt"); phB=$(phase "$work/B/tick.txt")
say "  period windows start at media frames = $phA (card A), $phB (card B) mod 48"
# The latency tolerance: the largest disagreement of the two followers while
# the signal played, in frames rounded up (0 without PTP: one clock).
tol=$("$py" -c 'import math,sys
worst = 0
for l in open(sys.argv[1]):
    v = l.split()
    if len(v) == 2: worst = max(worst, abs(int(v[0]) - int(v[1])))
print(math.ceil(worst * 48 / 1000))' "$work/ptp_track.txt" 2>/dev/null || echo 0)
say "  latency tolerance: $tol frames (the PTP followers' largest disagreement while playing)"
for tag in A B; do
  say "  timing, card $tag: $(tail -1 "$work/$tag/timing.txt" 2>/dev/null)"
done
status=0
cp "$work/sent.wav" "$out/sent.wav"
# What B recorded must be what aplay played into A, top 24 bits, at the
# expected latency. The render tap of card A (what its render pull took) is
# compared with the file too, so that a fault on the playing side shows apart.
"$py" "$e2e" analyze "$work/sent.wav" "tap:$work/A/run/tap-render" "$work/steps.txt" 0 3 - --name A-render >"$work/tapcheck.txt" 2>&1 || true
for path in mcast ucast; do
  ep=$([ $path = mcast ] && echo 1 || echo 2)
  "$py" "$e2e" analyze "tap:$work/A/run/tap-render" "$work/recv_$path.wav" "$work/steps.txt" 3 "$ep" "$expected" \
    --offA "$offA" --offB "$offB" --phaseA "$phA" --phaseB "$phB" --tol "$tol" --name "tap-$path" >>"$work/tapcheck.txt" 2>&1 || true
done
for path in mcast ucast; do
  ep=$([ $path = mcast ] && echo 1 || echo 2)
  "$py" "$e2e" analyze "$work/sent.wav" "$work/recv_$path.wav" "$work/steps.txt" 0 "$ep" "$expected" \
    --offA "$offA" --offB "$offB" --phaseA "$phA" --phaseB "$phB" --tol "$tol" --name "$path" --plot "$out/plot_$path.png" |
    tee "$work/analyze_$path.txt" || status=1
  cp "$work/recv_$path.wav" "$out/received_$path.wav"
done
cp "$work/steps.txt" "$work/tapcheck.txt" "$out/" 2>/dev/null || true
grep -h -i 'overrun\|underrun' "$work"/arec*.log "$work/aplay.log" && { say "  xrun reported by aplay/arecord"; status=1; }
t_end=$(date +%s)
say "  files: $out/{sent,received_mcast,received_ucast}.wav, $out/plot_mcast.png, $out/plot_ucast.png"
say "  run time after the build: $((t_end - t_begin)) s"
late_max() {  # the card's largest tick lateness in frames
  "$py" -c 'import re,sys
m=re.search(r"\"i2s_poll\"\s*:\s*\{[^}]*\"max\"\s*:\s*\"(-?\d+)\"", open(sys.argv[1]).read()); print(m.group(1) if m else 0)' "$1" 2>/dev/null || echo 0
}
lost_counted() {  # true when each route's differing frames are within card B's lostFrames for it
  "$py" - "$work" <<'EOF'
import json, re, sys
w = sys.argv[1]
for path, f in (("mcast", "statsM.txt"), ("ucast", "statsU.txt")):
    try:
        differ = int(re.search(r"(\d+) differ", open("%s/analyze_%s.txt" % (w, path)).read()).group(1))
        lost = int(json.loads(open(w + "/" + f).read().strip().splitlines()[-1])["lostFrames"])
    except Exception:
        sys.exit(1)
    if differ > lost:
        sys.exit(1)
EOF
}
if [ "$status" = 0 ]; then
  say "== main job: PASS"
else
  say "== main job: FAIL"
  # A tick more than two periods late makes the engine re-anchor its
  # timestamps by design: on a machine that loaded the check proves nothing
  # about timing, but every frame lost must still be counted where the
  # statistics put it.
  if [ "$check" = 1 ] && [ "$use_panel" = 0 ] &&
     { [ "$(late_max "$work/A/perf.txt")" -gt 96 ] || [ "$(late_max "$work/B/perf.txt")" -gt 96 ]; }; then
    if lost_counted; then
      say "   a card's timer was more than two periods late: the machine is too loaded for this check"
      say "   (each differing frame is counted in card B's lostFrames)"
      exit 77
    fi
    say "   a card's timer was more than two periods late, and frames differ that card B did not count as lost"
  fi
fi
exit "$status"
