"""The download mode end to end: the real program against the release server
over real TLS, as the installer runs it: progress lines, the status file,
exit codes, a run killed part way and started again, two instances at once.
Under Wine the server is with_server's, around the test (ctest starts it),
and the program takes the segmented path only with tools/wine/build-winhttp's
WinHTTP (Wine's own lacks option 195: the single stream serves there)."""

import itertools
import os
import shutil
import signal
import subprocess
import time


from cli import harness
from cli.download_case import EVENT, DownloadCase, fields, is_probe, setUpModule, tearDownModule  # noqa: F401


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
        ranges = sorted((self.served.header(r, "Range") or "", r["conn"]) for r in self.served.requests())
        if harness.private_pools():
            # The probe, then four segments, each on a connection of its own.
            length = (size + 3) // 4
            expected = ["bytes=0-0"] + ["bytes={}-{}".format(i * length, min((i + 1) * length, size) - 1)
                                        for i in range(4)]
            self.assertEqual(sorted(r for r, _ in ranges), sorted(expected))
            self.assertEqual(len({conn for r, conn in ranges if r != "bytes=0-0"}), 4, ranges)
        else:
            # Wine 8.0's own WinHTTP does not know option 195 (private
            # connection pools): the segmented path declines before any
            # request, and the single stream fetches the whole payload in one
            # response.
            self.assertEqual(ranges[0][0], "")
            self.assertEqual(len(ranges), 1, ranges)

        # The next run finds the payload finished and needs no connection.
        self.served.script([])
        again = self.run_program(*self.args)
        self.assertEqual(again.code, 0)
        self.assertEqual([(l["phase"], l["attempt"]) for l in self.lines(again.stdout)],
                         [("verifying", 0), ("complete", 0)])
        self.assertEqual(self.served.requests(), [])

    def test_a_run_killed_part_way_resumes_and_fetches_only_the_rest(self):
        # Slow enough to be caught in the middle: 3 MB/s a connection, about
        # 5 s for the four segments together (at 12 MB/s each they took 1.3 s,
        # and a loaded machine under Wine killed the run only once every
        # byte was on disk).
        self.served.script([{"rate": 3_000_000}] * 5)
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

    def test_a_validator_of_any_length_never_wedges_the_cache(self):
        # A server of that version names it by an ETag of that many bytes
        # (quotes included). A body is cut, the run is cancelled while it
        # waits to retry, and the next run must complete: with the validator
        # kept (1,024 bytes: the segments resume under it), or with none
        # kept, from the start. A stored record over 4,096 bytes once
        # wedged the cache for good (system 13 in every later run).
        self.require_stand_in("the release server in the test process, whose ETag each row sets")
        size = self.served.size
        segment_1_last = 2 * ((size + 3) // 4) - 1
        single_stream_cut = [{}, {"cut_after": size // 8}]  # the probe finds no validator it can send back
        rows = [
            ("1,024 bytes: the longest kept", 1024, [{"match": "-{}".format(segment_1_last), "cut_after": 2_000_000}],
             True),
            ("1,025 bytes: one too many", 1025, single_stream_cut, False),
            ("4,096 bytes: a whole small record", 4096, single_stream_cut, False),
            ("5,000 bytes: beyond a small record", 5000, single_stream_cut, False),
        ]
        real_etag = self.served.server.etag
        self.addCleanup(setattr, self.served.server, "etag", real_etag)
        for label, length, script, kept_under_it, in rows:
            with self.subTest(label):
                shutil.rmtree(self.cache_linux, ignore_errors=True)
                subprocess.run([harness.options.platform_tool, "event", "reset", EVENT], env=self.machine.env,
                               check=True)
                etag = '"' + "e" * (length - 2) + '"'
                self.served.server.etag = etag
                self.served.script(script)
                process, out = self.start()
                self.wait_for_status(lambda f: f["phase"] == "retrying", process)
                subprocess.run([harness.options.platform_tool, "event", "set", EVENT], env=self.machine.env,
                               check=True)
                self.assertEqual(process.wait(timeout=30), 2)
                out.seek(0)
                self.assertEqual(self.lines(out.read())[-1]["phase"], "cancelled")
                for record, limit in (("validator.txt", 1024), ("segments.validator.txt", 4096)):
                    if os.path.exists(self.cache_file(record)):
                        self.assertLessEqual(os.path.getsize(self.cache_file(record)), limit, record)
                kept = self.on_disk()
                self.assertGreater(kept, 0)

                subprocess.run([harness.options.platform_tool, "event", "reset", EVENT], env=self.machine.env,
                               check=True)
                self.served.script([])
                result = self.run_program(*self.args)
                self.assertEqual(result.code, 0, self.lines(result.stdout)[-3:])
                self.assertVerifiedPayload()
                transfers = [r for r in self.served.requests() if not is_probe(r)]
                fetched = sum(r["body_bytes"] for r in transfers)
                if kept_under_it:
                    self.assertEqual(fetched, size - kept, "only the missing bytes")
                    self.assertEqual({self.served.header(r, "If-Range") for r in transfers}, {etag})
                else:
                    self.assertEqual(fetched, size, "nothing could be resumed without a validator")
                    self.assertEqual([self.served.header(r, "Range") for r in transfers], [None])

    def test_a_head_that_never_ends_fails_in_time_and_a_cancel_still_ends_the_run(self):
        # The server sends a header line every 0.2 s and never the end of the
        # head; each line restarts the receive timeout, so only the bound on
        # the whole head (the receive-response timeout, 10 s, which the
        # program sets) ends the wait: network 12002, retried. A cancel
        # during the drip is seen once that wait is over. Under Wine the
        # cancel table (test_cancel_in_every_state.py) holds a drip.
        self.require_stand_in("the stand-in's event tool for the cancel, and its setting for the stand-in's own "
                              "bound on the head")
        size = self.served.size
        segment_1_last = 2 * ((size + 3) // 4) - 1
        drip = {"header_drip": 0.2}
        rows = [
            # label, script, requests begun once the dripping one is under way
            ("at the range probe", [drip], 1),
            ("at a segment worker", [dict(drip, match="-{}".format(segment_1_last))], 5),
            ("at the single stream", [{"ignore_range": True}, drip], 2),
        ]
        # The stand-in's own default, 90 s, is made an hour: only the
        # program's bound can end the drip in time.
        env = dict(self.machine.env, QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS="3600000")
        for (label, script, begun), cancel in itertools.product(rows, (False, True)):
            with self.subTest(label, cancel=cancel):
                shutil.rmtree(self.cache_linux, ignore_errors=True)
                subprocess.run([harness.options.platform_tool, "event", "reset", EVENT], env=self.machine.env,
                               check=True)
                before = self.served.server.requests
                self.served.script(script)
                process, out = self.start(env)
                if cancel:
                    deadline = time.monotonic() + 60
                    while self.served.server.requests < before + begun and time.monotonic() < deadline:
                        time.sleep(0.01)
                    subprocess.run([harness.options.platform_tool, "event", "set", EVENT], env=self.machine.env,
                                   check=True)
                code = process.wait(timeout=60)
                out.seek(0)
                lines = self.lines(out.read())
                retrying = [(l["attempt"], l["code"]) for l in lines if l["phase"] == "retrying"]
                if cancel:
                    self.assertEqual((code, lines[-1]["phase"], lines[-1]["code"]), (2, "cancelled", 1223), lines[-3:])
                    self.assertFalse(os.path.exists(self.cache_file("payload.7z")))
                    self.served.script([])
                    subprocess.run([harness.options.platform_tool, "event", "reset", EVENT], env=self.machine.env,
                                   check=True)
                    self.assertEqual(self.run_program(*self.args).code, 0, "the next run completes")
                else:
                    self.assertEqual((code, lines[-1]["phase"]), (0, "complete"), lines[-3:])
                    self.assertEqual(retrying, [(1, 12002)])
                    transfers = [r for r in self.served.requests() if not is_probe(r)]
                    self.assertEqual(sum(r["body_bytes"] for r in transfers), size, "no byte fetched twice")
                self.assertVerifiedPayload()

    def test_a_held_status_file_never_turns_a_verified_payload_into_a_failure(self):
        # A holder of status.txt (its replacement answers 5, as Windows does
        # for a replaced file that is open) or a reader of status.tmp that
        # shares writes but not deletion, as a scanner of a new file does
        # (32), taken while the digest runs (held by slow reads: 3 ms for
        # each of its 470 reads), before the "complete" line. One lets go
        # 200 ms after that line reached standard output, well within the
        # 1,060 ms of retries (and past the 120 ms that once failed the run);
        # the other holds on until the program has exited. Either way the run
        # is done: exit 0, "complete" last on standard output. The status
        # file then says "complete", or, held past the retries, still
        # "verifying", with the "complete" line left in status.tmp.
        self.require_stand_in("slow reads that hold the digest between its two lines")
        result = self.run_program(*self.args)
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        env = dict(self.machine.env, QM_PLATFORM_SLOW_READS="payload.7z:3")
        rows = [("status.txt held, let go", ["hold"], "status.txt", True),
                ("status.txt held throughout", ["hold"], "status.txt", False),
                ("status.tmp read by a scanner, let go", ["hold", "--reader"], "status.tmp", True),
                ("status.tmp read by a scanner throughout", ["hold", "--reader"], "status.tmp", False)]
        for label, tool, held, lets_go in rows:
            with self.subTest(label):
                for name in ("status.txt", "status.tmp"):
                    if os.path.exists(self.cache_file(name)):
                        os.remove(self.cache_file(name))
                process, out = self.start(env)
                self.wait_for_status(lambda f: f["phase"] == "verifying", process)
                holder = self.start_tool(*tool, self.cache + "\\" + held)
                self.assertFirstLine(holder, b"held")
                if lets_go:
                    deadline = time.monotonic() + 60
                    while b"|complete|" not in self.written(out) and process.poll() is None:
                        self.assertLess(time.monotonic(), deadline, "no complete line")
                        time.sleep(0.005)
                    time.sleep(0.2)
                    holder.stdin.close()
                code = process.wait(timeout=60)
                out.seek(0)
                stdout = out.read().decode("ascii")
                lines = stdout.splitlines(True)
                self.assertEqual(code, 0, stdout)
                self.assertEqual([fields(l)["phase"] for l in lines], ["verifying", "complete"], stdout)
                if lets_go:
                    self.assertEqual(self.read_cache_file("status.txt").decode("ascii"), lines[-1])
                    self.assertFalse(os.path.exists(self.cache_file("status.tmp")), "status.tmp left behind")
                else:
                    self.assertEqual(self.read_cache_file("status.txt").decode("ascii"), lines[0])
                    self.assertEqual(self.read_cache_file("status.tmp").decode("ascii"), lines[-1])
                    holder.stdin.close()
                holder.wait(timeout=30)
                self.assertVerifiedPayload()

    def test_closed_standard_descriptors_never_let_a_progress_line_into_a_cache_file(self):
        # Windows gives a process started without standard handles none (null
        # handles), and the program then writes its lines to the status file
        # only. Linux hands a closed descriptor 0, 1 or 2 to the next file
        # opened, so the stand-in must not take it for the standard handle.
        self.require_stand_in("the stand-in's start-up with standard descriptors closed (under Wine, Wine's own)")
        size = self.served.size
        rows = [("standard output closed", (1,)), ("all three closed", (0, 1, 2))]
        for label, closed in rows:
            with self.subTest(label):
                shutil.rmtree(self.cache_linux, ignore_errors=True)
                subprocess.run([harness.options.platform_tool, "event", "reset", EVENT], env=self.machine.env,
                               check=True)
                self.served.script([{"rate": 12_000_000}] * 5)
                interrupted = self.start_with_closed(closed)
                self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > size // 4, interrupted)
                subprocess.run([harness.options.platform_tool, "event", "set", EVENT], env=self.machine.env,
                               check=True)
                self.assertEqual(interrupted.wait(timeout=30), 2)
                self.assertEqual(self.status_phase(), "cancelled")
                self.assertNoProgressLineOutsideTheStatusFile()

                subprocess.run([harness.options.platform_tool, "event", "reset", EVENT], env=self.machine.env,
                               check=True)
                self.served.script([])
                resumed = self.start_with_closed(closed)
                self.assertEqual(resumed.wait(timeout=120), 0)
                self.assertEqual(self.status_phase(), "complete")
                self.assertNoProgressLineOutsideTheStatusFile()
                self.assertVerifiedPayload()

    @staticmethod
    def written(out):
        out.seek(0)
        return out.read()

    def start_with_closed(self, descriptors):
        def close_them():
            for descriptor in descriptors:
                os.close(descriptor)
        return harness.start_in_background(self, [harness.options.program, *self.args], self.machine.env,
                                           stdout=subprocess.DEVNULL, preexec_fn=close_them)[0]

    def status_phase(self):
        return fields(self.read_cache_file("status.txt").decode("ascii").strip())["phase"]

    def assertNoProgressLineOutsideTheStatusFile(self):
        for name in sorted(os.listdir(self.cache_linux)):
            if name in ("status.txt", "status.tmp"):
                continue
            self.assertFalse(b"ZTR_PROGRESS" in self.read_cache_file(name), "a progress line in " + name)


if __name__ == "__main__":
    harness.main()
