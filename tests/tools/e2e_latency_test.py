#!/usr/bin/env python3
"""The system test's latency measure: which period window each step carried."""
import os
import sys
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


if __name__ == "__main__":
    unittest.main()
