#!/usr/bin/env python3
"""Send and receive cost, whole process against whole process.

Each sender runs as a process of its own in a private namespace and sends the
same datagrams to a counting sink in a second namespace: SonvexAudio,
the leanest gst-launch pipeline a user would write for the same streams
(a live silent source in the wire format, the payloader, udpsink: no
converter, no tone), PipeWire's libpipewire-module-rtp-sink in a private
instance (its daemon, the sink's client process and the session manager
it needs, CPU summed over all), and floor_sender, the kernel's floor (one sendmmsg a
period, the unicast streams as one UDP_SEGMENT run). CPU is user + system
time of the whole process (every thread) from /proc/PID/stat over the same
window; the order of the senders rotates every round; medians and spreads
are printed. Then the receive figure: a whole receiving engine's CPU per
packet of 68 streams sent by a second engine, and the same above its idle
cost; and PipeWire's libpipewire-module-rtp-source taking the same streams
(announced by SAP from the bench, each unicast stream on a port of its own,
as rtp-source binds a socket per session), every process of it summed.

  tx_whole_process.py [--build DIR] [--rounds N] [--seconds S] [--scale] [--frames 48,12,6] [--send-only]

--frames runs the send table once per packet size (frames per packet at
48 kHz: 48 = 1 ms, 12 = 0.25 ms, 6 = 0.125 ms) for every sender, the
engine's period being the packet; the rest stays at 48.

--scale adds the engine's whole-process send cost at 4, 16 and 64 channels
with 1, 12 and 64 unicast streams (up to 8 channels each) and its cost per
datagram, which stays flat when nothing in the period grows with the
number of streams or channels.

Needs root (namespaces). Nothing leaves the two namespaces it makes.
"""
import argparse
import json
import os
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

SRC, DST = "10.77.0.1", "10.77.0.2"
GROUP_BASE = (239 << 24) | (77 << 16) | (1 << 8) | 1
PORT = 5004
# Frames per packet of the send table (--frames); the engine's period.
FRAMES = 48


def dotted(a):
    return socket.inet_ntoa(struct.pack("!I", a))


# --- the sink (runs in the second namespace) --------------------------------

def sink_main(groups):
    """Counts datagrams to port 5004; answers 'count' lines on stdin."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("0.0.0.0", PORT))
    for g in range(groups):
        mreq = struct.pack("!4s4s", socket.inet_aton(dotted(GROUP_BASE + g)), socket.inet_aton(DST))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setblocking(False)
    count = 0
    print("ready", flush=True)
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [])
        if s in r:
            try:
                while True:
                    s.recv(2048)
                    count += 1
            except BlockingIOError:
                pass
        if sys.stdin in r:
            line = sys.stdin.readline()
            if not line or line.strip() == "quit":
                return
            print(count, flush=True)


def join_main(groups):
    """Holds the groups' memberships on veth0 (port 0), so that an engine's
    socket on 5004 in the same namespace receives them, until stdin closes."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    for g in range(groups):
        mreq = struct.pack("!4s4s", socket.inet_aton(dotted(GROUP_BASE + g)), socket.inet_aton(DST))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("ready", flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


# --- the lab -----------------------------------------------------------------

def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Lab:
    """Two namespaces joined by one veth pair."""

    def __init__(self):
        # The names follow the test lab's pattern, so a stale pair is found and removed.
        prefix = "sxtxbench-%d-0-" % os.getpid()
        self.a, self.b = prefix + "h0", prefix + "h1"
        for ns in (self.a, self.b):
            sh("ip", "netns", "add", ns)
            sh("ip", "netns", "exec", ns, "sh", "-c",
               "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; ip link set lo up")
        sh("ip", "-n", self.a, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", self.b)
        sh("ip", "-n", self.b, "link", "set", "veth1", "name", "veth0")
        for ns, ip in ((self.a, SRC), (self.b, DST)):
            sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", "veth0")
            sh("ip", "-n", ns, "link", "set", "veth0", "up")
            sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "veth0")
            # As in the test lab: the receiving side's work in kernel threads of
            # its own, not inside the sender's system calls.
            sh("ip", "netns", "exec", ns, "sh", "-c",
               "ethtool -K veth0 gro on rx-udp-gro-forwarding on >/dev/null 2>&1;"
               "[ -w /sys/class/net/veth0/threaded ] && echo 1 > /sys/class/net/veth0/threaded", check=False)

    def popen(self, ns, args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", ns] + args, **kw)

    def close(self):
        for ns in (self.a, self.b):
            sh("ip", "netns", "del", ns, check=False)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    """{tid: (name, CPU s, context switches)} of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        out[int(tid)] = (name, cpu, switches)
    return out


def thread_table(before, after, wall):
    """Lines of CPU % and wake-ups per second of each thread over wall seconds."""
    lines = []
    for tid in sorted(after):
        if tid not in before:
            continue
        name, cpu, sw = after[tid]
        lines.append("    thread %-7d %-16s %6.2f %% of a core %8.1f wake-ups/s" % (
            tid, name, (cpu - before[tid][1]) / wall * 100, (sw - before[tid][2]) / wall))
    return lines


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# --- the senders -------------------------------------------------------------

def control(run_dir, request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(5)
    try:
        s.connect(os.path.join(run_dir, "SonvexAudio.ioCtl"))
        s.send(json.dumps(request, separators=(",", ":")).encode())
        return json.loads(s.recv(4096).decode())
    finally:
        s.close()


def streams(ucast, mcast, channels):
    """(multicast, slot, dst, first channel) of each stream."""
    out = [(False, i, DST, (i * channels) % 64) for i in range(ucast)]
    out += [(True, g, dotted(GROUP_BASE + g), ((ucast + g) * channels) % 64) for g in range(mcast)]
    return out


def launch_engine(lab, ns, ip, build, work, channels=64):
    """A running engine process in ns on ip; returns (process, run dir)."""
    run = os.path.join(work, "run-" + ip)
    os.makedirs(run, exist_ok=True)
    log = open(os.path.join(work, "engine-%s.log" % ip), "w")
    p = lab.popen(ns, [os.path.join(build, "driver/entry/SonvexAudio"), "--run-dir", run],
                  stdout=log, stderr=subprocess.STDOUT)
    sock = os.path.join(run, "SonvexAudio.ioCtl")
    for _ in range(100):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    try:
        configure_engine(build, run, ip, channels)
    except BaseException:
        stop(p)
        raise
    return p, run


def configure_engine(build, run, ip, channels):
    """The start task's bridge commands: stop, address, counts, rate, packet, two steps."""
    tav = os.path.join(build, "tav/tavAudio/tavAudio")
    env = dict(os.environ, SONVEX_RUN_DIR=run)
    for c in (["9"], ["5", ip], ["52", str(channels), str(channels), "0", "0"], ["54", "48000"], ["56", str(FRAMES)], ["12"], ["12"]):
        r = subprocess.run([tav] + c, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("tavAudio %s: %s" % (" ".join(c), r.stdout.strip()))


def ask(run, req):
    a = control(run, req)
    if a.get("result") != "succ":
        raise RuntimeError("%s: %s" % (req["ops"], a.get("reason")))
    return a


def sdp(src, dst, ch, offset=0):
    return {"srcIp": src, "dstIp": dst, "dstPort": str(PORT), "chNum": str(ch), "sampleByteNum": "3",
            "rtpTsOffset": str(offset)}


def start_engine(lab, build, work, scenario):
    p, run = launch_engine(lab, lab.a, SRC, build, work)
    try:
        add_send_streams(run, scenario)
    except BaseException:
        stop(p)
        raise
    return p


def add_send_streams(run, scenario):
    ask(run, {"ops": "setUcastNumTx", "num": "16"})
    ask(run, {"ops": "setMcastNumTx", "num": "16"})
    ch = scenario["channels"]
    for mcast, slot, dst, first in streams(scenario["ucast"], scenario["mcast"], ch):
        ask(run, {"ops": "setMcastTx" if mcast else "setUcastTx", "sdpId": str(slot), "sdp": sdp(SRC, dst, ch),
                  "srcChIdArr": [str(first + j) for j in range(ch)], "dstMac": ["0"] * 6})


def start_gst(lab, build, work, scenario):
    ch = scenario["channels"]
    cmd = ["gst-launch-1.0", "-q"]
    for mcast, _, dst, _ in streams(scenario["ucast"], scenario["mcast"], ch):
        cmd += ["audiotestsrc", "is-live=true", "wave=silence", "samplesperbuffer=%d" % FRAMES, "!",
                "audio/x-raw,format=S24BE,rate=48000,channels=%d,layout=interleaved" % ch, "!",
                "rtpL24pay", "pt=96", "min-ptime=%d" % ptime_ns(), "max-ptime=%d" % ptime_ns(), "!",
                "udpsink", "sync=false", "async=false", "host=" + dst, "port=%d" % PORT]
        if mcast:
            cmd += ["multicast-iface=veth0", "ttl-mc=16"]
    return lab.popen(lab.a, cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_floor(lab, build, work, scenario):
    payload = 12 + FRAMES * 3 * scenario["channels"]
    return lab.popen(lab.a, [os.path.join(build, "bench/rtp/floor_sender"), SRC, DST, str(scenario["ucast"]),
                             dotted(GROUP_BASE), str(scenario["mcast"]), str(payload), str(ptime_ns() // 1000),
                             "100000"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# PipeWire 0.3.65's RTP sink, in a private instance of its own. The sink
# module loads only as a client of a running daemon, so it runs in a second
# "pipewire -c" process; its stream gets ports only from a session manager
# (WirePlumber, which needs a D-Bus session bus). The daemon's dummy driver
# runs the graph at one packet a cycle; the sink's stream is a virtual sink
# that nothing plays into, processed on every cycle: it sends the silence
# of an idle sink, as the other peers send silence.
PW_DAEMON = """context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = %(frames)d
    default.clock.min-quantum = %(frames)d
    default.clock.max-quantum = %(frames)d
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
]
"""
# A client process of the private daemon that holds PipeWire's RTP modules
# (they do not load inside the daemon itself).
PW_CLIENT = """context.properties = { core.daemon = false core.name = %(name)s }
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
%(modules)s]
"""
PW_SINK = """    { name = libpipewire-module-rtp-sink
      args = { source.ip = %(src)s destination.ip = %(dst)s destination.port = %(port)d
               local.ifname = veth0 net.ttl = 16 sess.name = "sx-bench-%(n)d"
               sess.min-ptime = %(ms)d sess.max-ptime = %(ms)d
               audio.format = S24BE audio.rate = 48000 audio.channels = %(ch)d
               stream.props = { media.class = "Audio/Sink" node.name = "sx-bench-rtp-%(n)d"
                                node.always-process = true node.pause-on-idle = false } } }
"""
# WirePlumber only sets up the sink's ports: no device monitors.
PW_WP_OFF = "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"


class PipeWirePeer:
    """The daemon, WirePlumber under its own D-Bus session and the sink
    client: one sender made of several processes, stopped together."""

    def __init__(self, procs):
        self.procs = procs
        self.pid = procs[0].pid if procs else None
        self.returncode = None

    def pids(self):
        out = []
        for p in self.procs:
            out += [p.pid] + descendants(p.pid)
        return out

    def poll(self):
        for p in self.procs:
            if p.poll() is not None:
                self.returncode = p.returncode
                return p.returncode
        return None

    def stop(self):
        self.orphans = []
        for p in reversed(self.procs):
            for child in descendants(p.pid):
                self.orphans.append(child)
                try:
                    os.kill(child, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            stop(p)
        for child in self.orphans:
            for _ in range(50):
                if not os.path.exists("/proc/%d" % child):
                    break
                time.sleep(0.1)


def descendants(pid):
    out = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        return out
    for k in kids:
        out += [k] + descendants(k)
    return out


def pw_env(base):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIPEWIRE", "PULSE", "DBUS", "XDG", "WIREPLUMBER"))}
    for k, d in (("XDG_RUNTIME_DIR", "run"), ("PIPEWIRE_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"),
                 ("XDG_STATE_HOME", "state"), ("XDG_DATA_HOME", "data"), ("HOME", "home")):
        env[k] = os.path.join(base, d)
        os.makedirs(env[k], mode=0o700, exist_ok=True)
    return env


def pw_config(base, scenario):
    wp = os.path.join(base, "config", "wireplumber", "main.lua.d")
    os.makedirs(wp, exist_ok=True)
    with open(os.path.join(wp, "99-sx-bench.lua"), "w") as f:
        f.write(PW_WP_OFF)
    ms = FRAMES // 48
    sinks = "".join(PW_SINK % {"src": SRC, "dst": dst, "port": PORT, "n": n, "ms": ms, "ch": scenario["channels"]}
                    for n, (_, _, dst, _) in enumerate(streams(scenario["ucast"], scenario["mcast"],
                                                                 scenario["channels"])))
    daemon, client = os.path.join(base, "daemon.conf"), os.path.join(base, "rtp-sink.conf")
    with open(daemon, "w") as f:
        f.write(PW_DAEMON % {"frames": FRAMES})
    with open(client, "w") as f:
        f.write(PW_CLIENT % {"name": "sx-bench-rtp-sink", "modules": sinks})
    return daemon, client


def pw_wait(what, test, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.1)
    raise RuntimeError("pipewire: %s not ready" % what)


def pw_ports(lab, env):
    r = subprocess.run(["ip", "netns", "exec", lab.a, "pw-link", "-i"], env=env, capture_output=True, text=True)
    return sum(1 for line in r.stdout.splitlines() if line.startswith("sx-bench-rtp-"))


def start_pipewire(lab, build, work, scenario):
    base = os.path.join(work, "pipewire")
    if os.path.isdir(base):
        subprocess.run(["rm", "-rf", base], check=False)
    env = pw_env(base)
    daemon_conf, client_conf = pw_config(base, scenario)
    log = open(os.path.join(work, "pipewire.log"), "a")
    peer = PipeWirePeer([])
    try:
        def start(args):
            p = lab.popen(lab.a, args, env=env, stdout=log, stderr=subprocess.STDOUT)
            peer.procs.append(p)
            peer.pid = peer.procs[0].pid
            return p
        start(["pipewire", "-c", daemon_conf])
        pw_wait("daemon", lambda: os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")))
        start(["dbus-run-session", "--", "wireplumber"])
        start(["pipewire", "-c", client_conf])
        want = (scenario["ucast"] + scenario["mcast"]) * scenario["channels"]
        pw_wait("rtp-sink ports", lambda: pw_ports(lab, env) >= want)
    except BaseException:
        peer.stop()
        raise
    return peer


# One rtp-source takes at most 16 sessions: one instance per SAP port.
PW_SOURCE_MODULE = """    { name = libpipewire-module-rtp-source
      args = { local.ifname = veth0 sap.port = %(port)d sess.latency.msec = 10
               stream.props = { media.class = "Audio/Source"
                                node.always-process = true node.pause-on-idle = false } } }
"""
PW_SAP_PORTS = 5

# The receive peer's streams: (destination, port, channels); rtp-source binds
# one socket per announced session, so each unicast stream has a port of its own.
PW_RX_STREAMS = [(DST, PORT + 2 + 2 * s, 2) for s in range(64)] + [(dotted(GROUP_BASE + g), PORT, 8) for g in range(4)]


def sap_packet(n, dst, port, ch):
    """An SAP announcement (RFC 2974) of one L24 stream from SRC."""
    ttl = "/16" if dst != DST else ""
    body = ("v=0\r\no=- %d 0 IN IP4 %s\r\ns=sx-bench-%d\r\nc=IN IP4 %s%s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 96\r\na=rtpmap:96 L24/48000/%d\r\na=ptime:1\r\n"
            % (n + 1, SRC, n, dst, ttl, port, ch))
    return (bytes([0x20, 0]) + struct.pack("!H", n + 1) + socket.inet_aton(SRC) + b"application/sdp\0"
            + body.encode())


def sap_main():
    """Announces PW_RX_STREAMS once a second to 224.0.0.56, spread over
    PW_SAP_PORTS ports from 9875, until stdin closes."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 16)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(SRC))
    packets = [sap_packet(n, *st) for n, st in enumerate(PW_RX_STREAMS)]
    print("ready", flush=True)
    while True:
        for n, pkt in enumerate(packets):
            s.sendto(pkt, ("224.0.0.56", 9875 + n % PW_SAP_PORTS))
        r, _, _ = select.select([sys.stdin], [], [], 1.0)
        if r and not sys.stdin.readline():
            return


def udp_drops(lab, ns):
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/udp"], capture_output=True, text=True).stdout
    return sum(int(line.split()[-1]) for line in out.splitlines()[1:] if line.split())


def start_pipewire_receiver(lab, work):
    base = os.path.join(work, "pipewire-rx")
    subprocess.run(["rm", "-rf", base], check=False)
    env = pw_env(base)
    pw_config(base, {"ucast": 0, "mcast": 0, "channels": 2})
    client = os.path.join(base, "rtp-source.conf")
    with open(client, "w") as f:
        f.write(PW_CLIENT % {"name": "sx-bench-rtp-source",
                             "modules": "".join(PW_SOURCE_MODULE % {"port": 9875 + k} for k in range(PW_SAP_PORTS))})
    log = open(os.path.join(work, "pipewire-rx.log"), "a")
    peer = PipeWirePeer([])
    try:
        for args in (["pipewire", "-c", os.path.join(base, "daemon.conf")], ["dbus-run-session", "--", "wireplumber"],
                     ["pipewire", "-c", client]):
            peer.procs.append(lab.popen(lab.b, args, env=env, stdout=log, stderr=subprocess.STDOUT))
            peer.pid = peer.procs[0].pid
            if len(peer.procs) == 1:
                pw_wait("daemon", lambda: os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")))
    except BaseException:
        peer.stop()
        raise
    return peer, env


def pw_sessions(lab, env):
    r = subprocess.run(["ip", "netns", "exec", lab.b, "pw-link", "-o"], env=env, capture_output=True, text=True)
    return len({line.split(":")[0] for line in r.stdout.splitlines() if line.startswith("sx-bench-")})


def pw_receive_figure(lab, build, work, seconds):
    """CPU per packet of PipeWire's rtp-source (every process of it) taking
    the 68 streams, announced by SAP, from an engine."""
    peer, env = start_pipewire_receiver(lab, work)
    procs = []
    try:
        tx, trun = launch_engine(lab, lab.a, SRC, build, work)
        procs.append(tx)
        ask(trun, {"ops": "setUcastNumTx", "num": "64"})
        ask(trun, {"ops": "setMcastNumTx", "num": "4"})
        for n, (dst, port, ch) in enumerate(PW_RX_STREAMS):
            mc = dst != DST
            slot = n - 64 if mc else n
            first = slot * 8 if mc else slot
            sd = dict(sdp(SRC, dst, ch), dstPort=str(port))
            ask(trun, {"ops": "setMcastTx" if mc else "setUcastTx", "sdpId": str(slot), "sdp": sd,
                       "srcChIdArr": [str((first + j) % 64) for j in range(ch)], "dstMac": ["0"] * 6})
        sap = lab.popen(lab.a, [sys.executable, os.path.abspath(__file__), "--sap"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(sap)
        if sap.stdout.readline().strip() != "ready":
            raise RuntimeError("SAP announcer did not start")
        pw_wait("rtp-source sessions", lambda: pw_sessions(lab, env) >= len(PW_RX_STREAMS), 20)
        time.sleep(1.5)
        pids = peer.pids()
        names = [process_name(q) for q in pids]
        d0, c0, t0 = udp_drops(lab, lab.b), [cpu_seconds(q) for q in pids], time.monotonic()
        time.sleep(seconds)
        d1, c1, t1 = udp_drops(lab, lab.b), [cpu_seconds(q) for q in pids], time.monotonic()
        if peer.poll() is not None:
            raise RuntimeError("pipewire exited while receiving")
        wall = t1 - t0
        return {"cpu": (sum(c1) - sum(c0)) / wall, "drops": (d1 - d0) / wall, "sessions": pw_sessions(lab, env),
                "processes": [(nm, (b - a) * 10 / wall) for nm, a, b in zip(names, c0, c1)]}
    finally:
        for p in reversed(procs):
            if p.stdin:
                p.stdin.close()
            stop(p)
        peer.stop()


def pw_receive_table(lab, build, work, rounds, seconds):
    want = 68000
    print("\nreceive, pipewire: libpipewire-module-rtp-source (SAP-announced sessions, sess.latency.msec = 10, "
          "Audio/Source always-process) + daemon + WirePlumber, CPU summed")
    print("  the same 68 streams from an engine, unicast on a port each (%d packets/s offered)" % want)
    runs = [pw_receive_figure(lab, build, work, seconds) for _ in range(rounds)]
    print("  whole process us per packet   %s" % spread([r["cpu"] / want * 1e6 for r in runs]))
    print("  socket drops per second       %s" % spread([r["drops"] for r in runs]))
    print("  sessions created              %s of %d" % (min(r["sessions"] for r in runs), len(PW_RX_STREAMS)))
    print("  processes, last round (CPU-s per 10 s):")
    for nm, c in runs[-1]["processes"]:
        print("    %-60s %.3f" % (nm, c))


def pw_lean():
    return ("pipewire: daemon (protocol-native, metadata, spa-node-factory, client-node, access, adapter, "
            "link-factory; dummy driver, quantum = packet) + a 'pipewire -c' client with one "
            "libpipewire-module-rtp-sink per stream (Audio/Sink, always-process, S24BE, min/max-ptime = "
            "packet) + WirePlumber (device monitors off) under dbus-run-session; CPU summed over all of them")


def ptime_ns():
    return FRAMES * 1000000000 // 48000


SENDERS = {"SonvexAudio": start_engine, "gstreamer": start_gst, "pipewire": start_pipewire, "floor": start_floor}

SCENARIOS = [
    {"key": "twelve", "name": "12 streams (8 unicast + 4 multicast) x 8 ch", "ucast": 8, "mcast": 4, "channels": 8},
    {"key": "one", "name": "1 unicast stream x 2 ch", "ucast": 1, "mcast": 0, "channels": 2},
    {"key": "idle", "name": "idle: running, no stream", "ucast": 0, "mcast": 0, "channels": 2,
     "only": ["SonvexAudio"]},
]
PARTS = [sc["key"] for sc in SCENARIOS] + ["receive", "pw-receive", "footprint"]


def measure(lab, sink, starter, build, work, scenario, seconds):
    p = starter(lab, build, work, scenario)
    try:
        time.sleep(1.5)  # start-up is not counted
        if p.poll() is not None:
            raise RuntimeError("sender exited at start (%d)" % p.returncode)
        sink.stdin.write("count\n")
        sink.stdin.flush()
        n0 = int(sink.stdout.readline())
        pids = p.pids() if hasattr(p, "pids") else [p.pid]
        names = [process_name(q) for q in pids]
        th0, c0, t0 = threads(p.pid), [cpu_seconds(q) for q in pids], time.monotonic()
        time.sleep(seconds)
        th1, c1, t1 = threads(p.pid), [cpu_seconds(q) for q in pids], time.monotonic()
        sink.stdin.write("count\n")
        sink.stdin.flush()
        n1 = int(sink.stdout.readline())
    finally:
        if hasattr(p, "stop"):
            p.stop()
        else:
            stop(p)
    wall = t1 - t0
    return {"cpu10": (sum(c1) - sum(c0)) * 10 / wall, "rate": (n1 - n0) / wall,
            "threads": thread_table(th0, th1, wall),
            "processes": [(nm, (b - a) * 10 / wall) for nm, a, b in zip(names, c0, c1)]}


def process_name(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return " ".join(f.read().split("\0")).strip()[:60]
    except OSError:
        return str(pid)


def receive_figure(lab, build, work, seconds):
    """CPU per packet of a whole receiving engine: 64 unicast streams of 2
    channels and 4 multicast of 8 from a second engine, 68 000 packets/s."""
    joiner = lab.popen(lab.b, [sys.executable, os.path.abspath(__file__), "--join", "4"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    procs = [joiner]
    try:
        if joiner.stdout.readline().strip() != "ready":
            raise RuntimeError("group joiner did not start")
        rx, rrun = launch_engine(lab, lab.b, DST, build, work)
        procs.append(rx)
        ask(rrun, {"ops": "setUcastNumRx", "num": "64"})
        ask(rrun, {"ops": "setMcastNumRx", "num": "4"})
        for s in range(64):
            ask(rrun, {"ops": "setUcastRx", "sdpId": str(s), "sdp": sdp(SRC, DST, 2),
                       "rtpChIdArr": [str(s), str((s + 1) % 64)]})
        for g in range(4):
            ask(rrun, {"ops": "setMcastRx", "sdpId": str(g), "sdp": sdp(SRC, dotted(GROUP_BASE + g), 8),
                       "rtpChIdArr": [str(g * 8 + j) for j in range(8)]})

        def accepted():
            n = 0
            for mc, count in (("Ucast", 64), ("Mcast", 4)):
                for s in range(count):
                    n += int(ask(rrun, {"ops": "get%sStats" % mc, "sdpId": str(s)})["total"])
            return n

        time.sleep(1.0)
        c0, t0 = cpu_seconds(rx.pid), time.monotonic()
        time.sleep(seconds)
        idle = (cpu_seconds(rx.pid) - c0) / (time.monotonic() - t0)
        tx, trun = launch_engine(lab, lab.a, SRC, build, work)
        procs.append(tx)
        ask(trun, {"ops": "setUcastNumTx", "num": "64"})
        ask(trun, {"ops": "setMcastNumTx", "num": "4"})
        for s in range(64):
            ask(trun, {"ops": "setUcastTx", "sdpId": str(s), "sdp": sdp(SRC, DST, 2, s),
                       "srcChIdArr": [str(s), str((s + 1) % 64)], "dstMac": ["0"] * 6})
        for g in range(4):
            ask(trun, {"ops": "setMcastTx", "sdpId": str(g), "sdp": sdp(SRC, dotted(GROUP_BASE + g), 8),
                       "srcChIdArr": [str(g * 8 + j) for j in range(8)], "dstMac": ["0"] * 6})
        time.sleep(1.5)
        n0, c0, t0 = accepted(), cpu_seconds(rx.pid), time.monotonic()
        time.sleep(seconds)
        n1, c1, t1 = accepted(), cpu_seconds(rx.pid), time.monotonic()
        cpu = (c1 - c0) / (t1 - t0)
        rate = (n1 - n0) / (t1 - t0)
        return {"idle": idle, "cpu": cpu, "rate": rate}
    finally:
        for p in reversed(procs):
            if p is joiner:
                p.stdin.close()
            stop(p)


def footprint(lab, build, work, channels):
    """Resident and locked memory of a running engine with channels in and
    out, and the endpoint files' pages in its run directory."""
    p, run = launch_engine(lab, lab.a, SRC, build, os.path.join(work, "fp%d" % channels), channels)
    try:
        time.sleep(1.0)
        status = {}
        with open("/proc/%d/status" % p.pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                status[k] = v.strip()
        files = 0
        for name in os.listdir(run):
            st = os.stat(os.path.join(run, name))
            if name.endswith(".ioCtl") or name.endswith(".lock"):
                continue
            files += st.st_blocks * 512
        kb = lambda k: int(status.get(k, "0 kB").split()[0]) / 1024.0
        return kb("VmRSS"), kb("VmLck"), files / (1 << 20)
    finally:
        stop(p)


def start_scaled(lab, build, work, channels, count):
    """An engine at channels each way sending count unicast streams."""
    p, run = launch_engine(lab, lab.a, SRC, build, work, channels)
    ask(run, {"ops": "setUcastNumTx", "num": str(count)})
    per = min(8, channels)
    for s in range(count):
        ask(run, {"ops": "setUcastTx", "sdpId": str(s), "sdp": sdp(SRC, DST, per),
                  "srcChIdArr": [str((s * per + j) % channels) for j in range(per)], "dstMac": ["0"] * 6})
    return p


def scale_table(lab, sink, build, work, rounds, seconds):
    print("\nscale: SonvexAudio sending N unicast streams of min(8, channels) channels, whole process")
    print("  (above idle: the same engine with no stream subtracted, per datagram)")
    print("  %-9s %-8s %-30s %-26s %-26s %s" % ("channels", "streams", "CPU-s per 10 s median [min..max]",
                                                 "us per datagram", "above idle", "datagrams/s arrived"))
    for ch in (4, 16, 64):
        idle = None
        for count in (0, 1, 12, 64):
            runs = []
            for _ in range(rounds):
                starter = lambda lab_, build_, work_, sc_: start_scaled(lab_, build_, work_, ch, count)
                runs.append(measure(lab, sink, starter, build, work, {}, seconds))
            cpu = [r["cpu10"] for r in runs]
            if count == 0:
                idle = statistics.median(cpu)
                print("  %-9d %-8d %-30s %-26s %-26s %.0f" % (ch, 0, spread(cpu), "-", "-", 0))
                continue
            per = [c / 10 / (count * 1000) * 1e6 for c in cpu]
            above = [(c - idle) / 10 / (count * 1000) * 1e6 for c in cpu]
            print("  %-9d %-8d %-30s %-26s %-26s %.0f" % (ch, count, spread(cpu), spread(per), spread(above),
                                                           statistics.median(r["rate"] for r in runs)))


def spread(values):
    return "%.3f [%.3f..%.3f]" % (statistics.median(values), min(values), max(values))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--sink":
        sink_main(int(sys.argv[2]))
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "--sap":
        try:
            sap_main()
        except KeyboardInterrupt:
            pass
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "--join":
        join_main(int(sys.argv[2]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--scale", action="store_true", help="add the scale table (streams x channels)")
    ap.add_argument("--threads", action="store_true", help="print the engine's threads: CPU and wake-ups")
    ap.add_argument("--only", default=",".join(PARTS),
                    help="comma-separated parts to run, of %s (default: all)" % ",".join(PARTS))
    ap.add_argument("--frames", type=lambda t: [int(x) for x in t.split(",")], default=[48],
                    help="frames per packet of the send table, comma-separated (default 48)")
    ap.add_argument("--send-only", action="store_true", help="leave out the receive and footprint figures")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("tx_whole_process: needs root (network namespaces)", file=sys.stderr)
        return 2
    parts = set(args.only.split(","))
    if not parts <= set(PARTS):
        print("tx_whole_process: --only takes %s" % ",".join(PARTS), file=sys.stderr)
        return 2
    build = os.path.abspath(args.build)
    work = "/tmp/sx-txbench-%d" % os.getpid()
    os.makedirs(work, exist_ok=True)
    lab = Lab()
    sink = None
    try:
        sink = lab.popen(lab.b, [sys.executable, os.path.abspath(__file__), "--sink", "4"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if sink.stdout.readline().strip() != "ready":
            raise RuntimeError("sink did not start")
        print("whole-process CPU (user+system, all threads, /proc/PID/stat), %d rounds of %.0f s, order rotating"
              % (args.rounds, args.seconds))
        print("gstreamer: audiotestsrc is-live wave=silence ! S24BE caps ! rtpL24pay ! udpsink sync=false, "
              "one branch per stream, one process")
        print(pw_lean())
        global FRAMES
        for FRAMES, sc in [(f, sc) for f in args.frames for sc in SCENARIOS if sc["key"] in parts]:
            names = sc.get("only", list(SENDERS))
            if FRAMES % 48:
                names = [n for n in names if n != "pipewire"]  # its packet time is whole ms only
            results = {n: [] for n in names}
            for r in range(args.rounds):
                order = names[r % len(names):] + names[:r % len(names)]
                for n in order:
                    results[n].append(measure(lab, sink, SENDERS[n], build, work, sc, args.seconds))
            want = (sc["ucast"] + sc["mcast"]) * 48000 // FRAMES
            print("\n%s, %d-frame packets  (%d datagrams/s expected)" % (sc["name"], FRAMES, want))
            print("  %-12s %-28s %-26s %s" % ("sender", "CPU-s per 10 s median [min..max]", "us per datagram",
                                              "datagrams/s arrived median [min..max]"))
            med = {}
            for n in names:
                cpu = [x["cpu10"] for x in results[n]]
                med[n] = statistics.median(cpu)
                per = [x["cpu10"] / 10 / (want or 1) * 1e6 for x in results[n]] if want else [0.0]
                rates = [x["rate"] for x in results[n]]
                print("  %-12s %-32s %-26s %.0f [%.0f..%.0f]" % (n, spread(cpu), spread(per) if want else "-",
                                                                 statistics.median(rates), min(rates), max(rates)))
            if "gstreamer" in med and med["SonvexAudio"] > 0:
                print("  ratio gstreamer / SonvexAudio  %.1fx" % (med["gstreamer"] / med["SonvexAudio"]))
            if "pipewire" in med and med["SonvexAudio"] > 0:
                print("  ratio pipewire / SonvexAudio   %.1fx" % (med["pipewire"] / med["SonvexAudio"]))
            for n in names:
                short = [x["rate"] for x in results[n] if want and x["rate"] < 0.98 * want]
                if short:
                    print("  WARNING: %s fell short of the expected rate in %d of %d rounds (%s datagrams/s): "
                          "its row measures a sender that did not keep up" % (
                              n, len(short), len(results[n]), ", ".join("%.0f" % r for r in short)))
            if "pipewire" in results:
                print("  pipewire's processes, last round (CPU-s per 10 s):")
                for nm, c in results["pipewire"][-1]["processes"]:
                    print("    %-60s %.3f" % (nm, c))
            if "floor" in med and med["floor"] > 0:
                print("  ratio SonvexAudio / floor      %.1fx" % (med["SonvexAudio"] / med["floor"]))
            if not want:
                print("  idle engine: %.2f %% of a core" % (med["SonvexAudio"] * 10))
            if args.threads and "SonvexAudio" in results:
                print("  SonvexAudio's threads, last round:")
                print("\n".join(results["SonvexAudio"][-1]["threads"]))
        FRAMES = 48
        if args.scale:
            scale_table(lab, sink, build, work, args.rounds, args.seconds)
        sink.stdin.write("quit\n")
        sink.stdin.flush()
        sink.wait(5)
        if "receive" in parts and not args.send_only:
            receive_table(lab, build, work, args.rounds, args.seconds)
        if "pw-receive" in parts and not args.send_only:
            pw_receive_table(lab, build, work, args.rounds, args.seconds)
        if "footprint" in parts and not args.send_only:
            footprint_table(lab, build, work)
    finally:
        if sink is not None and sink.poll() is None:
            sink.kill()
            sink.wait()
        lab.close()
    return 0


def receive_table(lab, build, work, rounds, seconds):
    print("\nreceive: 64 unicast x 2 ch + 4 multicast x 8 ch from a second engine (68 000 packets/s expected)")
    runs = [receive_figure(lab, build, work, seconds) for _ in range(rounds)]
    per = [r["cpu"] / r["rate"] * 1e6 for r in runs if r["rate"] > 0]
    marginal = [(r["cpu"] - r["idle"]) / r["rate"] * 1e6 for r in runs if r["rate"] > 0]
    print("  whole process us per packet   %s" % (spread(per) if per else "-"))
    print("  above the idle engine         %s" % (spread(marginal) if marginal else "-"))
    print("  packets/s accepted            %s" % spread([r["rate"] for r in runs]))


def footprint_table(lab, build, work):
    print("\nfootprint of a running engine (no stream, no client)")
    print("  %-18s %10s %10s %18s" % ("channels in+out", "RSS MB", "locked MB", "endpoint files MB"))
    for ch in (2, 16, 64):
        rss, lck, files = footprint(lab, build, work, ch)
        print("  %-18s %10.1f %10.1f %18.1f" % ("%d+%d" % (ch, ch), rss, lck, files))


if __name__ == "__main__":
    sys.exit(main())
