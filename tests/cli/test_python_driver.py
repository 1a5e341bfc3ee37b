"""The example installer driver (examples/python-driver/driver.py), written
from docs/integration.md alone, against the real program and the release
server over real TLS: a download read from the pipe or from the status file,
a cancel on request (as asked, or by Ctrl+C), and the outcomes it reports;
and against a child that writes what no program should, which must neither
crash it, nor grow its memory, nor pass for a success."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest


from cli import harness
from cli.harness import ProgramTestCase
from cli import download_case
from cli.pipe_holder import PipeHolder
from cli.release_descriptions import DESCRIPTIONS, description_bytes, release_values
# The release server, and its start and stop, are the download cases' own.
from cli.download_case import setUpModule, tearDownModule  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(ROOT, "examples", "python-driver", "driver.py")

CACHE_SDDL = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
USER_OWNED_SDDL = "O:S-1-5-21-1-2-3-1001G:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
# Slow enough that a cancel lands in the middle: four connections at this
# rate each take about a second for the demo payload.
SLOW = [{"rate": 12_000_000}] * 5


class DriverTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_stand_in("qm-platform to play the installer's event (the driver runs the Linux build)")
        if download_case.served is None:
            self.skipTest("the compiled-in digest is not the demo payload's; nothing to serve")
        self.machine.env.update(download_case.served.settings())
        download_case.served.script([])
        self.digest = harness.options.release_digest
        self.cache, self.cache_linux = harness.cache_paths(self.machine)

    def command(self, *extra):
        return [sys.executable, DRIVER, "--program", harness.options.program, "--platform-tool",
                harness.options.platform_tool, "--json", *extra]

    def start_driver(self, *extra):
        """The driver in a session of its own, as a terminal would run it;
        its output in a file."""
        return harness.start_in_background(self, self.command(*extra), self.machine.env, stderr=subprocess.STDOUT,
                                           start_new_session=True)

    def finish(self, driver, out):
        driver.wait(timeout=harness.RUN_TIMEOUT_SECONDS)
        out.seek(0)
        text = out.read().decode("utf-8", errors="replace")
        lines = text.splitlines()
        self.assertTrue(lines and lines[-1].startswith("{"), text[-2000:])
        return json.loads(lines[-1]), lines[:-1], driver.returncode

    def drive(self, *extra):
        return self.finish(*self.start_driver(*extra))

    def cleanup_cache(self):
        result = self.run_program("--cleanup", self.cache)
        self.assertEqual(result.code, 0)

    def on_disk(self):
        return harness.bytes_on_disk(self.cache_linux)

    def test_a_download_is_followed_through_the_pipe_or_the_status_file(self):
        rows = [
            {"label": "the pipe, read on a thread", "watch": "pipe", "shown": ["connecting", "verifying", "complete"]},
            {"label": "the status file, polled", "watch": "status", "shown": ["complete"]},
        ]
        for row in rows:
            with self.subTest(row["label"]):
                self.cleanup_cache()
                outcome, shown, status = self.drive("--watch", row["watch"])
                self.assertEqual((status, outcome["exit"], outcome["kind"]), (0, 0, "success"), shown)
                self.assertTrue(outcome["final_line"].startswith("ZTR_PROGRESS|complete|"), outcome)
                for phase in row["shown"]:
                    self.assertIn(phase, shown)
                self.assertEqual(outcome["payload"], self.cache + "\\payload.7z")
                with open(os.path.join(self.cache_linux, "payload.7z"), "rb") as payload:
                    self.assertEqual(hashlib.sha256(payload.read()).hexdigest(), self.digest)

    def test_a_cancel_on_request_ends_the_run_and_keeps_its_bytes(self):
        rows = [
            {"label": "once a byte count is reached", "args": ["--cancel-after-bytes", "10000000"], "ctrl_c": False},
            {"label": "by Ctrl+C to the driver's terminal", "args": [], "ctrl_c": True},
        ]
        for row in rows:
            with self.subTest(row["label"]):
                self.cleanup_cache()
                download_case.served.script(SLOW)
                driver, out = self.start_driver(*row["args"])
                if row["ctrl_c"]:
                    self.wait_for_bytes(driver)
                    # As a terminal does: SIGINT to the whole foreground group.
                    # The program runs in a session of its own and must stop
                    # through the event, not the signal.
                    os.killpg(driver.pid, signal.SIGINT)
                outcome, shown, status = self.finish(driver, out)
                self.assertEqual((status, outcome["exit"], outcome["kind"], outcome["code"]),
                                 (1, 2, "cancelled", 1223), shown)
                self.assertTrue(outcome["final_line"].startswith("ZTR_PROGRESS|cancelled|"), outcome)
                kept = self.on_disk()
                self.assertGreater(kept, 0)
                self.assertLessEqual(harness.progress_fields(outcome["final_line"])["done"], kept)
                self.assertFalse(os.path.exists(os.path.join(self.cache_linux, "payload.7z")))

    def test_the_release_description_is_read_by_the_guides_rule(self):
        """Each row of the shared table: a description the rule accepts
        starts the download (which a 404 ends at once); any other is
        refused with one message naming the file and its first fault, and
        nothing is started: no event, no status line."""
        with open(DESCRIPTIONS, encoding="utf-8") as text:
            rows = json.load(text)["rows"]
        values = release_values(harness.options.release_url, download_case.served.size)
        work = tempfile.mkdtemp(prefix="qm-description-")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "quellmark-release.ini")
        for row in rows:
            with self.subTest(row["label"]):
                with open(path, "wb") as description:
                    description.write(description_bytes(row, values))
                download_case.served.script([{"status": 404}])
                before = self.traces()
                completed = subprocess.run(self.command("--release", path), env=self.machine.env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           timeout=harness.RUN_TIMEOUT_SECONDS, check=False)
                detail = (completed.stdout[-2000:], completed.stderr[-2000:])
                fault = row["fault"]
                if fault is None:
                    outcome = json.loads(completed.stdout.decode().splitlines()[-1])
                    self.assertEqual((outcome["exit"], outcome["code"]), (3, 100404), detail)
                    continue
                where = f"line {fault['line']}: " if fault["line"] else ""
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr.decode()),
                                 (1, b"", f"driver.py: {path}: {where}{fault['what']}\n"), detail)
                self.assertEqual(self.traces(), before, "something was started")

    def traces(self):
        """What a started run leaves: its event, its status line."""
        try:
            status = os.stat(os.path.join(self.cache_linux, "status.txt")).st_mtime_ns
        except FileNotFoundError:
            status = None
        return sorted(os.listdir(self.machine.event_dir)), status

    def test_the_driver_ends_with_the_program_though_another_process_holds_the_pipe(self):
        # The program's own exit ends the reading, not the pipe's end: the
        # holder lives on (an hour), and the driver has still ended, with
        # the program's outcome.
        self.cleanup_cache()
        work = tempfile.mkdtemp(prefix="qm-pipe-holder-")
        self.addCleanup(shutil.rmtree, work, True)
        holder = PipeHolder(work, harness.options.program)
        self.addCleanup(holder.kill_holder)
        command = [sys.executable, DRIVER, "--program", holder.path, "--release", self.release_beside_program(),
                   "--platform-tool", harness.options.platform_tool, "--json"]
        try:
            completed = subprocess.run(command, env=self.machine.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       timeout=harness.RUN_TIMEOUT_SECONDS, check=False)
        except subprocess.TimeoutExpired:
            self.fail("the driver waited for the pipe's end, which the holder keeps away")
        text = completed.stdout.decode("utf-8", errors="replace")
        outcome = json.loads(text.splitlines()[-1])
        self.assertEqual((completed.returncode, outcome["kind"]), (0, "success"), text[-2000:])
        self.assertTrue(outcome["final_line"].startswith("ZTR_PROGRESS|complete|"), outcome)
        self.assertTrue(holder.holder_alive(), "the holder had ended: the row shows nothing")

    def release_beside_program(self):
        return os.path.join(os.path.dirname(harness.options.program), "quellmark-release.ini")

    def wait_for_bytes(self, driver):
        harness.wait_for_status(self, os.path.join(self.cache_linux, "status.txt"),
                                lambda f: f["phase"] == "downloading" and f["done"] > 0, driver, who="the driver")

    def test_the_outcome_says_what_ended_the_run(self):
        rows = [
            {"label": "HTTP 404", "script": [{"status": 404}], "exit": 3, "code": 100404, "advice": "HTTP 404"},
            {"label": "HTTP 503 in every attempt", "script": [{"status": 503}] * 3, "exit": 3, "code": 100503,
             "advice": "busy"},
            {"label": "a cache root owned by a user, followed through the status file", "refused": True,
             "script": [], "exit": 5, "code": None, "advice": "did not start"},
        ]
        for row in rows:
            with self.subTest(row["label"]):
                self.cleanup_cache()
                download_case.served.script(row["script"])
                extra = []
                if row.get("refused"):
                    stale = self.refuse_cache_with_stale_status()
                    extra = ["--watch", "status"]
                outcome, shown, status = self.drive(*extra)
                self.assertEqual((status, outcome["exit"], outcome["code"]), (1, row["exit"], row["code"]), shown)
                self.assertIn(row["advice"], outcome["advice"])
                if row.get("refused"):
                    # No line at all; the earlier run's line is not taken for this run's.
                    self.assertEqual((outcome["final_line"], outcome["lines"]), (None, 0))
                    with open(os.path.join(self.cache_linux, "status.txt"), "rb") as status_file:
                        self.assertEqual(status_file.read(), stale)
                    self.allow_cache()

    def refuse_cache_with_stale_status(self):
        """A finished earlier run's status file under a cache root that a
        user owns: the program must refuse the cache before writing."""
        os.makedirs(self.cache_linux, exist_ok=True)
        stale = b"ZTR_PROGRESS|complete|61477609|61477609|1000|1|0\n"
        with open(os.path.join(self.cache_linux, "status.txt"), "wb") as status_file:
            status_file.write(stale)
        self.plant("C:\\ProgramData\\Quellmark", CACHE_SDDL)
        self.plant("C:\\ProgramData\\Quellmark\\InstallerCache", USER_OWNED_SDDL)
        self.plant(self.cache, CACHE_SDDL)
        return stale

    def allow_cache(self):
        self.plant("C:\\ProgramData\\Quellmark\\InstallerCache", CACHE_SDDL)

    def plant(self, windows_path, sddl):
        completed = subprocess.run([harness.options.platform_tool, "sd", "set", windows_path, sddl],
                                   env=self.machine.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=harness.RUN_TIMEOUT_SECONDS, check=False)
        self.assertEqual(completed.returncode, 0, f"qm-platform sd set failed: {completed.stderr!r}")


CHILD = """#!{python}
import sys, time
if sys.argv[1:2] == ["--validate-url-only"]:
    sys.exit(0)  # the release description beside it is its own
out = sys.stdout.buffer
{body}
out.flush()
sys.exit({exit})
"""
COMPLETE = 'out.write(b"ZTR_PROGRESS|complete|61477609|61477609|1000|1|0\\n")'
# Runs the driver and writes the largest resident size of it and its child
# (KiB) to a file: the driver waits for its child, so RUSAGE_CHILDREN covers both.
MEASURED = ("import resource, subprocess, sys; code = subprocess.run(sys.argv[2:]).returncode; "
            "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)); "
            "sys.exit(code)")


class HostileChildTest(ProgramTestCase):
    """The driver against a child that plays the downloader badly."""

    def setUp(self):
        super().setUp()
        self.require_stand_in("qm-platform to play the installer's event (the driver runs the Linux build)")
        self.dir = tempfile.mkdtemp(prefix="qm-hostile-child-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def drive_child(self, body, exit_code, *extra):
        child = os.path.join(self.dir, "downloader")
        with open(child, "w") as script:
            script.write(CHILD.format(python=sys.executable, body=body, exit=exit_code))
        os.chmod(child, 0o755)
        release = os.path.join(os.path.dirname(harness.options.program), "quellmark-release.ini")
        measured = os.path.join(self.dir, "maxrss")
        command = [sys.executable, "-c", MEASURED, measured, sys.executable, DRIVER, "--program", child,
                   "--release", release, "--platform-tool", harness.options.platform_tool, "--json", *extra]
        completed = subprocess.run(command, env=self.machine.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=harness.RUN_TIMEOUT_SECONDS, check=False)
        text = completed.stdout.decode("utf-8", errors="replace")
        lines = text.splitlines()
        self.assertTrue(lines and lines[-1].startswith("{"), text[-3000:])
        with open(measured) as size:
            return json.loads(lines[-1]), completed.returncode, int(size.read()), text[-3000:]

    def test_output_that_is_no_progress_line_is_ignored_and_decides_nothing(self):
        line = 'out.write(b"ZTR_PROGRESS|{}|{}|61477609|0|1|0\\n")'
        rows = [
            # (label, child's body, its exit code, kind, lines taken)
            ("a 400-digit field, then complete", line.format("downloading", "9" * 400) + "\n" + COMPLETE, 0,
             "success", 1),
            ("a field above 64 bits", line.format("downloading", 2 ** 64), 3, "network", 0),
            ("signed, underscored and space-padded numbers",
             "\n".join(line.format("downloading", n) for n in ("-5", "+1", " 7", "7 ", "1_000", "007")), 3,
             "network", 0),
            ("an unknown phase, then exit 0", line.format("finished", 1), 0, "abnormal", 0),
            ("exit 0 with no line at all", "", 0, "abnormal", 0),
            ("exit 0 after a downloading line", line.format("downloading", 1), 0, "abnormal", 1),
            ("a line of 256 MiB with no line feed, then exit 0",
             "chunk = b'x' * (1 << 20)\nfor _ in range(256):\n    out.write(chunk)", 0, "abnormal", 0),
        ]
        for label, body, exit_code, kind, taken in rows:
            with self.subTest(label):
                outcome, status, max_rss_kib, text = self.drive_child(body, exit_code)
                self.assertEqual((outcome["exit"], outcome["kind"], outcome["lines"]), (exit_code, kind, taken), text)
                self.assertEqual(status, 0 if kind == "success" else 1, text)
                if kind != "success":
                    self.assertNotIn("downloaded and verified", outcome["advice"])
                    self.assertIsNone(outcome["payload"])
                # Driver and child together: Python itself, never the line.
                self.assertLess(max_rss_kib, 128 * 1024, text)

    def test_a_child_that_ignores_the_cancel_is_ended_and_the_end_is_the_cancel(self):
        body = ('out.write(b"ZTR_PROGRESS|downloading|1|61477609|0|1|0\\n")\nout.flush()\n'
                'time.sleep(600)')
        outcome, status, _, text = self.drive_child(body, 0, "--cancel-after-seconds", "0.2", "--cancel-grace", "1")
        self.assertEqual((status, outcome["kind"]), (1, "cancelled"), text)
        self.assertIn("cancelled", outcome["advice"])
        self.assertNotIn("crashed", outcome["advice"])
        self.assertIn("terminating the download", text)


if __name__ == "__main__":
    harness.main()
