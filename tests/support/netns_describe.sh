#!/usr/bin/env bash
# Describes a lab's network as text that does not depend on its names, MAC
# addresses or interface numbers: the bridge's namespace and options, each
# port and each host (IPv6, links, addresses, routes, offloads, threaded
# NAPI, sysctls of the interfaces). Two labs set up alike print the same.
#   netns_describe.sh BRIDGE_NS HOST_NS...
set -u
br=$1
shift
in_ns() { ip netns exec "$1" sh -c "$2" 2>/dev/null; }

# The link as ip shows it in detail, without what names one instance.
link() {  # NS DEV
  in_ns "$1" "ip -d -o link show dev $2" |
    sed -E 's/^[0-9]+: //; s/link\/ether [0-9a-f:]+ brd [0-9a-f:]+/link\/ether/;
            s/ (link-netns|link-netnsid) [^ ]+//g; s/@[^:]+:/:/; s/ (permaddr|parentbus|parentdev) [^ ]+//g;
            s/ (bridge_id|designated_root|designated_bridge|root_id) [^ ]+//g; s/ (port_id|port_no|no) 0x[0-9a-f]+//g;
            s/ (gc_timer|hello_timer|tcn_timer|topology_change_timer|hold_timer|message_age_timer|forward_delay_timer) +[0-9.]+//g;
            s/ (inet6 )?alias [^ ]+//g; s/ +/ /g'
}
# Offloads and threaded NAPI of an interface.
features() {  # NS DEV
  in_ns "$1" "ethtool -k $2" | grep -v '^Features for' | sort | tr '\n' ';'
  echo
  echo "threaded=$(in_ns "$1" "cat /sys/class/net/$2/threaded")"
}
sysctls() {  # NS DEV
  in_ns "$1" "sysctl -a 2>/dev/null" | grep -E "^net\.(ipv4|ipv6)\.conf\.(all|default|$2)\." | sed -E "s/\.$2\./.DEV./" | sort
}

echo "== bridge namespace"
sysctls "$br" br0
link "$br" br0
in_ns "$br" 'cd /sys/class/net/br0/bridge && for f in *; do case $f in *timer|bridge_id|root_id|root_port|root_path_cost) ;; *) echo "$f=$(cat "$f" 2>/dev/null)";; esac; done'
i=0
for h in "$@"; do
  echo "== port $i"
  link "$br" "p$i"
  features "$br" "p$i"
  sysctls "$br" "p$i" | grep -v '^net\.ipv[46]\.conf\.\(all\|default\)\.'
  echo "== host $i"
  sysctls "$h" veth0
  link "$h" lo
  link "$h" veth0
  features "$h" veth0
  in_ns "$h" 'ip -o addr show' | sed -E 's/^[0-9]+: //; s/ +/ /g'
  in_ns "$h" 'ip route show table all' | sort
  i=$((i + 1))
done
