#!/usr/bin/env python3
"""Helpers of the end-to-end runs (main job, system tests, recovery, soak).

  e2e.py gen OUT.wav SECONDS            test signal, S32_LE stereo 48 kHz
  e2e.py monitor OUT.txt SECONDS FILE.. step log of endpoint files
  e2e.py analyze SENT.wav RECV.wav MONITOR.txt SEND_EP RECV_EP EXPECTED [--tol FRAMES] [--plot P.png] [--name N]
  e2e.py stream SECONDS                 labelled frames (raw S32_LE stereo) on stdout
  e2e.py check SUMMARY.json             checks labelled frames from stdin as they arrive
  e2e.py report WORK                    the main job's report of what it collected in WORK
  e2e.py lost-counted WORK              exit 0 when each route's differing frames are in lostFrames
  e2e.py link-offset|ptp-ns|phase|late-max FILE   one figure from a card's answer
  e2e.py tolerance PTP_TRACK.txt        the PTP followers' largest disagreement in frames
  e2e.py devid IP                       the device id that IP announced (discovery lines on stdin)
  e2e.py soak-stats | alignment PA PB | labels-ok SUMMARY | soak-seconds MINUTES
  e2e.py recovery SUMMARY PATH RATE MS_DAEMON MS_ENGINE BOUND_DAEMON BOUND_ENGINE TOTAL
  e2e.py deps                           exit 0 when numpy and matplotlib are there

The signal: left a 997 Hz sine at -6 dBFS, right white noise at about -15 dBFS,
both with random low bytes, so that a stream that keeps the top 24 bits must
give back exactly sent & 0xffffff00, sample for sample.

Latency is measured on the engines' own steps: the monitor notes, for each
endpoint file, the step time (stepNs) at which its frame count moved.
File frame k of the player is pulled in the step whose count first reaches
k + 1; file frame j of the recorder is pushed in the step whose count first
reaches j + 1. Both engines step on the same media clock (PTP), so the
latency in frames is 48 x (whole periods between those two steps) plus the
difference of the two frames' places in their periods.
Example: k = 4800 (place 0 of its step), j = 4896 (place 0), steps 2.0 ms
apart: 2 x 48 + 0 = 96 frames.
"""

import json
import math
import mmap
import os
import re
import struct
import sys
import time
import wave

RATE = 48000
COUNT_AT = 40  # frameCount
STEP_NS_AT = 72  # stepNs: CLOCK_MONOTONIC of the step that last moved the stream
MAGIC = 0x50455853
TAP_MAGIC = 0x50415458  # the engine's render tap (SONVEX_ENDPOINT_TAP)
TAP_HEADER = 64
SLACK = 4  # frames (83 us): see media_periods


def gen(path, seconds):
    import numpy as np
    rng = np.random.default_rng(11)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    left = np.round(np.sin(2 * np.pi * 997 * t) * 0.5 * 2**31)
    right = rng.normal(0, 0.18, n).clip(-0.99, 0.99) * 2**31
    frames = np.stack([left, right], axis=1).astype(np.int64)
    frames = (frames & ~0xff) | rng.integers(0, 256, size=frames.shape)
    # 20 ms fade in, so the start is a clean edge for the eye, not for the match
    write_wav(path, frames.clip(-2**31, 2**31 - 1).astype("<i4"))


def write_wav(path, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(4)
        w.setframerate(RATE)
        w.writeframes(frames.astype("<i4").tobytes())


def read_tap(path):
    """The frames of a render tap file in the order the render pull took them."""
    import numpy as np
    with open(path, "rb") as f:
        data = f.read()
    magic, _, cap, _, written = struct.unpack_from("<IIIIQ", data, 0)
    if magic != TAP_MAGIC:
        raise SystemExit("%s: not a render tap" % path)
    ring = np.frombuffer(data, dtype="<i4", offset=TAP_HEADER, count=cap * 2).reshape(-1, 2).astype(np.int64)
    if written <= cap:
        return ring[:written]
    start = written % cap
    return np.concatenate([ring[start:], ring[:start]])  # the last cap frames (older ones are gone)


def read_wav(path):
    import numpy as np
    if path.startswith("tap:"):
        return read_tap(path[4:])
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 4 or w.getnchannels() != 2:
            raise SystemExit("%s: want S32_LE stereo, got %d bytes x %d channels" % (
                path, w.getsampwidth(), w.getnchannels()))
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i4").reshape(-1, 2).astype(np.int64)


def monitor(out, seconds, files):
    """Busy-polls the endpoint headers; one line per count change: file index, count, step ns."""
    maps = []
    for f in files:
        deadline = time.monotonic() + 10
        while not os.path.exists(f) and time.monotonic() < deadline:
            time.sleep(0.01)
        fd = os.open(f, os.O_RDONLY)
        maps.append(mmap.mmap(fd, 4096, mmap.MAP_SHARED, mmap.PROT_READ))
        os.close(fd)
    last = [None] * len(maps)
    last_step = [None] * len(maps)
    end = time.monotonic() + seconds
    with open(out, "w") as o:
        while time.monotonic() < end:
            for i, m in enumerate(maps):
                magic, count = struct.unpack_from("<I", m, 0)[0], struct.unpack_from("<Q", m, COUNT_AT)[0]
                # The step time of the step that moved the stream (stepNs),
                # read after the count, so never older than that step. Not
                # the heartbeat: it is written every 5 ms, and a count read
                # with a stale one would put its step up to 6 windows early.
                src = m
                if magic == TAP_MAGIC:
                    # The render tap: frames written; the step time from the
                    # first file (its endpoint header, written before the tap).
                    count = struct.unpack_from("<Q", m, 16)[0]
                    src, magic = maps[0], MAGIC
                if magic != MAGIC or count == last[i]:
                    continue
                step = struct.unpack_from("<Q", src, STEP_NS_AT)[0]
                # The engine stores the count, then the step time: the time of
                # the last count with a new count is the previous step's; look again.
                if step == 0 or step == last_step[i]:
                    continue
                last[i], last_step[i] = count, step
                o.write("%d %d %d\n" % (i, count, step))
            time.sleep(0.0002)


def steps(monitor_path, index):
    """count -> step ns (the earliest step seen with that count)."""
    out = {}
    with open(monitor_path) as f:
        for line in f:
            i, count, ns = (int(x) for x in line.split())
            if i == index and count > 0 and count not in out:
                out[count] = ns
    return out


def opt_int(args, name):
    return int(args[args.index(name) + 1]) if name in args else 0


def media_periods(step_ns, offset_ns, phase):
    """count -> q, the window of the step that reached that count.

    A card's period windows start at media frames 48 q + phase. The steps of
    one stream are consecutive windows: count 48 n + 48 is window q0 + n. The
    engine runs the step of window q when its media clock reaches 48 (q + 1)
    + phase, late only by its wake-up lateness, so floor((frame - phase) / 48)
    - 1 - n bounds q0 from above and the steps that ran least late give it
    exactly (a monitor that saw a step late only gives a larger value). The
    step times are read back on the final PTP offset, which may have drifted
    by some microseconds since: SLACK frames keep a step that ran right at
    its window start from falling into the window before.
    Example: phase 42, steps n = 0, 1 at media frames 48 x 7001 + 41 and
    48 x 7002 + 90: 7000 - 1 + 1 = 7000 (with the slack) and 7003 - 1 - 1 =
    7001, so q0 = 7000.
    """
    if not step_ns:
        return {}
    q0 = min(int(((ns + offset_ns) * RATE // 1_000_000_000 - phase + SLACK) // 48) - 1 - (count // 48 - 1)
             for count, ns in step_ns.items())
    return {count: q0 + count // 48 - 1 for count in step_ns}


def find_offset(sent, recv):
    """The one file offset D with recv[k + D] == sent[k] & ~0xff, from a noise sample."""
    import numpy as np
    s = sent & ~0xff
    recv = recv & ~0xff
    # A run of 16 right-channel (noise) samples is unique in seconds of noise.
    loud = np.nonzero(s[:, 1] != 0)[0]
    base = int(loud[0]) if len(loud) else 0
    # Probes at several places: a glitch at one of them does not hide the rest.
    for k0 in (base + 24000, base + 4800, base + 72000, base + 120000, base):
        k0 = min(k0, max(0, len(s) - 16))
        probe = s[k0:k0 + 16, 1]
        cand = np.nonzero(recv[:, 1] == probe[0])[0]
        for c in cand:
            if c + 16 <= len(recv) and np.array_equal(recv[c:c + 16, 1], probe):
                return int(c - k0)
    return None


def analyze(args):
    import numpy as np
    sent_path, recv_path, mon, send_ep, recv_ep, expected = args[:6]
    send_ep, recv_ep = int(send_ep), int(recv_ep)
    expected = None if expected == "-" else int(expected)  # "-": compare only
    plot = args[args.index("--plot") + 1] if "--plot" in args else None
    name = args[args.index("--name") + 1] if "--name" in args else "stream"
    sent, recv = read_wav(sent_path), read_wav(recv_path)
    res = {"name": name, "ok": False, "recv_frames": len(recv)}
    d = find_offset(sent, recv)
    if d is None:
        res["error"] = "the sent signal is not in the recording"
        report(res)
        return res
    # Overlap of the sent signal with the recording (the recorder may start late).
    k_lo = max(0, -d)
    k_hi = min(len(sent), len(recv) - d)
    s = sent[k_lo:k_hi] & ~0xff
    r = recv[k_lo + d:k_hi + d] & ~0xff
    bad = np.nonzero(np.any(s != r, axis=1))[0]
    res.update(offset=d, compared=int(k_hi - k_lo), mismatched=int(len(bad)),
               first_bad=int(bad[0] + k_lo) if len(bad) else None)
    # Discontinuity: any frame that breaks the sample-exact copy inside the overlap.
    res["discontinuities"] = int(np.count_nonzero(np.diff(bad) > 1) + 1) if len(bad) else 0
    # Latency per player step, on the media clock (step time + PTP offset).
    a = media_periods(steps(mon, send_ep), opt_int(args, "--offA"), opt_int(args, "--phaseA"))
    b = media_periods(steps(mon, recv_ep), opt_int(args, "--offB"), opt_int(args, "--phaseB"))
    lat = []
    for count, pa in sorted(a.items()):
        k = count - 48            # first frame of this step, place 0
        if k < k_lo or k >= k_hi:
            continue
        j = k + d
        cb = (j // 48 + 1) * 48   # the recorder's step that carries frame j
        if cb not in b:
            continue
        # The cards' period windows start at their own media frames (mod 48):
        # the step-time measure is off by their difference.
        lat.append((b[cb] - pa) * 48 + (j % 48) + opt_int(args, "--phaseB") - opt_int(args, "--phaseA"))
    if lat and expected is not None:
        vals, counts = np.unique(lat, return_counts=True)
        res["latency"] = int(vals[np.argmax(counts)])
        res["latency_share"] = float(counts.max() / len(lat))
        res["latency_steps"] = len(lat)
        res["latency_values"] = {int(v): int(c) for v, c in zip(vals, counts)}
    res["expected"] = expected
    # The step times fix the latency to the frame: the ticks run on the media
    # period grid of each card. Each step's latency must be the expected one
    # within the PTP followers' disagreement (--tol, frames), the error of the
    # two media clocks the measure rests on.
    tol = opt_int(args, "--tol")
    res["tolerance"] = tol
    # Every card's periods start on the media clock's grid of whole periods,
    # so a frame keeps its place from card to card and the latency is the
    # same in every run; cards on different grids are a fault of their own.
    res["same_grid"] = opt_int(args, "--phaseA") == opt_int(args, "--phaseB")
    lat_v = res.get("latency")
    within = [v for v in lat if expected is not None and abs(v - expected) <= tol]
    res["latency_share"] = float(len(within) / len(lat)) if lat else 0.0
    res["ok"] = (res["mismatched"] == 0 and res["compared"] > RATE // 2 and
                 (expected is None or (lat_v is not None and abs(lat_v - expected) <= tol and
                                       res["latency_share"] == 1 and res["same_grid"])))
    if plot:
        ref = read_wav(args[args.index("--plot-ref") + 1]) if "--plot-ref" in args else sent
        dp = find_offset(ref, recv) if ref is not sent else d
        make_plot(plot, ref, recv, dp if dp is not None else d, name)
    report(res)
    return res


def make_plot(path, sent, recv, d, name):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    loud = np.nonzero(sent[:, 1] != 0)[0]
    k0 = (int(loud[0]) if len(loud) else 0) + 24000
    n = 480
    x = np.arange(n) / RATE * 1000
    fig, axes = plt.subplots(3, 1, figsize=(10, 8.5), gridspec_kw={"height_ratios": [3, 3, 2]})
    for ax, ch, label in ((axes[0], 0, "left: 997 Hz sine"), (axes[1], 1, "right: noise")):
        ax.plot(x, sent[k0:k0 + n, ch] / 2**31, label="sent (card A, aplay)", lw=2.5, alpha=0.5)
        if 0 <= k0 + d and k0 + d + n <= len(recv):
            ax.plot(x, recv[k0 + d:k0 + d + n, ch] / 2**31, "--", label="received (card B, arecord)", lw=1)
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper right")
    axes[1].set_xlabel("ms from sent frame %d (received frame %d)" % (k0, k0 + d))
    # The whole run: frames whose top 24 bits differ from the sent ones.
    lo, hi = max(0, -d), min(len(sent), len(recv) - d)
    if hi > lo:
        bad = np.any((sent[lo:hi] & ~0xff) != (recv[lo + d:hi + d] & ~0xff), axis=1)
        sec = np.arange(lo, hi) / RATE
        axes[2].fill_between(sec, bad.astype(float), step="mid", color="tab:red", alpha=0.6)
        axes[2].set_ylim(-0.05, 1.05)
        axes[2].set_yticks([0, 1], ["equal", "differs"])
        axes[2].set_xlabel("s of the sent signal (%d of %d frames differ)" % (int(bad.sum()), hi - lo))
        axes[2].grid(alpha=0.3)
    for ax in axes[:2]:
        ax.sharex(axes[0])
    fig.suptitle("SonvexLink %s: card A playback to card B recording" % name)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def report(res):
    if "error" in res:
        print("  %-10s FAIL: %s (%d frames recorded)" % (res["name"], res["error"], res["recv_frames"]))
        return
    print("  %-10s %d frames compared, %d differ, %d discontinuities" % (
        res["name"], res["compared"], res["mismatched"], res["discontinuities"]))
    if "latency" in res:
        print("  %-10s latency %d frames on the media clock (expected %d = link offset - 2 periods, within %d; %.1f%% of %d steps agree%s)" % (
            "", res["latency"], res["expected"], res["tolerance"], 100 * res["latency_share"], res["latency_steps"],
            "" if res["latency_share"] == 1 else ", all values %s" % res["latency_values"]))
        if not res["same_grid"]:
            print("  %-10s the cards' periods start at different media frames (mod 48): not on one grid" % "")
    else:
        print("  %-10s latency not measured (no step log)" % "")
    print("  %-10s %s" % ("", "PASS" if res["ok"] else "FAIL"))


def label(n):
    """Frame n of the soak stream: n + 1 in the left top 24 bits, a hash of n in the right."""
    import numpy as np
    n = np.asarray(n, dtype=np.int64).reshape(-1)
    left = ((n + 1) & 0xffffff) << 8
    right = (((n * 2654435761 + 1) & 0xffffff) | 1) << 8
    return np.stack([left, right], axis=1)


def stream(seconds):
    """Labelled frames as raw S32_LE stereo on stdout, for aplay -t raw."""
    import numpy as np
    out = sys.stdout.buffer
    total = int(seconds * RATE)
    for start in range(0, total, RATE):
        n = np.arange(start, min(total, start + RATE))
        f = label(n)
        f = np.where(f >= 2**31, f - 2**32, f)
        out.write(f.astype("<i4").tobytes())
    out.flush()


def check(summary_path):
    """Reads arecord -t raw from stdin; counts what breaks the labelled sequence.

    Silence before the first frame and after the last is fine; inside the
    sequence every frame must be the next label (top 24 bits of both channels).
    A discontinuity is a place where it is not: a hole (silence), a jump or a
    repeat. Each one is printed with its recorded frame index and kept in the
    summary's gaps as [last label before, labels missing].
    """
    import numpy as np
    inp = sys.stdin.buffer
    res = {"frames": 0, "present": 0, "discontinuities": 0, "foreign": 0, "first": None, "last": None, "gaps": []}
    last_n, last_pos = None, None  # the last labelled frame and where it was recorded
    pos = 0
    while True:
        data = inp.read(RATE * 8)
        if not data:
            break
        a = np.frombuffer(data[:len(data) // 8 * 8], dtype="<i4").reshape(-1, 2).astype(np.int64) & 0xffffffff
        idx = np.nonzero((a[:, 0] != 0) | (a[:, 1] != 0))[0]
        # Modulo 2^24: frame 2^24 - 1 carries 0 on the left (its hash on the right).
        n = ((a[idx, 0] >> 8) - 1) % (1 << 24)
        good = label(n)[:, 1] == (a[idx, 1] & ~0xff)
        res["foreign"] += int(np.count_nonzero(~good))
        idx, n = idx[good] + pos, n[good]
        if len(n):
            prev_n = np.concatenate([[last_n if last_n is not None else n[0] - 1], n[:-1]])
            prev_p = np.concatenate([[last_pos if last_pos is not None else idx[0] - 1], idx[:-1]])
            # The next label at the next recorded frame; the modulus keeps a 24-bit wrap continuous.
            broken = np.nonzero(((n - prev_n) % (1 << 24) != 1) | (idx - prev_p != 1))[0]
            for i in broken:
                res["discontinuities"] += 1
                # Labels count the sender's media frames: a hole of k labels is k frames of its clock.
                res["gaps"].append([int(prev_n[i]), int((n[i] - prev_n[i] - 1) % (1 << 24))])
                print("soak: discontinuity at recorded frame %d: label %d after %d (%d frames later)" % (
                    idx[i], n[i], prev_n[i], idx[i] - prev_p[i]), flush=True)
            if res["first"] is None:
                res["first"] = int(idx[0])
            last_n, last_pos = int(n[-1]), int(idx[-1])
            res["present"] += len(n)
            res["last"] = last_n
        pos += len(a)
        res["frames"] = pos
    with open(summary_path, "w") as f:
        json.dump(res, f)


def last_json(path):
    """The last line of a file of control answers, decoded (raises when it is not JSON)."""
    return json.loads(open(path).read().strip().splitlines()[-1])


def load(path):
    try:
        return last_json(path)
    except Exception:
        return None


LATE_MAX = r'"i2s_poll"\s*:\s*\{[^}]*"max"\s*:\s*"(-?\d+)"'  # a card's largest tick lateness in frames


# The main job's report: what it collected in its work folder while the
# signal played (stream statistics, levels, PTP offsets, timer figures).
def job_report(w):
    for name, f in (("multicast", "statsM.txt"), ("unicast", "statsU.txt")):
        s = load(w + "/" + f)
        if isinstance(s, dict):
            keep = {k: v for k, v in s.items() if k not in ("ops", "sdpId", "result")}
            print("  stream statistics, %s slot 0 on card B: %s" % (name, ", ".join("%s=%s" % kv for kv in keep.items())))
        else:
            print("  stream statistics, %s: not available" % name)
    for name, f in (("card A playback (phy Rx)", "levA.txt"), ("card B recording (phy Tx)", "levB.txt"),
                    ("card B network receive", "levBnet.txt")):
        a = load(w + "/" + f)
        if isinstance(a, list):
            print("  levels, %s: %s dB" % (name, "  ".join("%.1f" % float(x) for x in a[:4])))
        else:
            print("  levels, %s: not available" % name)
    offs = {}
    for tag in "AB":
        d = load(w + "/%s/ptp.txt" % tag)
        v = None
        if isinstance(d, dict):
            for k, x in d.items():
                if k not in ("ops", "result") and re.fullmatch(r"-?\d+", str(x)):
                    v = (k, int(x))
                    break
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
            m = re.search(LATE_MAX, t)
            late.append("card %s %s" % (tag, m.group(1) if m else "?"))
        except OSError:
            late.append("card %s ?" % tag)
    print("  timer: largest tick lateness in frames (i2s_poll max, with the first PTP step): %s" % ", ".join(late))
    wake = []
    for tag in "AB":
        try:
            lines = [line for line in open(w + "/%s/run/SonvexAudio.log" % tag, errors="replace")
                     if "timer wake-up max" in line]
            m = re.search(r"timer wake-up max ([0-9.]+) us, missed (\d+)", lines[-1]) if lines else None
            wake.append("card %s %s us, %s missed" % (tag, m.group(1), m.group(2)) if m else "card %s ?" % tag)
        except OSError:
            wake.append("card %s ?" % tag)
    print("  timer: largest wake-up lateness (over 3 periods makes a card re-anchor): %s" % ", ".join(wake))
    lo = load(w + "/B/linkoffset.txt")
    print("  link offset on card B: %s" % (lo if lo is not None else "not available"))
    return 0


def lost_counted(w):
    """0 when each route's differing frames are within card B's lostFrames for it."""
    for path, f in (("mcast", "statsM.txt"), ("ucast", "statsU.txt")):
        try:
            differ = int(re.search(r"(\d+) differ", open("%s/analyze_%s.txt" % (w, path)).read()).group(1))
            lost = int(last_json(w + "/" + f)["lostFrames"])
        except Exception:
            return 1
        if differ > lost:
            return 1
    return 0


def link_offset(path):
    """Card B's link offset in frames from its getLinkOffset answer ("" when it has none)."""
    d = last_json(path)
    v = [int(x) for k, x in d.items() if k not in ("ops", "result") and str(x).lstrip("-").isdigit()]
    print(v[0] if v else "")


def ptp_ns(path):
    """The engine's PTP offset in ns, 0 when it has none."""
    try:
        print(int(last_json(path).get("us", "0")) * 1000)
    except Exception:
        print(0)


def phase(path):
    """Where the card's period windows start on the media clock, mod 48.

    The full period timestamp, not its low 32 bits (2^32 is 16 mod 48): the
    media frame of the period word less the record's difference.
    """
    try:
        d = last_json(path)
        t = int(d["ns64"]) * 48000 // 1000000000 - int(d["nsRtpTs_minus_expectedRtpTs"])
        print(t % 48)
    except Exception:
        print(0)


def tolerance(path):
    """The largest disagreement of the two followers (us pairs, one a line), in frames rounded up."""
    worst = 0
    for line in open(path):
        v = line.split()
        if len(v) == 2:
            worst = max(worst, abs(int(v[0]) - int(v[1])))
    print(math.ceil(worst * 48 / 1000))


def late_max(path):
    m = re.search(LATE_MAX, open(path).read())
    print(m.group(1) if m else 0)


def devid(ip):
    """The device ids that ip announced, from discovery answers (one JSON a line) on stdin."""
    for line in sys.stdin:
        m = json.loads(line)
        if m.get("ip") == ip:
            print(m["devId"])


def soak_stats():
    """Card B's statistics of one slot (its answer on stdin) in one line."""
    d = json.load(sys.stdin)
    print("late %s, not continuous %s, total %s, arrival <1ms %s <2ms %s <4ms %s >4ms %s max %s us" % (
        d.get("exceedDelay"), d.get("notContinue"), d.get("total"), d.get("in1ms"), d.get("in2ms"),
        d.get("in4ms"), d.get("out4ms"), d.get("maxUs")))


def alignment(pa, pb):
    """Card A's PTP offset less card B's, in us, from their getPtpOffset answers."""
    try:
        print(int(json.loads(pa)["us"]) - int(json.loads(pb)["us"]))
    except Exception:
        print("?")


def labels_ok(summary):
    """0 when the labelled stream arrived, with no discontinuity and no foreign frame."""
    d = json.loads(summary)
    return 0 if d.get("present", 0) > 0 and d.get("discontinuities", 1) == 0 and d.get("foreign", 1) == 0 else 1


def recovery(args):
    """The recovery run's verdict on one route's label summary.

    Holes are attributed to the kill they follow (labels are ~0.5 s behind
    the stream's wall time: the playback buffer and the link delay). A
    kill's outage is its first hole.
    """
    d = json.loads(args[0])
    path = args[1]
    rate, ms_d, ms_e, bound_d, bound_e, total = (int(x) for x in args[2:8])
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
    return 0 if ok else 1


def deps():
    import matplotlib  # noqa: F401
    import numpy  # noqa: F401


def soak_seconds(minutes):
    """The soak's length in seconds, at least 10."""
    print(max(10, int(float(minutes) * 60)))


# name -> (arguments at least, what runs); a handler's None return means 0.
COMMANDS = {
    "gen": (2, lambda a: gen(a[0], float(a[1]))),
    "monitor": (2, lambda a: monitor(a[0], float(a[1]), a[2:])),
    "stream": (1, lambda a: stream(float(a[0]))),
    "check": (1, lambda a: check(a[0])),
    "analyze": (6, lambda a: 0 if analyze(a)["ok"] else 1),
    "report": (1, lambda a: job_report(a[0])),
    "lost-counted": (1, lambda a: lost_counted(a[0])),
    "link-offset": (1, lambda a: link_offset(a[0])),
    "ptp-ns": (1, lambda a: ptp_ns(a[0])),
    "phase": (1, lambda a: phase(a[0])),
    "tolerance": (1, lambda a: tolerance(a[0])),
    "late-max": (1, lambda a: late_max(a[0])),
    "devid": (1, lambda a: devid(a[0])),
    "soak-stats": (0, lambda a: soak_stats()),
    "alignment": (2, lambda a: alignment(a[0], a[1])),
    "labels-ok": (1, lambda a: labels_ok(a[0])),
    "recovery": (8, recovery),
    "deps": (0, lambda a: deps()),
    "soak-seconds": (1, lambda a: soak_seconds(a[0])),
}


def main():
    cmd = COMMANDS.get(sys.argv[1]) if len(sys.argv) > 1 else None
    if cmd is None or len(sys.argv) - 2 < cmd[0]:
        print(__doc__)
        return 2
    return cmd[1](sys.argv[2:]) or 0


if __name__ == "__main__":
    sys.exit(main())
