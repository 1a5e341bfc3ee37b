"""The segmented download as a process, against the test release server
(run inside tests/server/with_server, with a program built for its payload).

A fresh run asks for the four segments at once, on four connections. A run
killed with SIGKILL leaves its segment files; the next run resumes every
segment from its own length. A worker thread that cannot be started ends the
run with 574 after the workers already started have been stopped and joined.
Under Wine (tools/with-wine-prefix, with_server --netns) the program is the
.exe with tools/wine/build-winhttp's WinHTTP.
"""

import ctypes
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest


from cli import harness
from cli.harness import ProgramTestCase
from cli.served_release import ServedRelease

EVENT = "Local\\QuellmarkDownloadCancel-5e9a"
SERVER_VARIABLES = ("QM_TEST_SERVER_CONTROL_DIR", "QM_TEST_SERVER_PAYLOAD", "QM_PLATFORM_CONNECT_TO")
# A user of its own, so that a limit on its threads binds nobody else.
THREAD_LIMITED_UID = 54321
CLONE_NEWUSER = 0x10000000
EXIT_NAMESPACE_REFUSED = 90
WAIT_SECONDS = 60
# with_server's server, one client for the module: its script serials go on
# rising from test to test, so that no test reads another's requests.
served = None


def setUpModule():
    global served
    served = ServedRelease.around_the_test()


class SegmentedDownloadTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_private_pools()
        missing = [name for name in SERVER_VARIABLES if not os.environ.get(name)]
        if missing:
            self.skipTest("needs the test release server (tests/server/with_server): " + ", ".join(missing))
        with open(served.payload, "rb") as payload:
            self.payload = payload.read()
        self.machine.env["QM_PLATFORM_CONNECT_TO"] = os.environ["QM_PLATFORM_CONNECT_TO"]
        self.set_script([])
        self.addCleanup(self.set_script, [])
        self.cache_dir, self.cache_linux = harness.cache_paths(self.machine)
        self.args = ["--cache-dir", self.cache_dir, "--status", self.cache_dir + "\\status.txt", "--cancel-event", EVENT]
        self.create_event(EVENT)
        size = len(self.payload)
        length = (size + 3) // 4
        self.segments = [(i * length, min((i + 1) * length, size) - 1) for i in range(4)]

    @staticmethod
    def set_script(entries):
        served.script(entries)

    @staticmethod
    def requests(count):
        """The requests under the last script, once count have been answered
        (or 60 s have passed), in the order they arrived."""
        return sorted(served.requests(expected=count), key=lambda request: request["n"])

    def segment_path(self, index):
        return os.path.join(self.cache_linux, harness.SEGMENT_FILES[index])

    def segment_size(self, index):
        try:
            return os.path.getsize(self.segment_path(index))
        except OSError:
            return 0

    def start_program(self, output, env=None, preexec_fn=None):
        # Standard error apart, so that a sanitizer's report cannot break a line.
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        self.errors = errors
        return harness.start_in_background(self, harness.program_command(self.args), env or self.machine.env,
                                           stdout=output, stderr=errors, preexec_fn=preexec_fn)[0]

    def stderr_text(self):
        self.errors.seek(0)
        return self.errors.read()[-3000:].decode("utf-8", "replace")

    @staticmethod
    def lines_of(output):
        output.seek(0)
        return harness.progress_lines(output.read())

    def assert_complete(self, code, lines, detail):
        self.assertEqual(code, 0, detail)
        self.assertEqual(lines[-1][1], "complete", detail)
        with open(os.path.join(self.cache_linux, "payload.7z"), "rb") as result:
            self.assertTrue(result.read() == self.payload, "payload.7z is not the payload")

    def test_a_fresh_run_fetches_the_four_segments_at_once_on_four_connections(self):
        # About 2.6 s a segment: long enough for the four to meet whatever the
        # order in which their threads start.
        self.set_script([{"match": "bytes={}-{}".format(first, last), "rate": 1048576} for first, last in self.segments])
        with tempfile.TemporaryFile() as output:
            code = self.start_program(output).wait(WAIT_SECONDS)
            lines = self.lines_of(output)
        detail = "lines: {} stderr: {}".format(lines, self.stderr_text())
        self.assert_complete(code, lines, detail)
        requests = self.requests(5)
        segments = [request for request in requests
                    if dict((name.lower(), value) for name, value in request["headers"]).get("range") != "bytes=0-0"]
        self.assertEqual(len(requests), 5, requests)
        self.assertEqual(sorted(dict((name.lower(), value) for name, value in request["headers"])["range"]
                                for request in segments),
                         sorted("bytes={}-{}".format(first, last) for first, last in self.segments))
        self.assertEqual(sum(request["body_bytes"] for request in segments), len(self.payload))
        self.assertEqual(len({request["conn"] for request in segments}), 4, segments)
        # Every segment began before any other ended.
        self.assertLess(max(request["start"] for request in segments), min(request["end"] for request in segments),
                        segments)

    def test_a_killed_run_resumes_each_segment_from_its_own_length(self):
        # About 10 s a segment: the run is killed long before any is complete.
        self.set_script([{"match": "bytes={}-{}".format(first, last), "rate": 262144} for first, last in self.segments])
        with tempfile.TemporaryFile() as output:
            first_run = self.start_program(output)
            deadline = time.monotonic() + WAIT_SECONDS
            while not all(self.segment_size(i) > 100000 for i in range(4)) and time.monotonic() < deadline:
                time.sleep(0.02)
            first_run.send_signal(signal.SIGKILL)
            first_run.wait(WAIT_SECONDS)
        held = [self.segment_size(i) for i in range(4)]
        for index, size in enumerate(held):
            self.assertGreater(size, 0, "segment {} never started".format(index))
            self.assertLess(size, self.segments[index][1] - self.segments[index][0] + 1)
            with open(self.segment_path(index), "rb") as segment:
                first = self.segments[index][0]
                self.assertTrue(segment.read() == self.payload[first:first + size], "segment {}".format(index))

        self.set_script([])
        with tempfile.TemporaryFile() as output:
            second_run = self.start_program(output)
            code = second_run.wait(WAIT_SECONDS)
            lines = self.lines_of(output)
        detail = "lines: {} stderr: {}".format(lines, self.stderr_text())
        self.assert_complete(code, lines, detail)
        downloading = [line for line in lines if line[1] == "downloading"]
        self.assertTrue(downloading, detail)
        self.assertEqual(int(downloading[0][2]), sum(held), detail)

        requests = self.requests(5)
        self.assertEqual(len(requests), 5, requests)
        ranges = {}
        for request in requests:
            headers = {name.lower(): value for name, value in request["headers"]}
            ranges[headers.get("range")] = headers.get("if-range")
        self.assertIn("bytes=0-0", ranges)
        self.assertIsNone(ranges.pop("bytes=0-0"))
        expected = {"bytes={}-{}".format(first + size, last) for (first, last), size in zip(self.segments, held)}
        self.assertEqual(set(ranges), expected)
        self.assertEqual(len(set(ranges.values())), 1)
        self.assertTrue(list(ranges.values())[0].startswith('"qm-'), ranges)

    def test_a_worker_that_cannot_be_started_ends_the_run_with_574(self):
        # Under Wine the wineserver and Wine's own threads would share the limit.
        self.require_stand_in("a limit on the threads of the program alone")
        if os.geteuid() != 0:
            self.skipTest("needs root, to give the program a user of its own with a thread limit")
        # The program's user owns the machine; inside its user namespace it is
        # uid 0 there, so the cache directory's owner checks see Administrators.
        shutil.copy(os.environ["SSL_CERT_FILE"], os.path.join(self.machine.root, "ca.pem"))
        for directory, subdirectories, files in os.walk(self.machine.root):
            for name in [directory, *(os.path.join(directory, entry) for entry in subdirectories + files)]:
                os.lchown(name, THREAD_LIMITED_UID, THREAD_LIMITED_UID)
        env = dict(self.machine.env, SSL_CERT_FILE=os.path.join(self.machine.root, "ca.pem"),
                   # LeakSanitizer's exit check needs a thread of its own.
                   ASAN_OPTIONS="detect_leaks=0")
        probe = subprocess.run(["/bin/true"], preexec_fn=user_namespace_entry(None), check=False)
        if probe.returncode != 0:
            self.skipTest("user namespaces refused (exit code {})".format(probe.returncode))

        # The main thread and one worker: the second worker's thread cannot start.
        self.set_script([{"match": "bytes={}-{}".format(first, last), "rate": 262144} for first, last in self.segments])
        with tempfile.TemporaryFile() as output:
            run = self.start_program(output, env=env, preexec_fn=user_namespace_entry(2))
            code = run.wait(WAIT_SECONDS)
            lines = self.lines_of(output)
        detail = "lines: {} stderr: {}".format(lines, self.stderr_text())
        self.assertEqual(code, 5, detail)
        self.assertTrue(lines, detail)
        self.assertEqual(lines[-1][1], "error", detail)
        self.assertEqual(lines[-1][6], "574", detail)
        self.assertTrue(os.path.exists(os.path.join(self.cache_linux, "segments.validator.txt")), detail)
        # The worker that did start was stopped, not left to finish its segment.
        self.assertLess(self.segment_size(0), self.segments[0][1] + 1, detail)

        # Without the limit, the next run finishes the job.
        self.set_script([])
        with tempfile.TemporaryFile() as output:
            run = self.start_program(output, env=env, preexec_fn=user_namespace_entry(None))
            code = run.wait(WAIT_SECONDS)
            lines = self.lines_of(output)
        self.assert_complete(code, lines, "second run: lines: {} stderr: {}".format(lines, self.stderr_text()))


def user_namespace_entry(thread_limit):
    """For preexec_fn: enters a user namespace whose uid 0 is THREAD_LIMITED_UID
    outside, and limits that user's tasks (threads count) to thread_limit.

    As root on the host a limit on threads never binds; a user of the test's
    own, which nothing else on the machine runs as, feels it at once."""
    def enter():
        parent = os.getpid()
        ready_read, ready_write = os.pipe()
        helper = os.fork()
        if helper == 0:
            # Still in the host's namespace, where writing the maps is allowed.
            os.close(ready_write)
            os.read(ready_read, 1)
            for name, text in (("setgroups", "deny"), ("uid_map", "0 {} 1".format(THREAD_LIMITED_UID)),
                               ("gid_map", "0 {} 1".format(THREAD_LIMITED_UID))):
                with open("/proc/{}/{}".format(parent, name), "w") as target:
                    target.write(text)
            os._exit(0)
        os.close(ready_read)
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUSER) != 0:
            os._exit(EXIT_NAMESPACE_REFUSED)
        os.write(ready_write, b"x")
        os.waitpid(helper, 0)
        os.setresgid(0, 0, 0)
        os.setresuid(0, 0, 0)
        if thread_limit is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (thread_limit, thread_limit))
    return enter


if __name__ == "__main__":
    harness.main()
