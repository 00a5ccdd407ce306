#!/usr/bin/env bash
# scripts/netns.sh: hosts on one bridge, a background process stopped by PID,
# and nothing left behind after netns_cleanup. Needs root.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/netns.sh"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

netns_create 2 shtest || { echo "FAIL: netns_create"; exit 1; }
names=("${NETNS_NS[@]}" "$NETNS_BRIDGE")
check "host 0 address" '[ "$(netns_exec 0 ip -4 -o addr show dev veth0 | grep -c "${NETNS_ADDR[0]}/24")" = 1 ]'
check "IPv6 off" '[ "$(netns_exec 1 cat /proc/sys/net/ipv6/conf/all/disable_ipv6)" = 1 ]'
check "multicast route" 'netns_exec 1 ip route show 224.0.0.0/4 | grep -q "dev veth0"'
check "outside unreachable" '! netns_exec 0 ip route get 1.1.1.1 >/dev/null 2>&1'
check "snooping off" '[ "$(ip netns exec "$NETNS_BRIDGE" cat /sys/class/net/br0/bridge/multicast_snooping)" = 0 ]'
netns_exec 0 bash -c "echo x > /dev/udp/${NETNS_ADDR[1]}/9"
for _ in $(seq 100); do netns_exec 0 ip neigh show "${NETNS_ADDR[1]}" | grep -q lladdr && break; sleep 0.02; done
check "host 0 reaches host 1" 'netns_exec 0 ip neigh show "${NETNS_ADDR[1]}" | grep -q lladdr'

log=$(mktemp)
netns_start 1 "$log" sleep 30
pid=$NETNS_LAST_PID
check "own process group" '[ "$(ps -o pgid= -p "$pid" | tr -d " ")" = "$pid" ]'
netns_stop "$pid"
status=$?
check "stopped by SIGTERM" '[ "$status" = 143 ]'
check "process gone" '! kill -0 "$pid" 2>/dev/null'
netns_start 0 "$log" sleep 30
left=$NETNS_LAST_PID
netns_cleanup
check "cleanup ends what was left running" '! kill -0 "$left" 2>/dev/null'
for n in "${names[@]}"; do check "namespace $n removed" '! ip netns list | grep -qw "$n"'; done
rm -f "$log"
[ $fail = 0 ] && echo "netns.sh: ok"
exit $fail
