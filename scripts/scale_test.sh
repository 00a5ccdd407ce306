#!/usr/bin/env bash
# Scale test: N cards (SonvexAudio + SonvexRoute, default 32) in N network
# namespaces on one bridge, and a controller in one more. The controller maps
# capture channel 0 of card i to channel 0 of card i+1 (the last one to card
# 0) with "setUcastRx", so every card feeds its neighbour over unicast
# negotiation. It prints the time until every card reports its stream
# active ("getAllActiveUcastId") and the discovery packets per second seen on
# the bridge (the controller is a member of the discovery group). Goal: all
# active within 10 s.
#
#   scripts/scale_test.sh [N] [DEADLINE_SECONDS]
#
# Exit status 0 when every stream turned active before the deadline (default
# 60 s), 1 otherwise (a daemon that does not answer is a failure), 77 when it
# cannot run here (not root). Needs root; everything it makes is removed on exit.
# Build first: SONVEX_BUILD=build scripts/build.sh (or set SONVEX_BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-32}
deadline=${2:-60}
build=${SONVEX_BUILD_DIR:-${SONVEX_BUILD:-$top/build}}
audio_bin=$build/driver/entry/SonvexAudio
route_bin=$build/daemon/SonvexRoute
[ -x "$audio_bin" ] && [ -x "$route_bin" ] || { echo "scale_test: build first ($build)"; exit 2; }
# 77: skipped (CTest's SKIP_RETURN_CODE).
[ "$(id -u)" = 0 ] || { echo "scale_test: needs root (network namespaces)"; exit 77; }
if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 2 ] || [ "$n" -gt 200 ]; then
  echo "scale_test: N from 2 to 200"; exit 2
fi

# Neighbour tables and backlogs bound how many hosts one bridge can carry.
echo "kernel limits:"
sysctl -a -r 'gc_thresh[23]|netdev_max_backlog|max_user_instances' 2>/dev/null | sed 's/^/  /' || true
gc3=$(sysctl -n net.ipv4.neigh.default.gc_thresh3 2>/dev/null || echo 0)
[ "$gc3" -ge $((4 * n)) ] || echo "  warning: net.ipv4.neigh.default.gc_thresh3=$gc3 is low for $n hosts"

NETNS_SUBNET=${NETNS_SUBNET:-10.61.$((RANDOM % 200))}
# shellcheck source=netns.sh
source "$top/scripts/netns.sh"
work=$(mktemp -d /tmp/sonvex-scale-XXXXXX)
cleanup() {
  netns_cleanup
  rm -rf "$work"
}
netns_create $((n + 1)) scale || { echo "scale_test: namespaces failed"; cleanup; exit 2; }
trap cleanup EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; trap - TERM; kill -TERM $$' TERM

dev_id() { printf 'dUvuZuze-%08x' $((0x100 + $1)); }

# One request on a card's control socket (a SOCK_SEQPACKET exchange).
engine() {
  python3 - "$work/run$1/SonvexAudio.ioCtl" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(5)
s.connect(sys.argv[1])
s.send(sys.argv[2].encode())
print(s.recv(4096).decode())
EOF
}

echo "starting $n engines"
for ((i = 0; i < n; i++)); do
  mkdir -p "$work/run$i"
  netns_start "$i" "$work/audio$i.log" "$audio_bin" --run-dir "$work/run$i"
done
for ((i = 0; i < n; i++)); do
  for ((t = 0; t < 200; t++)); do
    [ -S "$work/run$i/SonvexAudio.ioCtl" ] && engine "$i" '{"ops":"getSampleRate"}' 2>/dev/null | grep -q succ && break
    sleep 0.05
  done
  for r in "{\"ops\":\"setEthName\",\"name\":\"${NETNS_ADDR[i]}\"}" \
    '{"ops":"setChNum","phyRx":"2","phyTx":"2","dspFromNet":"0","dspToNet":"0"}' \
    '{"ops":"setUcastNumRx","num":"4"}' '{"ops":"setUcastNumTx","num":"4"}' \
    '{"ops":"stepDeviceStatus"}' '{"ops":"stepDeviceStatus"}'; do
    a=$(engine "$i" "$r" 2>&1 || true)
    case $a in *succ*) ;; *) echo "card $i: $r -> $a"; cat "$work/audio$i.log"; exit 1 ;; esac
  done
done

echo "starting $n route daemons"
for ((i = 0; i < n; i++)); do
  netns_start "$i" "$work/route$i.log" env SONVEX_RUN_DIR="$work/run$i" "$route_bin" \
    "bindIp=${NETNS_ADDR[i]}" model=dUvuZuze "devId=$(dev_id "$i")" "filePath=$work/_route$i" noMcastRx
done
for ((i = 0; i < n; i++)); do
  for ((t = 0; t < 200; t++)); do
    grep -q "self: ucastNumRx" "$work/route$i.log" 2>/dev/null && break
    sleep 0.05
  done
done

ids=()
addrs=()
for ((i = 0; i < n; i++)); do
  ids+=("$(dev_id "$i")")
  addrs+=("${NETNS_ADDR[i]}")
done
set +e
netns_exec "$n" python3 - "$deadline" "${NETNS_ADDR[n]}" "${addrs[*]}" "${ids[*]}" <<'EOF'
import json, select, socket, struct, sys, time
deadline, me = float(sys.argv[1]), sys.argv[2]
addrs, ids = sys.argv[3].split(), sys.argv[4].split()
n = len(addrs)
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind((me, 0))
grp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
grp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
grp.bind(("239.0.0.188", 9996))
grp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
               socket.inet_aton("239.0.0.188") + socket.inet_aton(me))
discovery = 0

def pump(timeout, first_answer=False):
    """Counts discovery packets; returns the control answers that came
    (as soon as one came, with first_answer)."""
    global discovery
    got = []
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or (first_answer and got):
            return got
        r, _, _ = select.select([ctl, grp], [], [], left)
        for s in r:
            data, _ = s.recvfrom(2048)
            if s is grp:
                discovery += 1
            else:
                got.append(data.decode(errors="replace"))

def ask(i, req, wait=1.0):
    ctl.sendto(req.encode(), (addrs[i], 9995))
    end = time.monotonic() + wait
    while time.monotonic() < end:
        for a in pump(max(0.0, end - time.monotonic()), True):
            if a.startswith(req[:-1]):
                return a
    return ""

start = time.monotonic()
for i in range(n):
    req = json.dumps({"ops": "setUcastRx", "srcDevId": ids[(i + 1) % n], "srcChId": "0", "dstChId": "0"},
                     separators=(",", ":"))
    a = ""
    for attempt in range(3):
        a = ask(i, req)
        if a:
            break
    if not a:
        print(f"card {i}: no answer to setUcastRx")
        sys.exit(1)
    if '"result":"succ"' not in a:
        print(f"card {i}: setUcastRx answered {a!r}")
        sys.exit(1)
mapped = time.monotonic() - start
active = [False] * n
while not all(active) and time.monotonic() - start < deadline:
    for i in range(n):
        if not active[i]:
            a = ask(i, '{"ops":"getAllActiveUcastId","idStart":"0"}', 0.5)
            try:
                active[i] = len(json.loads(a).get("arr", [])) > 0
            except ValueError:
                pass
    pump(0.1)
took = time.monotonic() - start
span = took
setup = discovery
# Then a quiet window: only the periodic announcements (every 5 s per card)
# and the notifications of activity changes remain.
pump(6.0)
steady = discovery - setup
print(f"mapped {n} channels in {mapped:.2f} s")
if all(active):
    print(f"all {n} streams active after {took:.2f} s (goal 10 s: {'met' if took <= 10 else 'missed'})")
else:
    print(f"{sum(active)} of {n} streams active after {took:.2f} s; inactive cards: "
          + " ".join(str(i) for i in range(n) if not active[i]))
print(f"discovery packets on the bridge: {setup} in the {span:.1f} s of set-up = {setup / span:.1f}/s; "
      f"then {steady} in 6 s = {steady / 6.0:.1f}/s")
sys.exit(0 if all(active) else 1)
EOF
status=$?
set -e
if [ $status -ne 0 ] && [ $status -ne 77 ]; then
  for ((i = 0; i < n && i < 3; i++)); do
    echo "--- route$i.log"; tail -20 "$work/route$i.log"
  done
fi
exit $status
