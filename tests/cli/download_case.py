"""What the download tests share: the release server serving the demo
payload (in the test process; under Wine with_server's, around the test),
and a test case that runs the program on a fresh machine against it, with
its cache, its lines and its status file.

A test script imports setUpModule and tearDownModule from here, so that its
module starts and stops the server."""

import hashlib
import os
import tempfile

from cli import harness
from cli.harness import SEGMENT_FILES, ProgramTestCase  # noqa: F401 (the scripts' names)
from cli.served_release import ServedRelease, serve_the_release

EVENT = "Local\\QuellmarkDownloadCancel-5eed"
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


fields = harness.progress_fields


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
        self.cache, self.cache_linux = harness.cache_paths(self.machine)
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
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        return harness.start_in_background(self, harness.program_command(self.args), env or self.machine.env,
                                           stderr=err, reported_args=self.args)

    def wait_for_status(self, predicate, process, seconds=60):
        return harness.wait_for_status(self, self.cache_file("status.txt"), predicate, process, seconds=seconds)

    def on_disk(self):
        return harness.bytes_on_disk(self.cache_linux)

    def assertVerifiedPayload(self):
        self.assertEqual(hashlib.sha256(self.read_cache_file("payload.7z")).hexdigest(), self.digest)
        self.assertFalse(os.path.exists(self.cache_file("payload.part")))
