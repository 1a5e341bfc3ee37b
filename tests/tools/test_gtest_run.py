"""tests/support/gtest_run.py, which runs a test binary under Wine as one
ctest test: its exit code and the skipped cases it names, for GoogleTest
output as a real binary prints it."""
import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "gtest_run.py")
SKIP_CODE = 77

# Output of GoogleTest 1.12, as unit_tests.exe prints it under Wine.
ONE_OF_TWO_SKIPPED = r"""[==========] Running 2 tests from 1 test suite.
[----------] 2 tests from CleanupTest
[ RUN      ] CleanupTest.RemovesEveryListedFile
Z:\work\tests\unit\cleanup_test.cpp:60: Skipped
needs a CreateDirectoryW that keeps the descriptor
it is given (Wine drops it)
[  SKIPPED ] CleanupTest.RemovesEveryListedFile (3 ms)
[ RUN      ] CleanupTest.UnderWineTheCacheIsRefused
[       OK ] CleanupTest.UnderWineTheCacheIsRefused (5 ms)
[----------] 2 tests from CleanupTest (8 ms total)

[==========] 2 tests from 1 test suite ran. (8 ms total)
[  PASSED  ] 1 test.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] CleanupTest.RemovesEveryListedFile
"""

ALL_SKIPPED = r"""[==========] Running 2 tests from 2 test suites.
[ RUN      ] LinkTest.RefusesALink
Z:\work\tests\unit\link_test.cpp:10: Skipped
needs symbolic links
[  SKIPPED ] LinkTest.RefusesALink (0 ms)
[ RUN      ] DriveTest.RefusesARemovableDrive
Z:\work\tests\unit\drive_test.cpp:20: Skipped

[  SKIPPED ] DriveTest.RefusesARemovableDrive (0 ms)
[==========] 2 tests from 2 test suites ran. (1 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 2 tests, listed below:
[  SKIPPED ] LinkTest.RefusesALink
[  SKIPPED ] DriveTest.RefusesARemovableDrive
"""

ONE_FAILED_ONE_SKIPPED = r"""[==========] Running 2 tests from 1 test suite.
[ RUN      ] LinkTest.RefusesALink
Z:\work\tests\unit\link_test.cpp:10: Skipped
needs symbolic links
[  SKIPPED ] LinkTest.RefusesALink (0 ms)
[ RUN      ] LinkTest.KeepsTheTarget
Z:\work\tests\unit\link_test.cpp:30: Failure
Expected equality of these values:
[  FAILED  ] LinkTest.KeepsTheTarget (1 ms)
[==========] 2 tests from 1 test suite ran. (1 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] LinkTest.RefusesALink
[  FAILED  ] 1 test, listed below:
[  FAILED  ] LinkTest.KeepsTheTarget
"""

NONE_SKIPPED = """[==========] Running 1 test from 1 test suite.
[ RUN      ] UrlPolicyTest.AcceptsTheReleaseUrl
[       OK ] UrlPolicyTest.AcceptsTheReleaseUrl (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 1 test.
"""


class GtestRunTest(unittest.TestCase):
    def run_runner(self, output, code):
        """Runs gtest_run.py on a stand-in binary that prints output and exits with code."""
        with tempfile.TemporaryDirectory() as scratch:
            printed = os.path.join(scratch, "output.txt")
            with open(printed, "w", encoding="utf-8") as out:
                out.write(output)
            log = os.path.join(scratch, "skips.txt")
            fake = [sys.executable, "-c", "import sys; sys.stdout.write(open(sys.argv[1]).read()); sys.exit(int(sys.argv[2]))",
                    printed, str(code)]
            completed = subprocess.run([sys.executable, RUNNER, "--skip-code", str(SKIP_CODE), "--", *fake],
                                       capture_output=True, text=True, env={**os.environ, "QM_TEST_SKIP_LOG": log},
                                       check=False)
            logged = []
            if os.path.exists(log):
                with open(log, encoding="utf-8") as lines:
                    logged = lines.read().splitlines()
        return completed, logged

    def test_exit_codes_and_reported_skips(self):
        rows = [
            ("one of two skipped", ONE_OF_TWO_SKIPPED, 0, 0, "skipped: 1 (CleanupTest.RemovesEveryListedFile)",
             ["CleanupTest.RemovesEveryListedFile: needs a CreateDirectoryW that keeps the descriptor it is given "
              "(Wine drops it)"]),
            ("every case skipped", ALL_SKIPPED, 0, SKIP_CODE,
             "skipped: 2 (LinkTest.RefusesALink, DriveTest.RefusesARemovableDrive)",
             ["LinkTest.RefusesALink: needs symbolic links", "DriveTest.RefusesARemovableDrive: "]),
            ("a failure besides a skip", ONE_FAILED_ONE_SKIPPED, 1, 1, "skipped: 1 (LinkTest.RefusesALink)",
             ["LinkTest.RefusesALink: needs symbolic links"]),
            ("nothing skipped", NONE_SKIPPED, 0, 0, "skipped: 0", []),
            ("no summary: the binary died", "[ RUN      ] UrlPolicyTest.AcceptsTheReleaseUrl\n", 0, 1, "skipped: 0",
             []),
        ]
        for label, output, binary_code, expected_code, summary, expected_log in rows:
            with self.subTest(label):
                completed, logged = self.run_runner(output, binary_code)
                self.assertEqual(completed.returncode, expected_code, completed.stdout + completed.stderr)
                self.assertIn(summary, completed.stdout.splitlines())
                self.assertIn(output, completed.stdout, "the binary's own output is passed on")
                # Each log line: the binary's name, then case and reason.
                self.assertEqual([line.split(": ", 1)[1] for line in logged], expected_log)

    def test_a_program_that_never_started_is_run_once_and_named(self):
        # Silent and failing, as a program that Wine did not start: one run,
        # its exit code, and a line that says it never started.
        with tempfile.TemporaryDirectory() as scratch:
            counter = os.path.join(scratch, "runs")
            script = ("import os, sys\n"
                      "runs = int(open(sys.argv[1]).read()) if os.path.exists(sys.argv[1]) else 0\n"
                      "open(sys.argv[1], 'w').write(str(runs + 1))\n"
                      "sys.exit(5)\n")
            completed = subprocess.run([sys.executable, RUNNER, "--skip-code", str(SKIP_CODE), "--",
                                        sys.executable, "-c", script, counter],
                                       capture_output=True, text=True, check=False)
            self.assertEqual(completed.returncode, 5, completed.stdout + completed.stderr)
            self.assertIn("never started", completed.stdout)
            with open(counter, encoding="utf-8") as runs:
                self.assertEqual(int(runs.read()), 1)


if __name__ == "__main__":
    unittest.main()
