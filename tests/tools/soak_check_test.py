#!/usr/bin/env python3
"""The soak's checker of labelled frames: what it calls a discontinuity."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

E2E = os.environ["SONVEX_E2E"]
sys.path.insert(0, os.path.dirname(E2E))
import e2e  # noqa: E402


def raw(labels, silence_at=None, silence=0):
    f = e2e.label(np.asarray(labels))
    if silence_at is not None:
        f = np.concatenate([f[:silence_at], np.zeros((silence, 2), dtype=np.int64), f[silence_at:]])
    f = np.where(f >= 2**31, f - 2**32, f)
    return f.astype("<i4").tobytes()


def check(data):
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run([sys.executable, E2E, "check", d + "/sum.json"], input=data,
                             capture_output=True, check=True)
        with open(d + "/sum.json") as f:
            return json.load(f), out.stdout.decode()


class SoakCheck(unittest.TestCase):
    def test_cases(self):
        wrap = 1 << 24
        cases = [
            # (what, frames, silence at, silence length, discontinuities)
            ("continuous", np.arange(1000, 3000), None, 0, 0),
            ("24-bit label wrap: frame 2^24 - 1 carries 0 on the left", np.arange(wrap - 500, wrap + 500), None, 0, 0),
            ("a hole inside", np.arange(1000, 3000), 700, 48, 1),
            ("silence before the first frame", np.arange(1000, 3000), 0, 480, 0),
            ("a jump", np.concatenate([np.arange(0, 100), np.arange(148, 300)]), None, 0, 1),
            ("a repeat", np.concatenate([np.arange(0, 100), np.arange(52, 300)]), None, 0, 1),
        ]
        for what, frames, at, n, want in cases:
            with self.subTest(what):
                res, _ = check(raw(frames, at, n))
                self.assertEqual(res["discontinuities"], want)
                self.assertEqual(res["foreign"], 0)
                self.assertEqual(res["present"], len(frames))

    def test_foreign_frame(self):
        f = e2e.label(np.arange(0, 200))
        f[100, 1] ^= 0x100  # the right channel's hash does not fit the left label
        f = np.where(f >= 2**31, f - 2**32, f).astype("<i4").tobytes()
        res, _ = check(f)
        self.assertEqual(res["foreign"], 1)
        self.assertGreaterEqual(res["discontinuities"], 1)


if __name__ == "__main__":
    unittest.main()
