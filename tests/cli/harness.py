"""Runs quellmark-download as a child process, the way an installer does.

Options (the rest goes to unittest):
  --program PATH         the program under test (the Linux build or the .exe)
  --driver PATH          the example installer of the same build (optional)
  --platform-tool PATH   qm-platform, the stand-in's tool (Linux build)
  --wine PATH            the wine-run wrapper (Windows build)
  --machine-tool PATH    qm-wine-machine.exe, which plays qm-platform's part
                         inside the Wine prefix (Windows build)
  --release-url URL      the compiled-in release URL
  --release-host HOST    the compiled-in release host
  --skip-code N          exit code when every test of the script skipped
                         (ctest's SKIP_RETURN_CODE); default 77

On the Linux build every test gets a fresh machine: a temporary drive C:
(with ProgramData and both Program Files folders, which, like the drive root,
carry the security descriptors of a default Windows installation, whoever
runs the tests) and a private event directory, handed to the program and to
qm-platform through the stand-in's settings. Under Wine the prefix is the
machine: ctest gives each script a prefix of its own (tools/with-wine-prefix),
which its tests share, so each test starts without the product folder in
ProgramData and, where the wineserver keeps descriptors
(tools/wine/build-server), with the default folders' descriptors laid down
again by qm-wine-machine. Each run costs a Wine start (about 0.5 to 1 s), so
cases are tables run as subtests of a few tests.

Skipped tests are listed by name with their reasons; with QM_TEST_SKIP_LOG
set, each is also appended to that file as one line, so tools/test can list
the skips of a whole run.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from typing import NamedTuple, Optional

# Ctrl+C on in this process, so the programs it starts have it on: a shell
# without job control starts a background command with SIGINT ignored, and
# the stand-in, as Windows, passes that on to every child, whose console
# handlers then never run (a test that presses Ctrl+C would wait in vain).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# A Wine start in a prefix not yet booted boots it (about 12 s); a hang must
# still end the test.
RUN_TIMEOUT_SECONDS = 120

STAND_IN_SETTINGS = (
    "QM_PLATFORM_DRIVE_C",
    "QM_PLATFORM_EVENT_DIR",
    "QM_PLATFORM_DRIVE_TYPES",
    "QM_PLATFORM_FAIL_KNOWN_FOLDERS",
    "QM_PLATFORM_CONNECT_TO",
    "QM_PLATFORM_NO_POOLING_OPTION",
    "QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS",
    "QM_PLATFORM_DISK_FREE_BYTES",
    "QM_PLATFORM_DISK_FULL_AFTER",
    "QM_PLATFORM_FAIL_FLUSH",
    "QM_PLATFORM_SLOW_READS",
    "QM_PLATFORM_OUT_OF_HANDLES_AFTER",
    "QM_PLATFORM_FAIL_ALLOCATION_OF",
    "QM_PLATFORM_REGISTRY",
)


class Options(NamedTuple):
    program: str
    platform_tool: Optional[str]
    wine: Optional[str]
    machine_tool: Optional[str]
    release_url: str
    release_host: str
    skip_code: int
    driver: Optional[str]
    # The compiled-in SHA-256, which the release URL names: .../<digest>.7z
    release_digest: str


options: Optional[Options] = None


def parse_options(argv):
    """Takes the harness's options out of argv; returns the rest for unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--platform-tool")
    parser.add_argument("--wine")
    parser.add_argument("--machine-tool")
    parser.add_argument("--release-url", required=True)
    parser.add_argument("--release-host", required=True)
    parser.add_argument("--skip-code", type=int, default=77)
    parser.add_argument("--driver")
    known, rest = parser.parse_known_args(argv)
    if bool(known.platform_tool) == bool(known.wine):
        parser.error("give exactly one of --platform-tool (Linux build) and --wine (Windows build)")
    if bool(known.wine) != bool(known.machine_tool):
        parser.error("--wine goes with --machine-tool")
    digest = known.release_url.rsplit("/", 1)[1][: -len(".7z")]
    return Options(known.program, known.platform_tool, known.wine, known.machine_tool, known.release_url,
                   known.release_host, known.skip_code, known.driver, digest), rest


def under_wine():
    return options.wine is not None


def private_pools():
    """Whether the program's WinHTTP gives a session a connection pool of its
    own (option 195), so that the segmented path runs: on the stand-in, and
    under Wine with tools/wine/build-winhttp's DLL (QM_WINHTTP, which
    tools/wine-run loads); Wine's own refuses the option."""
    return not under_wine() or bool(os.environ.get("QM_WINHTTP"))


PRIVATE_POOLS_REASON = ("a WinHTTP with private connection pools (option 195), which Wine's own lacks: "
                        "tools/wine/build-winhttp's DLL has them (tools/test runs without QM_WINE_STOCK=1)")


def program_path(linux_path):
    """A path as a program of the build under test names it: under Wine the
    Linux file system is drive Z:."""
    if not under_wine():
        return linux_path
    return "Z:" + os.path.abspath(linux_path).replace("/", "\\")


def tool_command(*args):
    """The machine's tool: qm-platform on the Linux build, qm-wine-machine
    inside the Wine prefix (whose events live only while a process holds them:
    its "event serve" stays up where qm-platform's "event create" returns)."""
    if under_wine():
        return [options.wine, options.machine_tool, *args]
    return [options.platform_tool, *args]


_keeps_security = None


def keeps_security():
    """Whether a descriptor given to a directory is the one read back: on the
    stand-in, and under Wine with the wineserver of tools/wine/build-server
    (Debian's builds each one from the Unix owner and mode bits)."""
    global _keeps_security
    if _keeps_security is None:
        _keeps_security = not under_wine() or subprocess.run(
            tool_command("machine", "keeps-security"), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT_SECONDS, check=False).returncode == 0
    return _keeps_security


KEPT_SECURITY_REASON = ("a wineserver that keeps security descriptors (Debian's Wine 8.0 builds each from the Unix "
                        "owner and mode; tools/test runs without QM_WINE_STOCK=1)")


class Result(NamedTuple):
    code: int
    stdout: bytes
    stderr: bytes


class Machine:
    """A fresh emulated machine (Linux build); under Wine, the prefix's own."""

    def __init__(self):
        self.env = {k: v for k, v in os.environ.items() if k not in STAND_IN_SETTINGS}
        self.root = None
        if under_wine():
            self.remove_product_folder()
            if keeps_security():
                self.restore_default_folders()
            return
        # Under the run's TMPDIR, else /var/tmp: it keeps user extended
        # attributes, where the stand-in stores security descriptors; /tmp may
        # be a tmpfs without them.
        self.root = tempfile.mkdtemp(prefix="qm-cli-", dir=os.environ.get("TMPDIR") or "/var/tmp")
        made = subprocess.run(tool_command("machine", "new", self.root), env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS,
                              check=False)
        if made.returncode != 0:
            raise RuntimeError(f"machine new failed: {made.stderr!r}")
        self.env.update(line.split("=", 1) for line in made.stdout.decode().splitlines())

    @property
    def drive_c(self):
        if under_wine():
            if "QM_WINEPREFIX" not in os.environ:
                raise RuntimeError("under Wine the machine is a prefix of its own: run under tools/with-wine-prefix")
            return os.path.join(os.environ["QM_WINEPREFIX"], "drive_c")
        return self.env["QM_PLATFORM_DRIVE_C"]

    @property
    def event_dir(self):
        return self.env["QM_PLATFORM_EVENT_DIR"]

    def restore_default_folders(self):
        """Makes ProgramData and the Program Files folders where missing and
        gives them, and the drive root, their default descriptors."""
        completed = subprocess.run(tool_command("machine", "init"), env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS,
                                   check=False)
        if completed.returncode != 0:
            raise RuntimeError(f"machine init failed: {completed.stderr!r}")

    def remove_product_folder(self):
        """Under Wine: what a test of the program left in the prefix's
        ProgramData, in whatever case it was made."""
        program_data = os.path.join(self.drive_c, "ProgramData")
        for name in os.listdir(program_data):
            if name.lower() == "quellmark":
                shutil.rmtree(os.path.join(program_data, name), ignore_errors=True)

    def entries_under(self, folder):
        """Everything below a folder of drive C:, as relative Linux paths."""
        top = os.path.join(self.drive_c, folder)
        found = []
        for directory, subdirectories, files in os.walk(top):
            for name in subdirectories + files:
                found.append(os.path.relpath(os.path.join(directory, name), top))
        return sorted(found)

    def close(self):
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
        if under_wine():
            self.remove_product_folder()


# The cache of the compiled-in release, as the program is told it.
INSTALLER_CACHE = "C:\\ProgramData\\Quellmark\\InstallerCache"
SEGMENT_FILES = ["segment-{}.part".format(i) for i in range(4)]
# The files that hold the bytes of a download not yet verified.
PART_FILES = ["payload.part"] + SEGMENT_FILES


class CachePaths(NamedTuple):
    windows: str  # as the program is told it (--cache-dir)
    linux: str  # the same folder as this process reaches it on the machine


def cache_paths(machine, digest=None):
    """The cache directory of a release (the compiled-in one unless digest)
    in both forms."""
    digest = digest or options.release_digest
    return CachePaths(INSTALLER_CACHE + "\\" + digest,
                      os.path.join(machine.drive_c, "ProgramData", "Quellmark", "InstallerCache", digest))


def bytes_on_disk(folder, names=PART_FILES):
    """The sizes of those of the files that exist, added up."""
    paths = [os.path.join(folder, name) for name in names]
    return sum(os.path.getsize(path) for path in paths if os.path.exists(path))


# A progress line: ZTR_PROGRESS|phase|done|total|speed|attempt|code
PROGRESS_FIELDS = (("tag", str), ("phase", str), ("done", int), ("total", int), ("speed", int), ("attempt", int),
                   ("code", int))


def progress_parts(line):
    """A progress line's fields as the text (or bytes) between the bars."""
    return line.split(b"|" if isinstance(line, bytes) else "|")


def progress_fields(line):
    """A progress line's fields by name, the numbers as numbers; IndexError
    or ValueError for a line that is not one."""
    parts = progress_parts(line)
    return {name: kind(parts[index]) for index, (name, kind) in enumerate(PROGRESS_FIELDS)}


def progress_lines(text):
    """The lines of an output (bytes or text) as lists of their fields."""
    if isinstance(text, bytes):
        text = text.decode("ascii", "replace")
    return [progress_parts(line) for line in text.splitlines()]


def read_status(path):
    """The status file's line by field name; OSError, IndexError or
    ValueError while there is none or it is not whole."""
    with open(path, "rb") as status:
        return progress_fields(status.read().decode("ascii").strip())


def start_in_background(test, command, env, stdout=None, stderr=subprocess.DEVNULL, reported_args=None,
                        **popen_args):
    """A program in the background, killed when the test ends if it still
    runs; its standard output in a file of its own unless given. Returns
    (process, that output). With reported_args (stderr a file), an exit code
    the program never gives is told as run_program tells it."""
    out = stdout
    if out is None:
        out = tempfile.TemporaryFile()
        test.addCleanup(out.close)
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=stderr, **popen_args)

    def end():
        if process.poll() is None:
            process.kill()
        elif reported_args is not None and process.returncode != -signal.SIGKILL:
            stderr.seek(0)
            report_foreign_exit(process.returncode, stderr.read(), reported_args)
    test.addCleanup(end)
    return process, out


def wait_for_status(test, path, predicate, process, who="the program", seconds=60):
    """The status file's fields (progress_fields) once predicate holds for
    them; fails the test if process ends first or they never do."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = read_status(path)
            if predicate(found):
                return found
        except (OSError, IndexError, ValueError):
            pass
        if process.poll() is not None:
            test.fail("{} ended early with {}".format(who, process.returncode))
        time.sleep(0.02)
    test.fail("the status file never showed what was awaited")


def command_for(program, args):
    """The command line that runs a program of the build under test."""
    command = [program, *args]
    return [options.wine, *command] if under_wine() else command


def program_command(args):
    return command_for(options.program, args)


# The program's own exit codes; under Wine, any other means that Wine (or
# tools/wine-run) ended it before or beside the program's own end.
PROGRAM_EXIT_CODES = (0, 2, 3, 4, 5, 6)


def report_foreign_exit(code, stderr, args):
    """Under Wine, an exit code the program never gives is told on the test's
    stderr with Wine's own (the program's stderr, which carries Wine's and
    tools/wine-run's messages), whatever the test then checks."""
    if under_wine() and code not in PROGRAM_EXIT_CODES:
        text = stderr.decode("utf-8", "replace")
        sys.stderr.write(f"under Wine the program exited with {code}, which it never gives (args={list(args)!r}); "
                         f"stderr of wine-run and Wine:\n{text[-4000:] or '(empty)'}\n")
        sys.stderr.flush()


def run_program(machine, args, timeout=RUN_TIMEOUT_SECONDS, program=None):
    command = command_for(program or options.program, args)
    # Files, not pipes: Wine's helper processes inherit the output handles and
    # keep a pipe open for seconds after the program has exited (measured:
    # 2.6 s per run with pipes, 0.1 s with files).
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        completed = subprocess.run(command, env=machine.env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   timeout=timeout, check=False)
        stdout.seek(0)
        stderr.seek(0)
        result = Result(completed.returncode, stdout.read(), stderr.read())
    if program is None:
        report_foreign_exit(result.code, result.stderr, args)
    return result


class ProgramTestCase(unittest.TestCase):
    """A test with its own machine and helpers to run the program on it."""

    def setUp(self):
        self.machine = Machine()
        self.addCleanup(self.machine.close)

    def run_program(self, *args):
        try:
            return run_program(self.machine, list(args))
        except subprocess.TimeoutExpired:
            self.fail(f"no exit within {RUN_TIMEOUT_SECONDS} s: {list(args)!r}")

    def require_stand_in(self, why):
        if under_wine():
            self.skipTest(f"needs {why} (Linux build only)")

    def require_private_pools(self):
        if not private_pools():
            self.skipTest(f"needs {PRIVATE_POOLS_REASON}")

    def require_kept_security(self):
        if not keeps_security():
            self.skipTest(f"needs {KEPT_SECURITY_REASON}")

    def create_event(self, name, may_fail=False):
        """Plays the installer: creates the named cancel event, which lasts
        until the test ends. With may_fail, returns whether it could."""
        if not under_wine():
            completed = subprocess.run(tool_command("event", "create", name), env=self.machine.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS,
                                       check=False)
            created = completed.returncode == 0
        else:
            holder = self.start_tool("event", "serve", name)
            created = holder.stdout.readline().strip() == b"ready"
        if not may_fail:
            self.assertTrue(created, f"the event {name!r} was not created")
        return created

    def start_tool(self, *args):
        """The machine's tool in the background until the test ends (or its
        standard input is closed), its first line to be read from stdout."""
        said = tempfile.TemporaryFile()
        self.addCleanup(said.close)
        process = subprocess.Popen(tool_command(*args), env=self.machine.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=said)
        process.said = said
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait, RUN_TIMEOUT_SECONDS)
        self.addCleanup(process.stdin.close)
        return process

    def assertFirstLine(self, process, expected):
        """A tool from start_tool answered with its first line; else the test
        fails with what it said on standard error and how it ended."""
        line = process.stdout.readline().strip()
        if line == expected:
            return
        try:
            code = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = "still running"
        process.said.seek(0)
        self.fail(f"{process.args!r}: first line {line!r}, not {expected!r}; exit code {code}; "
                  f"stderr {process.said.read()[-2000:]!r}")

    def assertOutcome(self, result, code, args):
        """Exit code as expected and nothing on standard output."""
        detail = f"args={list(args)!r} stdout={result.stdout!r} stderr={result.stderr[-2000:]!r}"
        self.assertEqual(result.code, code, detail)
        self.assertEqual(result.stdout, b"", detail)


def set_event(machine, name):
    """Plays the installer asking the program to stop."""
    subprocess.run(tool_command("event", "set", name), env=machine.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=RUN_TIMEOUT_SECONDS, check=True)


class CountingResult(unittest.TextTestResult):
    """Counts cases: each subtest is one, a test without subtests is one."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0
        self.failed = 0
        self._with_subtests = set()

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self._with_subtests.add(test.id())
        if err is None:
            self.passed += 1
        else:
            self.failed += 1

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self._with_subtests:
            self.passed += 1

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed += 1

    def addError(self, test, err):
        super().addError(test, err)
        self.failed += 1

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        # A skipped subtest: its test must not count as a pass of its own.
        parent = getattr(test, "test_case", None)
        if parent is not None:
            self._with_subtests.add(parent.id())

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.failed += 1


# What a failing run prints after its results: (title, a function giving the text).
failure_reports = []


def print_on_failure(title, text_of):
    """Has a failing run print text_of() under title (a server's log, say)."""
    failure_reports.append((title, text_of))


def main():
    global options
    options, rest = parse_options(sys.argv[1:])
    for tool in (options.program, options.platform_tool or options.wine, options.machine_tool, options.driver):
        if tool is not None and not os.path.isfile(tool):
            sys.exit(f"not found: {tool}")
    runner = unittest.TextTestRunner(resultclass=CountingResult, verbosity=2, stream=sys.stdout)
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], testRunner=runner, exit=False)
    result = program.result
    report_skips(result.skipped)
    print(f"{result.passed} passed, {result.failed} failed, {len(result.skipped)} skipped")
    if result.failed or not result.wasSuccessful():
        for title, text_of in failure_reports:
            print(f"{title}:\n{text_of() or '(empty)'}", flush=True)
        sys.exit(1)
    if result.skipped and result.passed == 0:
        sys.exit(options.skip_code)
    sys.exit(0)


def report_skips(skipped):
    """Names every skipped test or subtest with its reason."""
    script = os.path.basename(sys.argv[0])
    lines = [f"{script}: {test.id().removeprefix('__main__.')}: {reason}" for test, reason in skipped]
    if lines:
        print(f"skipped: {len(lines)}")
        for line in lines:
            print("  " + line)
    log_path = os.environ.get("QM_TEST_SKIP_LOG")
    if log_path and lines:
        with open(log_path, "a", encoding="utf-8") as log:
            log.write("".join(line + "\n" for line in lines))
