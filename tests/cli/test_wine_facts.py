"""What Wine 8.0 does to processes, where it decides what the process-level
tests may expect (Windows build only)."""

import os
import signal
import time
import unittest


from cli import harness
from cli.harness import ProgramTestCase


def unix_pid_of(marker, exclude):
    """The process whose command line holds marker (Wine shows a Windows
    process's command line there), other than those in exclude."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in exclude:
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
            except OSError:
                continue
            if marker.encode() in words and b"hold" in words:
                return int(entry)
        time.sleep(0.05)
    return None


class KilledChildTest(ProgramTestCase):
    def test_a_windows_parent_sees_exit_code_0_for_a_child_killed_with_sigkill(self):
        if not harness.under_wine():
            self.skipTest("Wine's answer to a Windows parent (Windows build only)")
        marker = f"C:\\qm-killed-child-{os.getpid()}.lock"
        self.addCleanup(lambda: os.path.exists(self.held(marker)) and os.remove(self.held(marker)))
        tool = "Z:" + os.path.abspath(harness.options.machine_tool).replace("/", "\\")
        # The child shares the parent's standard handles: it holds the file
        # until the test closes their input.
        parent = self.start_tool("run", f'"{tool}" hold {marker}')
        self.assertFirstLine(parent, b"held")
        child = unix_pid_of(marker, exclude={os.getpid(), parent.pid})
        self.assertIsNotNone(child, "the child's process was not found")
        os.kill(child, signal.SIGKILL)
        self.assertEqual(parent.stdout.readline().strip(), b"exit 0")

    def held(self, windows_path):
        return os.path.join(self.machine.drive_c, windows_path[3:])


if __name__ == "__main__":
    harness.main()
