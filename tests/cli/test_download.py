"""The download mode end to end: the real program against the release server
over real TLS, as the installer runs it: progress lines, the status file,
exit codes, a run killed part way and started again, two instances at once.
Under Wine the server is with_server's, around the test (ctest starts it),
and the program takes the single stream (Wine's WinHTTP lacks option 195)."""

import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import ProgramTestCase  # noqa: E402
from served_release import ServedRelease, demo_payload  # noqa: E402

EVENT = "Local\\QuellmarkDownloadCancel-5eed"
served = None


def setUpModule():
    global served
    url = harness.options.release_url
    digest = url.rsplit("/", 1)[1][: -len(".7z")]
    if harness.under_wine():
        around = ServedRelease.around_the_test()
        if around is not None and hashlib.sha256(open(around.payload, "rb").read()).hexdigest() == digest:
            served = around
        return
    payload = demo_payload(digest)
    if payload is None:
        return
    served = ServedRelease(payload, harness.options.release_host, url[len("https://" + harness.options.release_host):])


def tearDownModule():
    if served:
        served.close()


def fields(line):
    parts = line.split("|")
    return {"tag": parts[0], "phase": parts[1], "done": int(parts[2]), "total": int(parts[3]), "speed": int(parts[4]),
            "attempt": int(parts[5]), "code": int(parts[6])}


class DownloadTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_kept_security()
        if served is None:
            if harness.under_wine() and ServedRelease.around_the_test() is None:
                self.skipTest("no release server around the test (tests/server/with_server --netns)")
            self.skipTest("the compiled-in digest is not the demo payload's; nothing to serve")
        self.machine.env.update(served.settings())
        served.script([])
        self.digest = harness.options.release_url.rsplit("/", 1)[1][: -len(".7z")]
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

    def start(self):
        """The program in the background, its standard output in a file."""
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        process = subprocess.Popen(harness.program_command(self.args), env=self.machine.env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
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
        names = ["payload.part"] + ["segment-{}.part".format(i) for i in range(4)]
        return sum(os.path.getsize(self.cache_file(n)) for n in names if os.path.exists(self.cache_file(n)))

    def assertVerifiedPayload(self):
        self.assertEqual(hashlib.sha256(self.read_cache_file("payload.7z")).hexdigest(), self.digest)
        self.assertFalse(os.path.exists(self.cache_file("payload.part")))

    def test_a_download_reports_its_phases_and_ends_with_a_verified_payload(self):
        result = self.run_program(*self.args)
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        lines = self.lines(result.stdout)
        size = served.size
        self.assertEqual(lines[0]["phase"], "connecting")
        self.assertEqual([l["phase"] for l in lines[-2:]], ["verifying", "complete"])
        for line in lines:
            self.assertEqual((line["tag"], line["total"]), ("ZTR_PROGRESS", size))
            self.assertEqual(line["attempt"], 1)
            self.assertEqual(line["code"], 0)
        self.assertEqual([(l["done"]) for l in lines[-2:]], [size, size])
        downloading = [l["done"] for l in lines if l["phase"] == "downloading"]
        self.assertTrue(downloading, "no downloading line")
        self.assertEqual(downloading, sorted(downloading), "bytes done went backwards")
        self.assertEqual(self.read_cache_file("status.txt").decode("ascii"),
                         result.stdout.decode("ascii").splitlines(True)[-1])
        self.assertVerifiedPayload()
        fetched = sum(r["body_bytes"] for r in served.requests())
        self.assertLessEqual(fetched, size + 1, "bytes were fetched twice")
        if harness.under_wine():
            # Wine 8.0's WinHTTP does not know option 195 (private connection
            # pools): the segmented path declines before any request, and the
            # single stream fetches the whole payload in one response.
            self.assertEqual([served.header(r, "Range") for r in served.requests()], [None])

        # The next run finds the payload finished and needs no connection.
        served.script([])
        again = self.run_program(*self.args)
        self.assertEqual(again.code, 0)
        self.assertEqual([(l["phase"], l["attempt"]) for l in self.lines(again.stdout)],
                         [("verifying", 0), ("complete", 0)])
        self.assertEqual(served.requests(), [])

    def test_a_run_killed_part_way_resumes_and_fetches_only_the_rest(self):
        # Slow enough to be caught in the middle.
        served.script([{"rate": 12_000_000}] * 5)
        process, _ = self.start()
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > served.size // 3, process)
        process.send_signal(signal.SIGKILL)
        process.wait()
        # A killed run writes no final line: the status file still says
        # "downloading". An installer reads that line, not the exit code,
        # which under Wine is 0 for a killed child (test_wine_facts.py).
        self.assertEqual(fields(self.read_cache_file("status.txt").decode("ascii").strip())["phase"], "downloading")
        kept = self.on_disk()
        self.assertGreater(kept, 0)
        self.assertLess(kept, served.size)

        served.script([])
        result = self.run_program(*self.args)
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        self.assertVerifiedPayload()
        lines = self.lines(result.stdout)
        first_downloading = next(l for l in lines if l["phase"] == "downloading")
        self.assertEqual(first_downloading["done"], kept, "the first line must count what was on disk")
        # The range probe asks for byte 0 alone, with no condition; every other
        # request asks for a missing tail under the stored validator.
        requests = served.requests()
        transfers = [r for r in requests if served.header(r, "Range") != "bytes=0-0"]
        fetched = sum(r["body_bytes"] for r in transfers)
        self.assertEqual(fetched, served.size - kept, "the second run must fetch exactly the missing bytes")
        for request in transfers:
            self.assertIsNotNone(served.header(request, "Range"))
            self.assertIsNotNone(served.header(request, "If-Range"))

    def test_a_second_instance_leaves_the_first_alone_and_the_first_can_be_cancelled(self):
        served.script([{"rate": 8_000_000}] * 5)
        process, out = self.start()
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > 0, process)

        second = self.run_program(*self.args)
        self.assertOutcome(second, 5, self.args)
        status = self.read_cache_file("status.txt").decode("ascii")
        self.assertIn("|downloading|", status, "the second instance wrote the status file")

        harness.set_event(self.machine, EVENT)
        self.assertEqual(process.wait(timeout=30), 2)
        out.seek(0)
        last = self.lines(out.read())[-1]
        self.assertEqual((last["phase"], last["code"], last["attempt"]), ("cancelled", 1223, 1))
        # Never more than is kept for the next run (workers may write a last
        # chunk after the final count was taken).
        self.assertGreater(last["done"], 0)
        self.assertLessEqual(last["done"], self.on_disk(), "the final line claims bytes that are not on disk")
        self.assertFalse(os.path.exists(self.cache_file("payload.7z")))

    def test_failures_end_with_their_exit_code_and_final_line(self):
        rows = [
            ("404 is final at once", [{"status": 404}], 3, 100404, 1, 0),
            ("503 three times", [{"status": 503}] * 3, 3, 100503, 3, 2),
            ("a redirect is not followed", [{"status": 302}], 3, 100302, 1, 0),
        ]
        for label, script, code, final_code, attempt, retries in rows:
            with self.subTest(label):
                served.script(script)
                result = self.run_program(*self.args)
                self.assertEqual(result.code, code)
                lines = self.lines(result.stdout)
                self.assertEqual((lines[-1]["phase"], lines[-1]["code"], lines[-1]["attempt"]),
                                 ("error", final_code, attempt))
                self.assertEqual(len([l for l in lines if l["phase"] == "retrying"]), retries)
                self.assertEqual(self.read_cache_file("status.txt").decode("ascii"),
                                 result.stdout.decode("ascii").splitlines(True)[-1])
                self.assertEqual(len(served.requests(attempt)), attempt)
                self.assertFalse(os.path.exists(self.cache_file("payload.7z")))


if __name__ == "__main__":
    harness.main()
