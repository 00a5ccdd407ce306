# Private networks for scripts: N host namespaces on one bridge that lives in a
# namespace of its own (nothing reaches the root namespace or the outside
# adapter). Source this file, then:
#
#   netns_create 2 demo            # hosts 0 and 1; also installs the cleanup traps
#   netns_exec 0 ip -4 addr        # a command inside host 0
#   netns_start 1 /tmp/x.log tshark -i veth0   # background, own process group;
#   pid=$NETNS_LAST_PID                          # (not in $(...): it must stay our child)
#   netns_stop "$pid"              # by PID: SIGTERM, then SIGKILL after 3 s
#   netns_cleanup                  # also run on EXIT, INT, TERM and HUP
#
# After netns_create: NETNS_NS[i] is host i's namespace, NETNS_ADDR[i] its
# address (NETNS_SUBNET.<i+1>/24 on veth0), NETNS_BRIDGE the bridge's
# namespace. Each host has lo up, a route for 224.0.0.0/4 on veth0 and IPv6
# disabled; the bridge has multicast snooping off: the network of the tests'
# lab, tests/support/Netns.cpp (tests/linux/NetnsSame_test.cpp compares the
# two). Names carry the tag and the PID of the shell. Needs root.

NETNS_SUBNET=${NETNS_SUBNET:-10.20.0}
NETNS_NS=()
NETNS_ADDR=()
NETNS_BRIDGE=""
NETNS_PIDS=()

_netns_no_v6() {
  ip netns exec "$1" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6;
    echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'
}

# The lab's network stands for other machines and a LAN: our own load must
# not make it late. On veth the receiving side (bridge, the peer's IP and UDP
# layers, socket wake-ups) runs in the softirq of whoever sends, so a card's
# timer thread does the other hosts' receive work inside its send (20-40 us a
# period, now and then more). Threaded NAPI moves that work to kernel threads
# of their own, but those run at normal priority: with every CPU busy they
# wait behind the load for milliseconds, and that delay lands in the figures
# as network delay (raising them to SCHED_FIFO did not help either). Measured
# with bench/busy/busy_cards.sh (root, a CPU hog per CPU, 10 s runs): threaded
# NAPI off passed 2 of 3, on 0 of 2 (and 4 of 12 failed on, 0 of 6 off, at a
# 4 ms link offset in earlier runs). So the receive work stays in the
# sender's softirq, which runs under the sender's SCHED_FIFO and which the
# load cannot delay. NETNS_RX_THREADS=1 turns threaded NAPI on (veth uses its
# peer's NAPI only with GRO and, for UDP, GRO forwarding on);
# tests/support/Netns.cpp does the same.
_netns_rx_threads() {  # _netns_rx_threads NS DEV
  [ "${NETNS_RX_THREADS:-0}" = 1 ] || return 0
  ip netns exec "$1" sh -c 'ethtool -K "$1" gro on rx-udp-gro-forwarding on >/dev/null 2>&1
    [ -w "/sys/class/net/$1/threaded" ] && echo 1 >"/sys/class/net/$1/threaded"' sh "$2" 2>/dev/null || true
}

# netns_create COUNT TAG
netns_create() {
  local count=$1 tag=${2//[^a-zA-Z0-9]/}
  local prefix="sx${tag:0:8}-$$-${NETNS_SEQ:-0}-"
  NETNS_SEQ=$(( ${NETNS_SEQ:-0} + 1 ))
  trap netns_cleanup EXIT
  trap 'netns_cleanup; trap - INT; kill -INT $$' INT
  trap 'netns_cleanup; trap - TERM; kill -TERM $$' TERM
  trap 'netns_cleanup; trap - HUP; kill -HUP $$' HUP
  NETNS_BRIDGE="${prefix}br"
  ip netns add "$NETNS_BRIDGE" || return 1
  _netns_no_v6 "$NETNS_BRIDGE" &&
    ip -n "$NETNS_BRIDGE" link add br0 type bridge mcast_snooping 0 stp_state 0 &&
    ip -n "$NETNS_BRIDGE" link set br0 up || return 1
  local i ns
  for ((i = 0; i < count; i++)); do
    ns="${prefix}h$i"
    ip netns add "$ns" || return 1
    NETNS_NS[i]=$ns
    NETNS_ADDR[i]="$NETNS_SUBNET.$((i + 1))"
    _netns_no_v6 "$ns" &&
      ip -n "$NETNS_BRIDGE" link add "p$i" type veth peer name veth0 netns "$ns" &&
      ip -n "$NETNS_BRIDGE" link set "p$i" master br0 up &&
      ip -n "$ns" addr add "${NETNS_ADDR[i]}/24" dev veth0 &&
      ip -n "$ns" link set lo up &&
      ip -n "$ns" link set veth0 up &&
      ip -n "$ns" route add 224.0.0.0/4 dev veth0 || return 1
    _netns_rx_threads "$NETNS_BRIDGE" "p$i"
    _netns_rx_threads "$ns" veth0
  done
}

# netns_exec HOST CMD [ARGS...]: runs in the foreground inside host.
netns_exec() {
  local host=$1
  shift
  ip netns exec "${NETNS_NS[host]}" "$@"
}

# netns_start HOST LOGFILE CMD [ARGS...]: starts CMD in the background inside
# host, leading a process group of its own; its PID is in NETNS_LAST_PID.
netns_start() {
  local host=$1 log=$2
  shift 2
  ip netns exec "${NETNS_NS[host]}" setsid "$@" </dev/null >"$log" 2>&1 &
  NETNS_LAST_PID=$!
  NETNS_PIDS+=("$NETNS_LAST_PID")
  if [ "$BASHPID" != "$$" ]; then
    # In $(...) the process belongs to a subshell that forgets it at once.
    echo "netns_start: called in a subshell; netns_cleanup will not know PID $NETNS_LAST_PID" >&2
    echo "$NETNS_LAST_PID"
  fi
}

# netns_stop PID [SIGNAL]: ends the process group that netns_start made.
netns_stop() {
  local pid=$1 sig=${2:-TERM} i
  kill -"$sig" -- -"$pid" 2>/dev/null || kill -"$sig" "$pid" 2>/dev/null
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -KILL -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local status=$?
  local keep=() p
  for p in "${NETNS_PIDS[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  NETNS_PIDS=("${keep[@]}")
  return $status
}

# netns_cleanup: stops what netns_start started and removes the namespaces.
# Safe to call more than once.
netns_cleanup() {
  local p ns
  # Under set -e a process that already ended must not stop the cleanup.
  for p in "${NETNS_PIDS[@]}"; do
    kill -KILL -- -"$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  NETNS_PIDS=()
  for ns in "${NETNS_NS[@]}" "$NETNS_BRIDGE"; do
    if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  NETNS_NS=()
  NETNS_ADDR=()
  NETNS_BRIDGE=""
}
