# shellcheck shell=bash disable=SC2034,SC2154
# (the globals below are shared with streams.sh and the scenario scripts)
# The card steps of the end-to-end runs (scripts/main_job.sh, e2e_check.sh,
# recovery.sh, soak.sh): a private LAN with a PTP grandmaster and two complete
# sound cards A and B, card B's link delay, and card A's playback routed to
# card B by multicast with SAP and by unicast negotiation. Everything it
# creates (namespaces, processes, files outside OUT) is removed at the end,
# also on Ctrl-C. Source it from a script that has set -euo pipefail and top
# (the source tree), then:
#
#   cards_init      # settings, deps and build, the tools
#   cards_up        # the lab, the grandmaster, both cards, the routes
#
# Settings (a scenario may set these before cards_init): SONVEX_BUILD (build
# folder, default build/), MAIN_JOB_OUT (where WAV files and plots go, default
# out/main_job), MAIN_JOB_SECONDS (signal length, default 10),
# MAIN_JOB_NO_BUILD=1 (skip deps and build), MAIN_JOB_DELAY_US (card B's link
# delay, whole ms from 4000 to 10000, default 5000), MAIN_JOB_DIRECT=1 (each
# card's engine, daemon and switcher with the start task's command lines, no
# panel), MAIN_JOB_ENGINE_RIGHTS (root, rtkit or none; see cards_prepare),
# MAIN_JOB_LINK_DELAY (MS+JITTER of wirefilter on both cards' links),
# MAIN_JOB_KEEP=1 (keep the work folder).
#
# After cards_up: work (the run's folder; card X's run directory is
# $work/X/run), gm, A, B (host numbers), ipA, ipB, DEVID[A|B], use_panel
# (1: each card is the headless panel's start task), py, e2e, tav, build.

# shellcheck source=scripts/netns.sh
. "$top/scripts/netns.sh"

say() { printf '%s\n' "$*"; }
# script_help: the calling script's opening comment (its --help).
script_help() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
  echo
  sed -n '/^# Settings/,/^#$/{/^# ./s/^# //p}' "$top/scripts/lib/cards.sh"
}
die() { printf 'main job: %s\n' "$*" >&2; exit 1; }

PANEL_PIDS=()
ENGINE_PIDFILES=()
VDE_PIDFILES=()
NSNAMES=()
declare -A DEVID
gm=0; A=1; B=2
group=239.69.11.1

# cards_init: the settings, the build (unless MAIN_JOB_NO_BUILD=1) and a
# check that every program and tool is there.
cards_init() {
  build=${SONVEX_BUILD:-$top/build}
  seconds=${MAIN_JOB_SECONDS:-10}
  # 5 ms: the system's own default for a new card (a panel-made route file gives 4 ms).
  delay_us=${MAIN_JOB_DELAY_US:-5000}
  out=${MAIN_JOB_OUT:-$top/out/main_job}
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
  local f p
  for f in "$engine" "$route" "$tav" "$switcher"; do [ -x "$f" ] || die "$f is not built (scripts/build.sh)"; done
  [ -f "$plugin_conf" ] || die "$plugin_conf missing: the ALSA plugin is not built"
  for p in ptp4l aplay arecord python3; do command -v "$p" >/dev/null || die "$p missing (scripts/deps.sh)"; done
  "$py" "$e2e" deps 2>/dev/null || die "python3-numpy / python3-matplotlib missing (scripts/deps.sh)"
}

# cards_up: everything up to two active routes A -> B, with its progress lines.
cards_up() {
  lab_create
  if [ -n "${MAIN_JOB_LINK_DELAY:-}" ]; then
    local h
    for h in $A $B; do link_delay "$h" "$MAIN_JOB_LINK_DELAY" || die "could not put delay on host $h's link"; done
  fi
  say "== SonvexLink main job: two sound cards on one private LAN${MAIN_JOB_LINK_DELAY:+, links delayed by $MAIN_JOB_LINK_DELAY ms (wirefilter)}"
  say "   grandmaster ${NETNS_ADDR[gm]}, card A $ipA, card B $ipB (namespaces ${NETNS_NS[A]%h1}h*)"
  grandmaster_start
  cards_prepare
  start_card "$A" A
  start_card "$B" B
  say "-- cards starting ($([ $use_panel = 1 ] && echo 'SonvexLinkVSC --headless start task' || echo 'engine, daemon and switcher started directly: no panel built'))"
  cards_wait_daemons
  # (an if, not &&: set -e stays on inside the function)
  if [ "$use_panel" = 1 ]; then cards_wait_ptp; fi
  cards_discover
  cardB_link_delay
  routes_make
}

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

# lab_create: the work folder, three hosts on one LAN (the grandmaster, card
# A, card B) and the traps that clean up.
lab_create() {
  work=$(mktemp -d /tmp/sonvex-main-XXXXXX)
  chmod 755 "$work"
  netns_create 3 main
  NSNAMES=("${NETNS_NS[@]}")
  trap 'cleanup' EXIT
  trap 'cleanup; trap - INT; kill -INT $$' INT
  trap 'cleanup; trap - TERM; kill -TERM $$' TERM
  trap 'cleanup; trap - HUP; kill -HUP $$' HUP
  ipA=${NETNS_ADDR[A]}; ipB=${NETNS_ADDR[B]}
}

# Delay and jitter on the cards' links (soak): vde_switch + wirefilter between
# each card's veth and the LAN bridge, both directions. They stand for the
# network, so they run SCHED_FIFO as the grandmaster does: at normal priority
# a loaded machine held packets in them for up to 13 ms while both cards'
# timers were under 2 ms late, and the figures showed the lab, not the card.
link_delay() {  # link_delay HOST MS+JITTER
  local h=$1 d=$work/vde$1 br=$NETNS_BRIDGE
  mkdir -p "$d"
  ip -n "$br" tuntap add "tA$h" mode tap && ip -n "$br" tuntap add "tB$h" mode tap &&
    ip -n "$br" link add "bh$h" type bridge mcast_snooping 0 stp_state 0 &&
    ip -n "$br" link set "p$h" nomaster && ip -n "$br" link set "p$h" master "bh$h" &&
    ip -n "$br" link set "tA$h" master "bh$h" && ip -n "$br" link set "tB$h" master br0 &&
    ip -n "$br" link set "bh$h" up && ip -n "$br" link set "tA$h" up && ip -n "$br" link set "tB$h" up || return 1
  VDE_PIDFILES+=("$d/switch.pid" "$d/filter.pid")
  ip netns exec "$br" chrt -f 60 vde_switch --daemon --hub --tap "tA$h" --sock "$d/sock" --pidfile "$d/switch.pid" \
    </dev/null >"$d/switch.log" 2>&1 || return 1
  for _ in $(seq 50); do [ -e "$d/sock/ctl" ] && break; sleep 0.1; done
  ip netns exec "$br" setsid -f sh -c 'echo $$ >"$1"; sleep infinity | chrt -f 60 wirefilter -v "$2:tap://$3" -d "$4"' \
    sh "$d/filter.pid" "$d/sock" "tB$h" "$2" </dev/null >"$d/filter.log" 2>&1
}

# ctlx ARGS...: tools/sonvexctl.py from the grandmaster's host, as a controller on the LAN.
ctlx() { netns_exec "$gm" "$py" "$ctl" -b "${NETNS_ADDR[gm]}" -t 1 -r 2 "$@"; }
# tavx TAG ARGS...: tavAudio against card TAG's engine (a request's answer is its last line).
tavx() { local tag=$1; shift; SONVEX_RUN_DIR=$work/$tag/run "$tav" "$@"; }
wait_for() {  # wait_for SECONDS CMD...: until CMD succeeds
  local until=$(($(date +%s) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.2
  done
}
card_ip() { [ "$1" = A ] && echo "$ipA" || echo "$ipB"; }
card_host() { [ "$1" = A ] && echo "$A" || echo "$B"; }

# PTP grandmaster (software time stamps on veth, as a lab's grandmaster).
grandmaster_start() {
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
}

# cards_prepare: the programs each card runs, as its PATH finds them.
# MAIN_JOB_ENGINE_RIGHTS (the load bench): root (the default: SCHED_FIFO
# directly), rtkit (the engine as user nobody with no rtprio limit, so that
# only RealtimeKit can raise it) or none (the same without a system bus: no
# real-time priority at all).
cards_prepare() {
  local f
  mkdir -p "$work/bin"
  for f in "$engine" "$route" "$switcher" "$tav"; do ln -sf "$f" "$work/bin/"; done
  rights=${MAIN_JOB_ENGINE_RIGHTS:-root}
  case $rights in
    root) ;;
    rtkit | none)
      local bus=""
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
}

# One card: engine, route daemon and the panel's start task (headless panel
# when it is built, else the same programs and command lines directly).
start_card() {  # start_card HOST TAG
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

# Both daemons answer and announce themselves.
cards_wait_daemons() {
  local tag ip
  for tag in A B; do
    ip=$(card_ip $tag)
    wait_for 90 ctlx -H "$ip" send '{"ops":"getCustomStr"}' || {
      tail -20 "$work/$tag/"*.log >&2 || true; die "card $tag: the route daemon does not answer on $ip:9995"; }
  done
}

# The media clock jumps when the PTP follower first gives the engine its
# offset: streams wait for that, as a user waits for the lock.
ptp_applied() {
  tavx "$1" -1p getPtpOffset 2>/dev/null | tail -1 | grep -q '"us":"[1-9-]'
}
cards_wait_ptp() {
  local tag t0
  t0=$(date +%s)
  for tag in A B; do
    wait_for 90 ptp_applied "$tag" || die "card $tag: the PTP follower gave no offset within 90 s (grandmaster log: $(tail -3 "$work/ptp4l.log"))"
  done
  sleep 1  # the follower's first few samples settle
  say "-- PTP: both cards follow the grandmaster (offset applied after $(($(date +%s) - t0)) s)"
}

# Discovery (whoIsSonvex) from the controller's host: each card's device id.
cards_discover() {
  local disc tag id
  disc=$(ctlx --raw discover --seconds 2 || true)
  for tag in A B; do
    id=$(printf '%s\n' "$disc" | "$py" "$e2e" devid "$(card_ip $tag)" | head -1)
    [ -n "$id" ] || die "card $tag did not answer whoIsSonvex"
    DEVID[$tag]=$id
  done
  say "-- discovery: card A is ${DEVID[A]}, card B is ${DEVID[B]}"
  [ "${DEVID[A]}" != "${DEVID[B]}" ] || die "both cards have the same device id"
}

# Card B's link delay, as a controller sets it for its network: the rings
# hold every packet for this long, so the path A -> B with its jitter, the
# PTP followers' noise and the two cards' tick catch-up (up to one period
# each way) must fit in it less two periods.
cardB_link_delay() {
  say "-- link delay on card B: $delay_us us (setDelayUs)"
  ctlx -H "$ipB" --raw send '{"ops":"setDelayUs","us":"'"$delay_us"'"}' >"$work/delay.txt" &&
    grep -q '"succ"' "$work/delay.txt" || die "setDelayUs $delay_us failed: $(cat "$work/delay.txt")"
}

# Routes, as a controller on the LAN sends them.
routes_make() {
  say "-- routing A playback 0,1 -> B recording 0,1 by multicast $group (setMcastTx on A, setMcastRx on B)"
  ctlx -H "$ipA" --raw mcast-tx A-out-0-1 "$group" 0 1 >"$work/route1.txt" || die "setMcastTx failed: $(cat "$work/route1.txt")"
  ctlx -H "$ipB" --raw mcast-rx "$ipA" "$group" 2 0:0 1:1 >>"$work/route1.txt" || die "setMcastRx failed: $(cat "$work/route1.txt")"
  say "-- routing A playback 0,1 -> B recording 2,3 by unicast negotiation (setUcastRx on B)"
  ctlx -H "$ipB" --raw ucast-rx "${DEVID[A]}" 0:2 1:3 >>"$work/route1.txt" || die "setUcastRx failed: $(cat "$work/route1.txt")"
  wait_for 20 route_active getAllActiveMcastId || die "the multicast stream does not become active on card B"
  wait_for 20 route_active getAllActiveUcastId || die "the unicast stream does not become active on card B"
  say "   both streams active on card B"
}
route_active() { ctlx -H "$ipB" --raw list "$1" | grep -q '"0"'; }

# The build's own ALSA base: an installed SonvexLink's names must not shadow the build's.
alsa_env() { echo "ALSA_CONFIG_PATH=$build/alsa/alsa-base.conf:$plugin_conf SONVEX_RUN_DIR=$work/$1/run"; }
