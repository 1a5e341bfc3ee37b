"""What the download tests share: the release server serving the demo
payload (in the test process; under Wine with_server's, around the test),
and a test case that runs the program on a fresh machine against it, with
its cache, its lines and its status file.

A test script imports setUpModule and tearDownModule from here, so that its
module starts and stops the server."""

import hashlib
import os
import signal
import subprocess
import tempfile
import time

import harness
from harness import ProgramTestCase
from served_release import ServedRelease, serve_the_release

EVENT = "Local\\QuellmarkDownloadCancel-5eed"
SEGMENT_FILES = ["segment-{}.part".format(i) for i in range(4)]
served = None


def setUpModule():
    global served
    served = serve_the_release(harness.options, harness.under_wine())
    if served is not None and served.server is not None:
        # An in-process server: with_server prints its own when a test fails.
        harness.print_on_failure("the release server's connection log", served.connection_log)


def tearDownModule():
    if served:
        served.close()


def fields(line):
    parts = line.split("|")
    return {"tag": parts[0], "phase": parts[1], "done": int(parts[2]), "total": int(parts[3]), "speed": int(parts[4]),
            "attempt": int(parts[5]), "code": int(parts[6])}


def is_probe(request):
    """The range probe asks for byte 0 alone, with no condition."""
    return ServedRelease.header(request, "Range") == "bytes=0-0"


class DownloadCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_kept_security()
        if served is None:
            if harness.under_wine() and ServedRelease.around_the_test() is None:
                self.skipTest("no release server around the test (tests/server/with_server --netns)")
            self.skipTest("the compiled-in digest is not the demo payload's; nothing to serve")
        self.served = served
        self.machine.env.update(served.settings())
        served.script([])
        self.digest = harness.options.release_digest
        self.cache = "C:\\ProgramData\\Quellmark\\InstallerCache\\" + self.digest
        self.cache_linux = os.path.join(self.machine.drive_c, "ProgramData", "Quellmark", "InstallerCache",
                                        self.digest)
        self.args = ["--cache-dir", self.cache, "--status", self.cache + "\\status.txt", "--cancel-event", EVENT]
        self.create_event(EVENT)

    def cache_file(self, name):
        return os.path.join(self.cache_linux, name)

    def read_cache_file(self, name):
        with open(self.cache_file(name), "rb") as f:
            return f.read()

    def lines(self, stdout):
        text = stdout.decode("ascii")
        self.assertTrue(text.endswith("\n"), repr(text[-200:]))
        return [fields(line) for line in text.splitlines()]

    def start(self, env=None):
        """The program in the background, its standard output in a file."""
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        process = subprocess.Popen(harness.program_command(self.args), env=env or self.machine.env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)

        def report():
            if process.poll() is None:
                process.kill()
            elif process.returncode != -signal.SIGKILL:
                err.seek(0)
                harness.report_foreign_exit(process.returncode, err.read(), self.args)
        self.addCleanup(report)
        return process, out

    def wait_for_status(self, predicate, process, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.read_cache_file("status.txt").decode("ascii")
                if line and predicate(fields(line.strip())):
                    return fields(line.strip())
            except (OSError, IndexError, ValueError):
                pass
            if process.poll() is not None:
                self.fail("the program ended early with {}".format(process.returncode))
            time.sleep(0.02)
        self.fail("the status file never showed what was awaited")

    def on_disk(self):
        names = ["payload.part"] + SEGMENT_FILES
        return sum(os.path.getsize(self.cache_file(n)) for n in names if os.path.exists(self.cache_file(n)))

    def assertVerifiedPayload(self):
        self.assertEqual(hashlib.sha256(self.read_cache_file("payload.7z")).hexdigest(), self.digest)
        self.assertFalse(os.path.exists(self.cache_file("payload.part")))
