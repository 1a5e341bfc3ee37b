"""Cleanup against a running download: the lock file excludes it across
processes, and nothing is removed while another process holds the lock."""

import os
import unittest


from cli import harness
from cli.harness import ProgramTestCase

EVENT = "Local\\QuellmarkDownloadCancel-1234abcd"
CACHE_FILES = ["segment-0.part", "segment-1.part", "segment-2.part", "segment-3.part", "segments.validator.txt",
               "payload.7z", "payload.bin", "payload.part", "validator.txt", "status.txt", "status.tmp",
               "cancel.flag", "download.lock"]


class CleanupLockTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_kept_security()
        self.cache_dir, self.cache_linux = harness.cache_paths(self.machine)
        # A download run prepares the cache directory with its own access
        # rules; the installer's event, signalled at once, stops it before any
        # connection.
        self.create_event(EVENT)
        harness.set_event(self.machine, EVENT)
        result = self.run_program("--cache-dir", self.cache_dir, "--status", self.cache_dir + "\\status.txt",
                                  "--cancel-event", EVENT)
        self.assertEqual(result.code, 2, result.stdout)
        self.assertTrue(os.path.isdir(self.cache_linux))
        for name in CACHE_FILES:
            with open(os.path.join(self.cache_linux, name), "wb") as planted:
                planted.write(b"left by a download")

    def hold(self, name):
        holder = self.start_tool("hold", self.cache_dir + "\\" + name)
        self.assertFirstLine(holder, b"held")
        return holder

    def test_a_held_lock_keeps_every_file(self):
        holder = self.hold("download.lock")
        result = self.run_program("--cleanup", self.cache_dir)
        self.assertOutcome(result, 5, ["--cleanup", self.cache_dir])
        self.assertEqual(sorted(os.listdir(self.cache_linux)), sorted(CACHE_FILES))

        # Once the other process lets go, cleanup finishes the job.
        holder.stdin.close()
        holder.wait()
        result = self.run_program("--cleanup", self.cache_dir)
        self.assertOutcome(result, 0, ["--cleanup", self.cache_dir])
        self.assertFalse(os.path.exists(self.cache_linux))
        self.assertTrue(os.path.isdir(os.path.dirname(self.cache_linux)))  # the parents stay

    def test_a_second_download_is_refused_while_the_lock_is_held(self):
        self.hold("download.lock")
        with open(os.path.join(self.cache_linux, "status.txt"), "wb") as status:
            status.write(b"ZTR_PROGRESS|downloading|1|2|3|1|0\n")
        args = ["--cache-dir", self.cache_dir, "--status", self.cache_dir + "\\status.txt", "--cancel-event", EVENT]
        result = self.run_program(*args)
        self.assertOutcome(result, 5, args)
        with open(os.path.join(self.cache_linux, "status.txt"), "rb") as status:
            self.assertEqual(status.read(), b"ZTR_PROGRESS|downloading|1|2|3|1|0\n")


if __name__ == "__main__":
    harness.main()
