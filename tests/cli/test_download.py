"""The download mode end to end: the real program against the release server
over real TLS, as the installer runs it: progress lines, the status file,
exit codes, a run killed part way and started again, two instances at once.
Under Wine the server is with_server's, around the test (ctest starts it),
and the program takes the single stream (Wine's WinHTTP lacks option 195)."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from download_case import EVENT, DownloadCase, fields, is_probe, setUpModule, tearDownModule  # noqa: E402,F401


class DownloadTest(DownloadCase):
    def test_a_download_reports_its_phases_and_ends_with_a_verified_payload(self):
        result = self.run_program(*self.args)
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        lines = self.lines(result.stdout)
        size = self.served.size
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
        fetched = sum(r["body_bytes"] for r in self.served.requests())
        self.assertLessEqual(fetched, size + 1, "bytes were fetched twice")
        if harness.under_wine():
            # Wine 8.0's WinHTTP does not know option 195 (private connection
            # pools): the segmented path declines before any request, and the
            # single stream fetches the whole payload in one response.
            self.assertEqual([self.served.header(r, "Range") for r in self.served.requests()], [None])

        # The next run finds the payload finished and needs no connection.
        self.served.script([])
        again = self.run_program(*self.args)
        self.assertEqual(again.code, 0)
        self.assertEqual([(l["phase"], l["attempt"]) for l in self.lines(again.stdout)],
                         [("verifying", 0), ("complete", 0)])
        self.assertEqual(self.served.requests(), [])

    def test_a_run_killed_part_way_resumes_and_fetches_only_the_rest(self):
        # Slow enough to be caught in the middle.
        self.served.script([{"rate": 12_000_000}] * 5)
        process, _ = self.start()
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > self.served.size // 3, process)
        process.send_signal(signal.SIGKILL)
        process.wait()
        # A killed run writes no final line: the status file still says
        # "downloading". An installer reads that line, not the exit code,
        # which under Wine is 0 for a killed child (test_wine_facts.py).
        self.assertEqual(fields(self.read_cache_file("status.txt").decode("ascii").strip())["phase"], "downloading")
        kept = self.on_disk()
        self.assertGreater(kept, 0)
        self.assertLess(kept, self.served.size)

        self.served.script([])
        result = self.run_program(*self.args)
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        self.assertVerifiedPayload()
        lines = self.lines(result.stdout)
        first_downloading = next(l for l in lines if l["phase"] == "downloading")
        self.assertEqual(first_downloading["done"], kept, "the first line must count what was on disk")
        # The range probe asks for byte 0 alone, with no condition; every other
        # request asks for a missing tail under the stored validator.
        requests = self.served.requests()
        transfers = [r for r in requests if not is_probe(r)]
        fetched = sum(r["body_bytes"] for r in transfers)
        self.assertEqual(fetched, self.served.size - kept, "the second run must fetch exactly the missing bytes")
        for request in transfers:
            self.assertIsNotNone(self.served.header(request, "Range"))
            self.assertIsNotNone(self.served.header(request, "If-Range"))

    def test_a_second_instance_leaves_the_first_alone_and_the_first_can_be_cancelled(self):
        self.served.script([{"rate": 8_000_000}] * 5)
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
                self.served.script(script)
                result = self.run_program(*self.args)
                self.assertEqual(result.code, code)
                lines = self.lines(result.stdout)
                self.assertEqual((lines[-1]["phase"], lines[-1]["code"], lines[-1]["attempt"]),
                                 ("error", final_code, attempt))
                self.assertEqual(len([l for l in lines if l["phase"] == "retrying"]), retries)
                self.assertEqual(self.read_cache_file("status.txt").decode("ascii"),
                                 result.stdout.decode("ascii").splitlines(True)[-1])
                self.assertEqual(len(self.served.requests(attempt)), attempt)
                self.assertFalse(os.path.exists(self.cache_file("payload.7z")))


if __name__ == "__main__":
    harness.main()
