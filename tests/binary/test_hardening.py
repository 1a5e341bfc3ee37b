#!/usr/bin/env python3
"""The hardening of the Windows build at work, under Wine: hardening_probe,
built with this build's flags, overruns a 16-byte stack buffer with stores
(which the stack protector's canary must stop) and with memcpy (which
_FORTIFY_SOURCE's check must stop), and fills it exactly (which must pass).

Both stops are libssp's __builtin_trap, an illegal instruction, which the
probe reports as "stopped c000001d". Without the flags (measured under Wine
8.0) the overruns print "intact" or end in a page fault (c0000005).

usage: test_hardening.py WINE_RUN PROBE [unittest options]"""
import subprocess
import sys
import unittest
from typing import NamedTuple

WINE_RUN = PROBE = None
TRAPPED = "stopped c000001d"
# A Wine start in a fresh prefix copy takes about a second; a hang must
# still end the test.
RUN_TIMEOUT_SECONDS = 120


class Row(NamedTuple):
    label: str
    mode: str
    count: int
    stopped: bool


# GCC 12 puts the canary 8 bytes above the 16-byte buffer and the return
# address 8 above that: 32 bytes overwrite the canary and leave the return
# address, so the trap unwinds through an intact stack.
ROWS = [
    Row(label="stores that fill the buffer", mode="stack", count=16, stopped=False),
    Row(label="stores over the canary", mode="stack", count=32, stopped=True),
    Row(label="memcpy that fills the buffer", mode="copy", count=16, stopped=False),
    Row(label="memcpy one byte past the buffer", mode="copy", count=17, stopped=True),
]


class Hardening(unittest.TestCase):
    def test_overruns_are_stopped(self):
        for row in ROWS:
            with self.subTest(row.label):
                result = subprocess.run([WINE_RUN, PROBE, row.mode, str(row.count)], capture_output=True,
                                        text=True, errors="replace", timeout=RUN_TIMEOUT_SECONDS)
                if row.stopped:
                    self.assertIn(TRAPPED, result.stdout, f"not libssp's trap (exit code {result.returncode})")
                else:
                    self.assertEqual((result.returncode, result.stdout), (0, "intact x\n"))


if __name__ == "__main__":
    WINE_RUN, PROBE = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
