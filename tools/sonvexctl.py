#!/usr/bin/env python3
"""sonvexctl: a small controller for SonvexRoute's UDP control protocol.

Requests go to UDP port 9995 of a device; every answer is the request echoed
with "result" ("succ" or "fail"), "reason" on failure, then the data keys.
Values travel as JSON strings of decimal text: this tool turns numbers you
type into such strings, so {"idStart":0} is sent as {"idStart":"0"}.

  sonvexctl.py -H 10.20.0.2 send '{"ops":"getCustomStr"}'
  sonvexctl.py -H 10.20.0.2 list getAllMcastTx          # all pages, joined
  sonvexctl.py -H 10.20.0.2 mcast-tx A-out 239.69.1.1 0 1
  sonvexctl.py -H 10.20.0.3 mcast-rx 10.20.0.2 239.69.1.1 2 0:0 1:1
  sonvexctl.py -H 10.20.0.3 ucast-rx dUvuZuze-0000abcd 0:0 1:1
  sonvexctl.py -H 10.20.0.2 level tx-gain-up 1           # numeric level command
  sonvexctl.py -b 10.20.0.9 discover                     # whoIsSonvex, print iAmSonvex

Exit status: 0 success, 1 the device answered "fail", 2 no answer in time or
a usage error. Standard library only.
"""

import argparse
import json
import socket
import struct
import sys
import time

CONTROL_PORT = 9995
DISCOVERY_GROUP = "239.0.0.188"
DISCOVERY_PORT = 9996
MAX_DATAGRAM = 1499  # the daemon takes requests up to this size
MAX_PAGES = 1000     # a list of 64 entries needs a handful; this only bounds a broken peer

# Numeric level commands: four characters and the channel index as text.
LEVEL_CODES = {
    "tx-mute": "1110", "tx-unmute": "2220", "tx-gain-up": "3330", "tx-gain-down": "4440",
    "rx-mute": "5550", "rx-unmute": "6660", "rx-gain-up": "7770", "rx-gain-down": "8880",
}


class NoAnswer(Exception):
    pass


def stringify(value):
    """Scalars become decimal text, as the protocol wants; containers recurse."""
    if isinstance(value, dict):
        return {k: stringify(v) for k, v in value.items()}
    if isinstance(value, list):
        return [stringify(v) for v in value]
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return str(value)
    return value


def encode(request):
    # Compact and ending in the closing brace: the daemon overwrites the last
    # byte with "," to build its answer, so nothing may follow the brace.
    text = json.dumps(stringify(request), separators=(",", ":"), ensure_ascii=False).encode()
    if len(text) > MAX_DATAGRAM:
        raise ValueError("request of %d bytes is longer than %d" % (len(text), MAX_DATAGRAM))
    return text


def decode(data):
    """An answer as a list of (key, value) pairs in their order (keys may repeat)."""
    def pairs(items):
        return items
    return json.loads(data.decode("utf-8", "replace"), object_pairs_hook=pairs)


def get(pairs, key, default=None):
    found = default
    for k, v in pairs:
        if k == key:
            found = v  # the last one: the driver's keys come after the daemon's
    return found


def first(pairs, key, default=None):
    for k, v in pairs:
        if k == key:
            return v
    return default


class Controller:
    def __init__(self, host, port=CONTROL_PORT, bind="", timeout=1.0, retries=1, verbose=False):
        self.addr = (host, port)
        self.timeout = timeout
        self.retries = retries
        self.verbose = verbose
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind, 0))

    def exchange(self, payload, match=None):
        """Sends bytes and waits for the answer from the device's port."""
        for attempt in range(self.retries + 1):
            if self.verbose:
                print(">> %s" % payload.decode(errors="replace"), file=sys.stderr)
            self.sock.sendto(payload, self.addr)
            deadline = time.monotonic() + self.timeout
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.sock.settimeout(left)
                try:
                    data, src = self.sock.recvfrom(65536)
                except socket.timeout:
                    break
                if src[1] != self.addr[1] or (self.addr[0] not in ("", "0.0.0.0") and src[0] != self.addr[0]):
                    continue  # a stray datagram from someone else
                if match is not None and not match(data):
                    continue
                if self.verbose:
                    print("<< %s" % data.decode(errors="replace"), file=sys.stderr)
                return data
        raise NoAnswer("no answer from %s:%d within %.1f s%s" % (
            self.addr[0], self.addr[1], self.timeout,
            " (%d tries)" % (self.retries + 1) if self.retries else ""))

    def request(self, request):
        ops = request.get("ops")
        payload = encode(request)

        def same_ops(data):
            try:
                return first(decode(data), "ops") == ops
            except ValueError:
                return False
        return decode(self.exchange(payload, same_ops))

    def list_all(self, ops, extra=None, count=None):
        """Every page of a getAll list: idStart = idNext until the count (or no progress)."""
        items, start, pages = [], 0, 0
        while pages < MAX_PAGES:
            req = {"ops": ops, "idStart": start}
            if extra:
                req.update(extra)
            ans = self.request(req)
            if get(ans, "result") != "succ":
                return ans, items
            arr = get(ans, "arr", [])
            items.extend(arr)
            nxt = int(get(ans, "idNext", start), 0)
            pages += 1
            if count is not None and nxt >= count:
                break
            if nxt <= start:  # an empty page at the end: idNext == idStart
                break
            start = nxt
        return ans, items

    def level(self, code, channel):
        text = ("%s%d" % (code, channel)).encode()
        echo = self.exchange(text, lambda d: d == text)
        return echo == text


def to_plain(value):
    """Pairs from decode() as ordinary dicts for printing."""
    if isinstance(value, list) and all(isinstance(p, tuple) and len(p) == 2 for p in value) and value:
        return {k: to_plain(v) for k, v in value}
    if isinstance(value, list):
        return [to_plain(v) for v in value]
    return value


def show(pairs, args):
    if args.raw:
        print(json.dumps(to_plain(pairs), separators=(",", ":"), ensure_ascii=False))
    else:
        print(json.dumps(to_plain(pairs), indent=2, ensure_ascii=False))


def finish(pairs, args):
    show(pairs, args)
    if get(pairs, "result") == "fail":
        print("sonvexctl: %s failed: %s" % (first(pairs, "ops"), get(pairs, "reason", "no reason given")),
              file=sys.stderr)
        return 1
    return 0


def parse_json_arg(text):
    try:
        value = json.loads(text)
    except ValueError as e:
        raise SystemExit("sonvexctl: not JSON: %s (%s)" % (text, e))
    if not isinstance(value, dict) or "ops" not in value:
        raise SystemExit('sonvexctl: a request is a JSON object with "ops", e.g. {"ops":"getCustomStr"}')
    return value


def sdp(src_ip, dst_ip, ch_num, sample_bytes, port=5004, ts_offset=0):
    return {"srcIp": src_ip, "dstIp": dst_ip, "dstPort": port, "chNum": ch_num,
            "sampleByteNum": sample_bytes, "rtpTsOffset": ts_offset}


def slot_pairs(texts):
    """'SRC:DST' texts: stream slot (or source channel) to capture channel."""
    out = []
    for t in texts:
        try:
            a, b = t.split(":")
            out.append((int(a, 0), int(b, 0)))
        except ValueError:
            raise SystemExit("sonvexctl: %r is not SRC:DST (e.g. 0:4)" % t)
    return out


def cmd_send(ctl, args):
    return finish(ctl.request(parse_json_arg(args.json)), args)


def cmd_list(ctl, args):
    ops = args.ops if args.ops.startswith("getAll") else "getAll" + args.ops[0].upper() + args.ops[1:]
    ans, items = ctl.list_all(ops, count=args.count)
    if get(ans, "result") != "succ":
        return finish(ans, args)
    shown = [to_plain(i) for i in items]
    if args.raw:
        print(json.dumps(shown, separators=(",", ":"), ensure_ascii=False))
    else:
        print(json.dumps({"ops": ops, "count": len(shown), "arr": shown}, indent=2, ensure_ascii=False))
    return 0


def cmd_mcast_tx(ctl, args):
    src = args.src_ip or ctl.addr[0]
    chans = [int(c, 0) for c in args.channels]
    req = {"ops": "setMcastTx", "sdp": sdp(src, args.dst_ip, len(chans), args.bytes, args.stream_port),
           "srcChIdArr": chans, "name": args.name}
    return finish(ctl.request(req), args)


def cmd_mcast_rx(ctl, args):
    rc = 0
    for slot, dst in slot_pairs(args.map):
        req = {"ops": "setMcastRx", "sdp": sdp(args.src_ip, args.dst_ip, args.ch_num, args.bytes, args.stream_port),
               "srcChId": slot, "dstChId": dst}
        rc = max(rc, finish(ctl.request(req), args))
    return rc


def cmd_ucast_rx(ctl, args):
    rc = 0
    for src, dst in slot_pairs(args.map):
        req = {"ops": "setUcastRx", "srcDevId": args.src_dev, "srcChId": src, "dstChId": dst}
        rc = max(rc, finish(ctl.request(req), args))
    return rc


def cmd_clear(ctl, args):
    rc = 0
    for ch in args.channels:
        rc = max(rc, finish(ctl.request({"ops": "clrRxCh", "dstChId": int(ch, 0)}), args))
    return rc


def cmd_stats(ctl, args):
    ops = {"ucast": "getUcastStats", "mcast": "getMcastStats"}[args.kind]
    return finish(ctl.request({"ops": ops, "sdpId": args.sdp_id}), args)


def cmd_level(ctl, args):
    code = LEVEL_CODES.get(args.what, args.what)
    if len(code) != 4 or not code.isdigit():
        raise SystemExit("sonvexctl: level command is one of %s or four digits" % ", ".join(LEVEL_CODES))
    ctl.level(code, args.channel)
    print("%s%d echoed" % (code, args.channel))
    return 0


def discovery_socket(bind, group, listen):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 15)
    if bind:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(bind))
    if listen:
        s.bind(("", DISCOVERY_PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(bind or "0.0.0.0"))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    else:
        s.bind((bind, 0))
    return s


def cmd_discover(_ctl, args):
    """whoIsSonvex to the group; every daemon that is asked answers to our port."""
    s = discovery_socket(args.bind, args.group, listen=False)
    s.sendto(encode({"ops": "whoIsSonvex", "devId": args.dev_id}), (args.group, DISCOVERY_PORT))
    deadline = time.monotonic() + args.seconds
    seen = 0
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, src = s.recvfrom(65536)
        except socket.timeout:
            break
        try:
            msg = decode(data)
        except ValueError:
            continue
        if first(msg, "ops") != "iAmSonvex":
            continue
        seen += 1
        m = to_plain(msg)
        if args.raw:
            print(json.dumps(m, separators=(",", ":"), ensure_ascii=False))
        else:
            print("%-15s %-20s %-20s %sx%s ch, %s Hz, %s B/sample, %s frames, delay %s us, canWork %s" % (
                m.get("ip", src[0]), m.get("devId", "?"), m.get("name", "?"), m.get("chNumTx", "?"),
                m.get("chNumRx", "?"), m.get("sampleRate", "?"), m.get("sampleByteNum", "?"),
                m.get("pFrameNum", "?"), m.get("delayUs", "?"), m.get("canWork", "?")))
    if seen == 0:
        print("sonvexctl: no iAmSonvex within %.1f s" % args.seconds, file=sys.stderr)
        return 2
    return 0


def cmd_listen(_ctl, args):
    s = discovery_socket(args.bind, args.group, listen=True)
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, src = s.recvfrom(65536)
        except socket.timeout:
            break
        print("%s %s" % (src[0], data.decode(errors="replace")))
        sys.stdout.flush()
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="sonvexctl.py", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-H", "--host", default="127.0.0.1", help="device address (default 127.0.0.1)")
    p.add_argument("-p", "--port", type=int, default=CONTROL_PORT, help="control port (default 9995)")
    p.add_argument("-b", "--bind", default="", help="own address to send from (and multicast interface)")
    p.add_argument("-t", "--timeout", type=float, default=1.0, help="seconds to wait for an answer")
    p.add_argument("-r", "--retries", type=int, default=1, help="resends when no answer came")
    p.add_argument("--raw", action="store_true", help="one compact JSON line instead of pretty output")
    p.add_argument("-v", "--verbose", action="store_true", help="show what is sent and received")
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("send", help="send one JSON request and print the answer")
    s.add_argument("json")
    s.set_defaults(fn=cmd_send)

    s = sub.add_parser("list", help="a getAll list, every page (getAllMcastRx, or McastRx)")
    s.add_argument("ops")
    s.add_argument("--count", type=int, help="the list's count, when known (saves the last request)")
    s.set_defaults(fn=cmd_list)

    s = sub.add_parser("mcast-tx", help="setMcastTx: send playback channels as a multicast stream")
    s.add_argument("name")
    s.add_argument("dst_ip", help="multicast group")
    s.add_argument("channels", nargs="+", help="playback channel per slot")
    s.add_argument("--src-ip", help="the device's own address (default: --host)")
    s.add_argument("--bytes", type=int, default=3, help="bytes per sample (3: L24)")
    s.add_argument("--stream-port", type=int, default=5004, help="RTP port (default 5004)")
    s.set_defaults(fn=cmd_mcast_tx)

    s = sub.add_parser("mcast-rx", help="setMcastRx: feed capture channels from a multicast stream")
    s.add_argument("src_ip")
    s.add_argument("dst_ip")
    s.add_argument("ch_num", type=int, help="channels in the stream")
    s.add_argument("map", nargs="+", help="SLOT:CAPTURE_CHANNEL pairs")
    s.add_argument("--bytes", type=int, default=3)
    s.add_argument("--stream-port", type=int, default=5004, help="RTP port (default 5004)")
    s.set_defaults(fn=cmd_mcast_rx)

    s = sub.add_parser("ucast-rx", help="setUcastRx: feed capture channels from another card by unicast")
    s.add_argument("src_dev", help="the source card's devId")
    s.add_argument("map", nargs="+", help="SOURCE_CHANNEL:CAPTURE_CHANNEL pairs")
    s.set_defaults(fn=cmd_ucast_rx)

    s = sub.add_parser("clear", help="clrRxCh: unmap capture channels")
    s.add_argument("channels", nargs="+")
    s.set_defaults(fn=cmd_clear)

    s = sub.add_parser("stats", help="receive statistics of a stream slot")
    s.add_argument("kind", choices=["mcast", "ucast"])
    s.add_argument("sdp_id", type=int)
    s.set_defaults(fn=cmd_stats)

    s = sub.add_parser("level", help="numeric level command: %s or 4 digits" % ", ".join(LEVEL_CODES))
    s.add_argument("what")
    s.add_argument("channel", type=int)
    s.set_defaults(fn=cmd_level)

    for name, fn, hlp in (("discover", cmd_discover, "whoIsSonvex; print the iAmSonvex answers"),
                          ("listen", cmd_listen, "print every message on the discovery group")):
        s = sub.add_parser(name, help=hlp)
        s.add_argument("--group", default=DISCOVERY_GROUP)
        s.add_argument("--seconds", type=float, default=2.0 if name == "discover" else 10.0)
        if name == "discover":
            s.add_argument("--dev-id", default="", help="ask one device only (default: all)")
        s.set_defaults(fn=fn)

    args = p.parse_args(argv)
    ctl = None if args.cmd in ("discover", "listen") else Controller(
        args.host, args.port, args.bind, args.timeout, args.retries, args.verbose)
    try:
        return args.fn(ctl, args)
    except NoAnswer as e:
        print("sonvexctl: %s" % e, file=sys.stderr)
        print("  (a request with an unknown ops or a missing key gets no answer at all)", file=sys.stderr)
        return 2
    except (OSError, ValueError) as e:
        print("sonvexctl: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
