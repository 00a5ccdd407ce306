#!/usr/bin/env python3
"""The system test's latency measure: which period window each step carried."""
import os
import struct
import sys
import tempfile
import unittest

E2E = os.environ["SONVEX_E2E"]
sys.path.insert(0, os.path.dirname(E2E))
import e2e  # noqa: E402

NS_PER_FRAME = 1_000_000_000 / e2e.RATE


def steps(phase, q0, lateness_frames):
    """count -> step time (ns) of consecutive windows from q0, each step that
    many frames after its window's end on the media clock (offset 0)."""
    out = {}
    for n, late in enumerate(lateness_frames):
        frame = 48 * (q0 + n + 1) + phase + late
        out[48 * n + 48] = int(frame * NS_PER_FRAME) + 1
    return out


class MediaPeriods(unittest.TestCase):
    def test_windows(self):
        cases = [
            ("on time", [0] * 20),
            ("ordinary lateness", [1, 3, 0, 7, 2] * 4),
            # The final PTP offset a few microseconds off: a step right at its
            # window start reads back just before it.
            ("step times drifted 2 frames early", [-2] + [1] * 19),
            # The monitor saw every step a period late but one.
            ("monitor late but for one step", [50] * 10 + [0] + [52] * 9),
            ("a tick caught up late", [0] * 5 + [140, 92, 44] + [0] * 12),
        ]
        for name, late in cases:
            with self.subTest(name):
                got = e2e.media_periods(steps(11, 7000, late), 0, 11)
                self.assertEqual(got, {48 * n + 48: 7000 + n for n in range(len(late))})

    def test_offset_moves_the_windows(self):
        s = steps(0, 5000, [0] * 4)
        got = e2e.media_periods({c: ns - 48 * 10 * 20834 for c, ns in s.items()}, 48 * 10 * 20834, 0)
        self.assertEqual(got[48], 5000)


class Monitor(unittest.TestCase):
    """What the monitor writes for an endpoint file: the time of the step
    that moved the count (stepNs), whatever the 5 ms heartbeat says."""

    def header(self, path, count, heartbeat_ns, step_ns):
        page = bytearray(4096)
        struct.pack_into("<I", page, 0, e2e.MAGIC)
        struct.pack_into("<Q", page, 32, heartbeat_ns)  # heartbeatNs
        struct.pack_into("<Q", page, 40, count)  # frameCount
        struct.pack_into("<Q", page, 72, step_ns)  # stepNs
        with open(path, "wb") as f:
            f.write(page)

    def lines(self, *headers):
        with tempfile.TemporaryDirectory() as d:
            files = []
            for n, h in enumerate(headers):
                files.append(os.path.join(d, "ep%d" % n))
                self.header(files[-1], *h)
            out = os.path.join(d, "steps.txt")
            e2e.monitor(out, 0.05, files)
            with open(out) as f:
                return [tuple(int(x) for x in line.split()) for line in f]

    def test_step_time_not_heartbeat(self):
        cases = [
            # count, heartbeat, step time: the heartbeat of 5 steps before
            ("heartbeat 5 steps old", (48 * 7, 1_000_000, 6_000_100), [(0, 336, 6_000_100)]),
            ("heartbeat of this step", (96, 2_000_000, 2_000_000), [(0, 96, 2_000_000)]),
            # Not yet any step: nothing to note.
            ("no step yet", (0, 0, 0), []),
        ]
        for name, h, want in cases:
            with self.subTest(name):
                self.assertEqual(self.lines(h), want)


if __name__ == "__main__":
    unittest.main()
