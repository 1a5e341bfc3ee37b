"""The example installer end to end: installer-driver starting the real
program against the release server over real TLS, as a person would see it:
the bar and its fields, "retrying" after a server fault, "no data" during a
stall, Ctrl+C ending in the cancelled message and a second run that
resumes; its end with the downloader's though another process holds the
pipe, and no downloader left behind by a killed installer (its job); the
release description read by the guide's rule; and the ends that come before
any download, a log path that is a link among them."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


from cli import harness
from cli.harness import ProgramTestCase
from cli import download_case
from cli.pipe_holder import PipeHolder, wait_for_end, wait_for_ids
from cli.release_descriptions import DESCRIPTIONS, description_bytes, release_values

EXIT_INSTALLER = 1
EXIT_CANCELLED = 2
EXIT_SYSTEM = 5
BAR = re.compile(r"^\[[#-]+\] +(\d+\.\d)%  (\d+\.\d)/(\d+\.\d) MiB  (.*?)(?:  attempt (\d+))?$")


def setUpModule():
    if harness.options.driver is not None:
        download_case.setUpModule()


tearDownModule = download_case.tearDownModule


def frames_of(stdout):
    """What the console showed: each state of the bar (redrawn after a
    carriage return), then the lines after it."""
    text = stdout.decode("ascii")
    return [frame.rstrip(" ") for frame in re.split(r"[\r\n]+", text) if frame.strip()]


def progress_lines(path):
    with open(path, encoding="ascii") as log:
        return harness.progress_lines(log.read())


class DriverTestCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        if harness.options.driver is None:
            self.skipTest("no --driver given")
        self.digest = harness.options.release_digest
        self.cache, self.cache_linux = harness.cache_paths(self.machine)
        log_dir = tempfile.mkdtemp(prefix="qm-driver-log-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        self.log = os.path.join(log_dir, "progress.log")

    def driver_args(self, cache=None, log=True):
        """Without a cache directory the driver takes it from the release
        description beside the downloader."""
        args = ["--downloader", harness.program_path(harness.options.program)]
        args += ["--cache-dir", cache] if cache else []
        return args + (["--log", harness.program_path(self.log)] if log else [])

    def run_driver(self, *args):
        try:
            return harness.run_program(self.machine, list(args), program=harness.options.driver)
        except subprocess.TimeoutExpired:
            self.fail("the installer did not end: {!r}".format(list(args)))


class DriverWithoutDownloadTest(DriverTestCase):
    """Ends that come before any byte is fetched, on both builds."""

    def test_ends_before_a_download(self):
        missing = os.path.join(os.path.dirname(harness.options.program), "no-such-downloader")
        rows = [
            # (label, args, exit code, text on standard output, text on standard error)
            ("no arguments", [], EXIT_INSTALLER, "", "usage: installer-driver --downloader PATH [--cache-dir DIR]"),
            ("an unknown option", self.driver_args() + ["--status", "x"], EXIT_INSTALLER, "", "usage:"),
            ("no such downloader",
             ["--downloader", harness.program_path(missing), "--cache-dir", self.cache],
             EXIT_INSTALLER, "", "CreateProcessW failed with error 2"),
            ("no release description beside the downloader",
             ["--downloader", harness.program_path(os.path.join(os.path.dirname(self.log), "downloader"))],
             EXIT_INSTALLER, "", "CreateFileW (the release description) failed with error 2"),
            # Refused before the downloader has a cache directory and its
            # lock, so without a final line: exit code 5 and no code.
            ("a cache directory the downloader refuses", self.driver_args(cache="C:\\Users\\Public\\Cache"),
             EXIT_SYSTEM, "The download could not start (no code reported)", ""),
        ]
        for label, args, code, out, err in rows:
            with self.subTest(label):
                result = self.run_driver(*args)
                detail = "stdout={!r} stderr={!r}".format(result.stdout[-1000:], result.stderr[-1000:])
                self.assertEqual(result.code, code, detail)
                self.assertIn(out, result.stdout.decode("ascii", "replace"), detail)
                self.assertIn(err, result.stderr.decode("ascii", "replace"), detail)


class DriverLogTest(DriverTestCase):
    def test_a_log_path_that_is_a_link_is_refused_and_nothing_is_written_through_it(self):
        # Links are planted natively: Wine's CreateSymbolicLinkW is not reliable.
        self.require_stand_in("links planted on the Linux file system")
        work = os.path.dirname(self.log)
        target = os.path.join(work, "target")
        rows = [
            # (label, plant(log path), the target's content afterwards or None for absent)
            ("a symbolic link to a file", lambda log: self.write(target, b"kept") or os.symlink(target, log), b"kept"),
            ("a symbolic link to nothing", lambda log: os.symlink(target, log), None),
            ("a second name of a file", lambda log: self.write(target, b"kept") or os.link(target, log), b"kept"),
        ]
        for label, plant, content in rows:
            with self.subTest(label):
                for path in (self.log, target):
                    if os.path.lexists(path):
                        os.remove(path)
                plant(self.log)
                result = self.run_driver(*self.driver_args(cache=self.cache))
                detail = "stdout={!r} stderr={!r}".format(result.stdout[-1000:], result.stderr[-1000:])
                self.assertEqual(result.code, EXIT_INSTALLER, detail)
                self.assertIn("CreateFileW (the log: a link) failed with error 5", result.stderr.decode(), detail)
                self.assertEqual(self.read(target), content)
                self.assertFalse(os.path.exists(os.path.join(self.machine.drive_c, "ProgramData", "Quellmark")),
                                 "the downloader was started")

    @staticmethod
    def write(path, data):
        with open(path, "wb") as file:
            file.write(data)

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return None


# A downloader that reports one line, says it has started, and then ignores
# the cancel (and everything else) for ten minutes.
STUBBORN_DOWNLOADER = """#!{python}
import sys, time
sys.stdout.buffer.write(b"ZTR_PROGRESS|downloading|1000|61477609|0|1|0\\n")
sys.stdout.flush()
open({started!r}, "w").close()
time.sleep(600)
"""


class DriverCancelGraceTest(DriverTestCase):
    def test_a_downloader_that_ignores_the_cancel_is_ended_after_the_grace(self):
        self.require_stand_in("a Linux program as the downloader")
        work = tempfile.mkdtemp(prefix="qm-stubborn-")
        self.addCleanup(shutil.rmtree, work, True)
        started, downloader = os.path.join(work, "started"), os.path.join(work, "downloader")
        with open(downloader, "w") as script:
            script.write(STUBBORN_DOWNLOADER.format(python=sys.executable, started=started))
        os.chmod(downloader, 0o755)
        process, out = harness.start_in_background(
            self, [harness.options.driver, "--downloader", downloader, "--cache-dir", self.cache, "--cancel-grace-ms",
                   "1000"], self.machine.env, stderr=subprocess.PIPE)
        deadline = time.monotonic() + harness.RUN_TIMEOUT_SECONDS
        while not os.path.exists(started):
            self.assertIsNone(process.poll(), "the installer ended before its downloader started")
            self.assertLess(time.monotonic(), deadline, "the downloader never started")
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=harness.RUN_TIMEOUT_SECONDS)
        out.seek(0)
        frames = frames_of(out.read())
        self.assertEqual(process.returncode, EXIT_CANCELLED, (frames[-3:], err[-2000:]))
        self.assertEqual(frames[-1], "The download was cancelled. Run the installer again to resume where it "
                                     "stopped.")


class DriverDownloadTest(DriverTestCase):
    def setUp(self):
        super().setUp()
        # Stock Wine keeps no security descriptors, so the program refuses
        # the cache directory's drive root before it downloads anything.
        self.require_kept_security()
        if download_case.served is None:
            self.skipTest("the compiled-in digest is not the demo payload's; nothing to serve")
        self.machine.env.update(download_case.served.settings())
        download_case.served.script([])

    def payload_digest(self):
        with open(os.path.join(self.cache_linux, "payload.7z"), "rb") as payload:
            return hashlib.sha256(payload.read()).hexdigest()

    def bars(self, frames):
        """The frames that are bars, as (percent, done, total, state, attempt)."""
        found = []
        for frame in frames:
            match = BAR.match(frame)
            if match:
                found.append((float(match[1]), float(match[2]), float(match[3]), match[4],
                              int(match[5]) if match[5] else None))
        return found

    def start_driver(self):
        """The installer in the background, its output in a file."""
        return harness.start_in_background(self, harness.command_for(harness.options.driver, self.driver_args()),
                                           self.machine.env, stderr=subprocess.PIPE)

    def wait_for_status(self, predicate, process, seconds=60):
        return harness.wait_for_status(self, os.path.join(self.cache_linux, "status.txt"), predicate, process,
                                       who="the installer", seconds=seconds)

    def on_disk(self):
        return harness.bytes_on_disk(self.cache_linux)

    def test_a_download_shows_the_bar_and_ends_complete(self):
        # Slow enough for several frames (one every 200 ms).
        download_case.served.script([{"rate": 25_000_000}] * 5)
        result = self.run_driver(*self.driver_args())
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        frames = frames_of(result.stdout)
        self.assertEqual(frames[-1], "The download is complete.")
        bars = self.bars(frames)
        self.assertGreaterEqual(len(bars), 2, frames)
        total_mib = "{:.1f}".format(download_case.served.size // (1024 * 1024 // 10) / 10)
        for percent, done, total, state, attempt in bars:
            self.assertEqual("{:.1f}".format(total), total_mib)
            self.assertLessEqual(done, total)
            self.assertEqual(attempt, 1)
        moving = [state for _, _, _, state, _ in bars if "/s  ETA " in state]
        for state in moving:
            self.assertRegex(state, r"^\d+(\.\d)? (MiB|KiB)/s  ETA ((\d+:)?\d+:\d\d|--:--)$")
        # The first line of a transfer has no speed yet; a later one has.
        self.assertTrue([state for state in moving if "--:--" not in state],
                        "no frame with a time left: {!r}".format(frames))
        percents = [bar[0] for bar in bars]
        self.assertEqual(percents, sorted(percents), "the bar went backwards")
        self.assertEqual(bars[-1][:2], (100.0, float(total_mib)))
        self.assertEqual(bars[-1][3], "complete")
        for frame in frames:
            self.assertLessEqual(len(frame), 79, frame)
        self.assertEqual(self.payload_digest(), self.digest)
        # The log holds the raw lines, as the downloader wrote them.
        lines = progress_lines(self.log)
        self.assertTrue(all(line[0] == "ZTR_PROGRESS" and len(line) == 7 for line in lines), lines[:3])
        self.assertEqual(lines[-1][1], "complete")
        self.assertEqual(lines[0][1], "connecting")
        # With private connection pools (under Wine, tools/wine/build-winhttp's
        # WinHTTP) the downloader took the segments: the probe and four ranges.
        ranges = [download_case.served.header(request, "Range") for request in download_case.served.requests()]
        self.assertEqual(len(ranges), 5 if harness.private_pools() else 1, ranges)

    def test_the_release_description_is_read_by_the_guides_rule(self):
        """Each row of the shared table, as the description beside a copy
        of the downloader: one the rule accepts starts the download (which
        a 404 ends); any other is refused with one message naming the file
        and its first fault, before anything is started."""
        with open(DESCRIPTIONS, encoding="utf-8") as text:
            rows = json.load(text)["rows"]
        values = release_values(harness.options.release_url, download_case.served.size)
        work = tempfile.mkdtemp(prefix="qm-driver-description-")
        self.addCleanup(shutil.rmtree, work, True)
        downloader = os.path.join(work, os.path.basename(harness.options.program))
        shutil.copy2(harness.options.program, downloader)
        for row in rows:
            with self.subTest(row["label"]):
                with open(os.path.join(work, "quellmark-release.ini"), "wb") as description:
                    description.write(description_bytes(row, values))
                download_case.served.script([{"status": 404}])
                requests = len(download_case.served.requests())
                result = self.run_driver("--downloader", harness.program_path(downloader))
                detail = "stdout={!r} stderr={!r}".format(result.stdout[-1000:], result.stderr[-1000:])
                fault = row["fault"]
                if fault is None:
                    self.assertEqual(result.code, 3, detail)
                    continue
                where = f"line {fault['line']}: " if fault["line"] else ""
                # The C runtime's text mode ends a line with CRLF on Windows.
                err = result.stderr.decode("ascii", "replace").replace("\r\n", "\n")
                self.assertEqual(result.code, EXIT_INSTALLER, detail)
                self.assertTrue(err.startswith("installer-driver: ") and
                                err.endswith(f"quellmark-release.ini: {where}{fault['what']}\n"), detail)
                self.assertEqual(len(download_case.served.requests()), requests, "a download was started")

    def test_the_installer_ends_with_the_downloader_though_another_process_holds_the_pipe(self):
        # The downloader's end ends the reading, not the pipe's: the holder
        # would keep it for an hour. Closing the job then ends the holder
        # too, as it would on Windows.
        self.require_stand_in("a Linux program as the wrapper")
        work = tempfile.mkdtemp(prefix="qm-driver-holder-")
        self.addCleanup(shutil.rmtree, work, True)
        holder = PipeHolder(work, harness.options.program)
        self.addCleanup(holder.kill_holder)
        result = self.run_driver("--downloader", holder.path, "--cache-dir", self.cache)
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        self.assertEqual(frames_of(result.stdout)[-1], "The download is complete.")
        self.assertTrue(wait_for_end(holder.ids()[1], harness.RUN_TIMEOUT_SECONDS),
                        "the job's close left the holder running")

    def test_a_killed_installer_leaves_no_downloader_running(self):
        # Slow enough that the downloader would run on for seconds, and the
        # holder (a process the downloader's side started) for an hour.
        self.require_stand_in("a Linux program as the wrapper")
        download_case.served.script([{"rate": 2_000_000}] * 5)
        work = tempfile.mkdtemp(prefix="qm-driver-killed-")
        self.addCleanup(shutil.rmtree, work, True)
        holder = PipeHolder(work, harness.options.program)
        self.addCleanup(holder.kill_holder)
        process, _ = harness.start_in_background(
            self, [harness.options.driver, "--downloader", holder.path, "--cache-dir", self.cache], self.machine.env,
            stderr=subprocess.PIPE)
        ids = wait_for_ids(holder, process)
        self.assertIsNotNone(ids, "the wrapper never started its children")
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > 0, process)
        process.kill()
        process.wait()
        for name, pid in zip(("the wrapper", "the holder", "the downloader"), ids):
            with self.subTest(name):
                self.assertTrue(wait_for_end(pid, harness.RUN_TIMEOUT_SECONDS), f"{name} runs on")

    def test_a_server_fault_shows_retrying_and_the_next_attempt_finishes(self):
        download_case.served.script([{"status": 503}])
        result = self.run_driver(*self.driver_args())
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        frames = frames_of(result.stdout)
        # The wait between attempts (1 s) holds the retrying line for
        # several frames.
        retrying = [bar for bar in self.bars(frames) if bar[3].startswith("retrying")]
        self.assertTrue(retrying, frames)
        self.assertEqual((retrying[0][3], retrying[0][4]), ("retrying, code 100503", 1))
        self.assertEqual(self.bars(frames)[-1][3:], ("complete", 2))
        self.assertEqual(frames[-1], "The download is complete.")
        phases = [line[1] for line in progress_lines(self.log)]
        self.assertIn("retrying", phases)
        self.assertEqual(phases[-1], "complete")

    def test_a_stall_shows_how_long_no_data_came(self):
        # Every connection stops after 2 MB for longer than the program's
        # 5 s receive timeout: at least 2 s of the bar's "no data" before
        # the read fails and the next attempt starts.
        # Without private connection pools (Wine's own WinHTTP lacks option
        # 195) the program takes the single stream, one connection an
        # attempt: one stall there, or all three attempts would meet one.
        download_case.served.script([{"stall_after": 2_000_000, "stall_seconds": 8}] * (5 if harness.private_pools() else 1))
        result = self.run_driver(*self.driver_args())
        self.assertEqual(result.code, 0, result.stderr[-2000:])
        frames = frames_of(result.stdout)
        stalled = [bar[3] for bar in self.bars(frames) if bar[3].startswith("no data for ")]
        self.assertTrue(stalled, frames)
        self.assertRegex(stalled[0], r"^no data for [34] s$")
        self.assertEqual(frames[-1], "The download is complete.")

    def test_ctrl_c_cancels_and_the_next_run_resumes(self):
        download_case.served.script([{"rate": 12_000_000}] * 5)
        process, out = self.start_driver()
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > download_case.served.size // 3,
                             process)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=harness.RUN_TIMEOUT_SECONDS)
        # The installer ends with the downloader's exit code.
        self.assertEqual(process.returncode, EXIT_CANCELLED, err[-2000:])
        out.seek(0)
        frames = frames_of(out.read())
        self.assertEqual(frames[-1], "The download was cancelled. Run the installer again to resume where it "
                                     "stopped.")
        self.assertEqual(self.bars(frames)[-1][3], "cancelled")
        last = progress_lines(self.log)[-1]
        self.assertEqual((last[1], last[6]), ("cancelled", "1223"))
        kept = self.on_disk()
        self.assertGreater(kept, download_case.served.size // 3)
        self.assertFalse(os.path.exists(os.path.join(self.cache_linux, "payload.7z")))

        download_case.served.script([])
        again = self.run_driver(*self.driver_args())
        self.assertEqual(again.code, 0, again.stderr[-2000:])
        self.assertEqual(frames_of(again.stdout)[-1], "The download is complete.")
        self.assertEqual(self.payload_digest(), self.digest)
        # Appended to the same log: the second run starts from what was kept.
        lines = progress_lines(self.log)
        start = max(i for i, line in enumerate(lines) if line[1] == "cancelled") + 1
        downloading = [line for line in lines[start:] if line[1] == "downloading"]
        self.assertTrue(downloading, lines[start:start + 5])
        self.assertEqual(int(downloading[0][2]), kept, "the second run must count what was on disk")
        transfers = [r for r in download_case.served.requests() if download_case.served.header(r, "Range") != "bytes=0-0"]
        self.assertEqual(sum(r["body_bytes"] for r in transfers), download_case.served.size - kept,
                         "the second run must fetch exactly the missing bytes")


if __name__ == "__main__":
    harness.main()
