#!/usr/bin/env python3
"""An installer's side of quellmark-download, written from docs/integration.md.

Starts one download, reads the progress lines on a thread of their own
until the program has exited and the pipe holds no more (or polls the status
file instead), cancels when asked (Ctrl+C, or once a given number of bytes
or seconds is reached) by signalling the cancel event, and reports the
outcome from the exit code and the final line. Its release values come from
the release description beside the program, read by the guide's rule and
confirmed by the program's --validate-url-only. Lines are
bounded and checked as the guide says, an exit 0 without "complete" is no
success, and a program that has not stopped 30 s after a cancel is
terminated, which still ends as the user's cancel.

    driver.py --program PATH [--release INI] [--watch pipe|status]
              [--cancel-after-bytes N] [--cancel-after-seconds S] [--json]
              [--platform-tool PATH]

On Windows the event is made with kernel32 through ctypes. With
--platform-tool the driver runs the Linux build of the program on the
stand-in's emulated machine instead, and qm-platform plays the Windows calls
(the event, the ProgramData folder); that is how this repository's tests run it.
"""

import argparse
import ctypes
import json
import os
import queue
import re
import secrets
import select
import signal
import struct
import subprocess
import sys
import threading
import time
from typing import NamedTuple, Optional

RELEASE_DESCRIPTION = "quellmark-release.ini"
EVENT_PREFIX = "Local\\QuellmarkDownloadCancel-"
TAG = "ZTR_PROGRESS"
# The guide's phases; a line with any other word is no progress line.
PHASES = ("verifying", "connecting", "downloading", "complete", "retrying", "cancelled", "error")
FINAL_PHASES = ("complete", "cancelled", "error")
# After the event is signalled the program exits within the guide's cancel
# bound ("A cancel that takes long" in docs/integration.md: about 15 s); past
# this grace, twice that bound, it is terminated, which the guide says is safe (the
# next run resumes), and the end is still the user's cancel.
CANCEL_GRACE_SECONDS = 30
STATUS_POLL_SECONDS = 0.25
# While the program runs the pipe is looked at this often (lines come at most
# every 250 ms).
PIPE_POLL_SECONDS = 0.05
# How long reading goes on after the program's end. What it wrote is in the
# pipe by then (a write returns once its bytes are there) and is read at
# once; the bound only stops another holder of the pipe's write end that
# goes on writing. Far inside the cancel grace.
DRAIN_SECONDS = 2
# The program's longest line is under 120 bytes; a longer one is dropped up
# to its line feed, so output that is no progress line cannot grow memory.
LONGEST_LINE = 4096
# A field as the program writes it: decimal, no sign, no leading zero, no
# space or underscore (which int() would take), and within 64 bits.
PLAIN_NUMBER = re.compile(r"0|[1-9][0-9]{0,19}")

KINDS = {0: "success", 2: "cancelled", 3: "network", 4: "integrity", 5: "system", 6: "configuration"}

# What to tell the user, by exit code, then by code where the guide says more.
ADVICE_BY_EXIT = {
    0: "The payload is downloaded and verified.",
    2: "The download was cancelled. What was downloaded is kept for the next run.",
    3: "The download failed (network). Retry later: the next run resumes.",
    4: "The download was damaged. Run it again; if it happens again, report it.",
    5: "The download failed (system). Report the code.",
    6: "The URL is not the release URL.",
}
ADVICE_BY_CODE = {
    (3, 1460): "The connection is too slow. Retry later: the next run resumes.",
    (3, 12007): "There is no connection to the internet. Retry later.",
    (3, 12029): "The server cannot be reached. Retry later.",
    (3, 12175): "The secure connection failed: check the clock and the proxy.",
    (3, 200001): "Something between this machine and the server alters the download (a proxy or filter).",
    (3, 200003): "Something between this machine and the server alters the download (a proxy or filter).",
    (3, 200004): "Something between this machine and the server alters the download (a proxy or filter).",
    (3, 200005): "Something between this machine and the server alters the download (a proxy or filter).",
    (5, 5): "Access was denied: run the installer elevated. If it persists, the cache is not protected.",
    (5, 32): "Another download of this payload is running, or the status file is held open.",
    (5, 112): "The disk is full: a download needs about 1.25 times the payload's size.",
    (5, 1307): "Run the installer elevated.",
}


class Line(NamedTuple):
    phase: str
    done: int
    total: int
    speed: int
    attempt: int
    code: int
    text: str


def plain_number(field) -> Optional[int]:
    if not PLAIN_NUMBER.fullmatch(field):
        return None
    value = int(field)
    return value if value < 2 ** 64 else None


def parse_line(text) -> Optional[Line]:
    """A progress line, or None for anything else (the guide: ignore it)."""
    fields = text.rstrip("\n").split("|")
    if len(fields) != 7 or fields[0] != TAG or fields[1] not in PHASES:
        return None
    numbers = [plain_number(field) for field in fields[2:]]
    if None in numbers:
        return None
    done, total, speed, attempt, code = numbers
    return Line(fields[1], done, total, speed, attempt, code, text.rstrip("\n"))


class LineSplitter:
    """Cuts a byte stream into lines at line feeds; a line longer than
    LONGEST_LINE is dropped whole."""

    def __init__(self):
        self.partial = b""
        self.overlong = False

    def feed(self, piece):
        lines = []
        while piece:
            at = piece.find(b"\n")
            chunk = piece if at < 0 else piece[:at]
            if not self.overlong:
                if len(self.partial) + len(chunk) > LONGEST_LINE:
                    self.overlong, self.partial = True, b""
                else:
                    self.partial += chunk
            if at < 0:
                break
            if not self.overlong:
                lines.append(self.partial)
            self.partial, self.overlong = b"", False
            piece = piece[at + 1:]
        return lines

    def rest(self):
        return b"" if self.overlong else self.partial


def kind_of(exit_code, final: Optional[Line], terminated_after_cancel):
    """The guide's kind of the end; "abnormal" for an end outside the
    contract, among them an exit 0 without "complete"."""
    if terminated_after_cancel:
        return "cancelled"
    if exit_code == 0 and (final is None or final.phase != "complete"):
        return "abnormal"
    return KINDS.get(exit_code, "abnormal")


def advice(exit_code, final: Optional[Line], terminated_after_cancel=False):
    kind = kind_of(exit_code, final, terminated_after_cancel)
    if kind == "cancelled":
        return ADVICE_BY_EXIT[2]
    if kind == "abnormal":
        return "The download stopped abnormally (killed or crashed). Run it again: it resumes."
    if exit_code == 3 and final and 100000 < final.code < 101000:
        status = final.code - 100000
        if status in (408, 429) or status >= 500:
            return f"The server is busy (HTTP {status}). Retry later."
        if 300 <= status < 400:
            return f"The server redirected the download (HTTP {status}); a sign-in page or proxy may be in the way."
        return f"The server refused the download (HTTP {status}). Report it to the publisher."
    if final and (exit_code, final.code) in ADVICE_BY_CODE:
        return ADVICE_BY_CODE[(exit_code, final.code)]
    if exit_code == 5 and final is None:
        return ("The download did not start: check that the installer runs elevated, that no other download "
                "of this payload runs, and that the cache folder is protected.")
    return ADVICE_BY_EXIT[exit_code]


# The release description, by the one rule of docs/integration.md ("The
# release description"); the words of each fault are those of
# tests/driver/release_descriptions.json, which every reader is tested with.
LONGEST_DESCRIPTION = 16384
HEADER = "[QUELLMARK_RELEASE]"
RELEASE_KEYS = ("VERSION", "HOST", "URL", "SIZE", "SHA256", "CACHE_DIR_IN_PROGRAMDATA")
KEY_LINE = re.compile(r"([A-Z0-9_]+)=(.*)", re.S)
LOWER_HEX = re.compile(r"[0-9a-f]{64}")
SIZE = re.compile(r"[1-9][0-9]{0,19}")
URL_CHECK_SECONDS = 30  # --validate-url-only makes no network access


class DescriptionRefused(Exception):
    """A release description that breaks the rule or that the program refuses."""

    def __init__(self, path, line, what):
        super().__init__(f"{path}: line {line}: {what}" if line else f"{path}: {what}")


def value_fault(key, value):
    if key in ("VERSION", "HOST") and (not value or " " in value):
        return f"{key} is empty or holds a space"
    if key == "SHA256" and not LOWER_HEX.fullmatch(value):
        return "SHA256 is not 64 lowercase hexadecimal digits"
    if key == "SIZE" and not (SIZE.fullmatch(value) and int(value) < 2 ** 64):
        return "SIZE is not 1 to 20 decimal digits without a leading zero within 64 bits"
    return None


def parse_release(data):
    """The six values of a description's bytes, or (line, what) of its
    first fault (line 0: the file as a whole)."""
    if len(data) > LONGEST_DESCRIPTION:
        return None, (0, f"longer than {LONGEST_DESCRIPTION} bytes")
    values, line_of = {}, {}
    header_seen = False
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()  # the last line's LF
    for number, raw in enumerate(lines, 1):
        # One CR before the LF is the line end's; any other is a stray byte.
        if number < len(lines) or data.endswith(b"\n"):
            raw = raw[:-1] if raw.endswith(b"\r") else raw
        for byte in raw:
            if byte < 0x20 or byte > 0x7E:
                return None, (number, f"byte 0x{byte:02X} is not printable ASCII")
        line = raw.decode("ascii")
        if not line or line.startswith(";"):
            continue
        if line == HEADER:
            if header_seen:
                return None, (number, f"a second {HEADER}")
            header_seen = True
            continue
        match = KEY_LINE.fullmatch(line)
        if not match:
            return None, (number, f"not a comment, {HEADER} or KEY=VALUE")
        key, value = match.groups()
        if not header_seen:
            return None, (number, f"{key} before {HEADER}")
        if key not in RELEASE_KEYS:
            continue  # for later builds
        if key in values:
            return None, (number, f"a second {key}")
        fault = value_fault(key, value)
        if fault:
            return None, (number, fault)
        values[key], line_of[key] = value, number
    if not header_seen:
        return None, (0, f"no {HEADER}")
    for key in RELEASE_KEYS:
        if key not in values:
            return None, (0, f"no {key}")
    url = f"https://{values['HOST']}/releases/Quellmark/{values['VERSION']}/{values['SHA256']}.7z"
    if values["URL"] != url:
        return None, (line_of["URL"], "URL is not https://HOST/releases/Quellmark/VERSION/SHA256.7z")
    if values["CACHE_DIR_IN_PROGRAMDATA"] != "Quellmark\\InstallerCache\\" + values["SHA256"]:
        return None, (line_of["CACHE_DIR_IN_PROGRAMDATA"],
                      "CACHE_DIR_IN_PROGRAMDATA is not Quellmark\\InstallerCache\\SHA256")
    return values, None


def read_release(path, program, creation_options):
    """The release description's values, once the rule holds and the
    program it is for takes its URL (which names the digest) for its own;
    else DescriptionRefused."""
    try:
        with open(path, "rb") as description:
            data = description.read(LONGEST_DESCRIPTION + 1)
    except OSError as error:
        raise DescriptionRefused(path, 0, f"cannot be read ({error.strerror})") from None
    values, fault = parse_release(data)
    if fault:
        raise DescriptionRefused(path, *fault)
    try:
        check = subprocess.run([program, "--validate-url-only", values["URL"]], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=URL_CHECK_SECONDS,
                               check=False, **creation_options)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise DescriptionRefused(path, 0, f"the program beside it cannot check its URL ({error})") from None
    if check.returncode != 0:
        raise DescriptionRefused(path, 0, f"the program beside it refuses its URL (exit code {check.returncode}): "
                                          "the description is another build's")
    return values


# --- the platform: the event, ProgramData, paths ------------------------------

class WindowsPlatform:
    """kernel32 and shell32 through ctypes (not run by this repository's tests)."""

    def __init__(self):
        self.kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        self.kernel32.CreateEventW.restype = ctypes.c_void_p
        self.kernel32.CreateEventW.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_wchar_p)
        self.kernel32.SetEvent.argtypes = (ctypes.c_void_p,)
        self.kernel32.CloseHandle.argtypes = (ctypes.c_void_p,)
        self.handle = None

    def create_event(self, name):
        # Manual reset, not signalled; one that existed before is someone else's.
        handle = self.kernel32.CreateEventW(None, True, False, name)
        if not handle:
            raise OSError(ctypes.get_last_error(), "CreateEventW failed")
        if ctypes.get_last_error() == 183:
            self.kernel32.CloseHandle(handle)
            return False
        self.handle = handle
        return True

    def set_event(self, name):
        self.kernel32.SetEvent(self.handle)

    def close_event(self):
        if self.handle:
            self.kernel32.CloseHandle(self.handle)
            self.handle = None

    def program_data(self):
        # The folder the program itself asks for: FOLDERID_ProgramData.
        folder_id = (ctypes.c_byte * 16).from_buffer_copy(
            bytes.fromhex("82 5d ab 62 c1 fd c3 4d a9 dd 07 0d 1d 49 5d 97".replace(" ", "")))
        path = ctypes.c_wchar_p()
        shell32 = ctypes.WinDLL("shell32")
        if shell32.SHGetKnownFolderPath(ctypes.byref(folder_id), 0, None, ctypes.byref(path)) != 0:
            raise OSError("SHGetKnownFolderPath(FOLDERID_ProgramData) failed")
        try:
            return path.value
        finally:
            ctypes.WinDLL("ole32").CoTaskMemFree(path)

    def host_path(self, windows_path):
        return windows_path

    def unread_bytes(self, descriptor, wait_seconds):
        """What the pipe holds (PeekNamedPipe, which never blocks), or None
        once it has ended; waits a moment first when it holds nothing."""
        import _winapi
        import msvcrt
        try:
            available, _ = _winapi.PeekNamedPipe(msvcrt.get_osfhandle(descriptor), 0)
        except BrokenPipeError:
            return None
        if available == 0 and wait_seconds:
            time.sleep(wait_seconds)
        return available

    def creation_options(self):
        # A console of its own, which no Ctrl+C in ours reaches.
        return {"creationflags": subprocess.CREATE_NO_WINDOW}


class StandInPlatform:
    """The Linux build on the stand-in's emulated machine: qm-platform makes
    and signals the event (a manual-reset one), drive C: is a directory."""

    def __init__(self, tool):
        self.tool = tool

    def _event(self, verb, name):
        return subprocess.run([self.tool, "event", verb, name], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, check=False)

    def create_event(self, name):
        if self._event("state", name).returncode == 0:
            return False  # it exists already
        completed = self._event("create", name)
        if completed.returncode != 0:
            raise OSError(f"qm-platform event create failed: {completed.stderr.decode(errors='replace')}")
        return True

    def set_event(self, name):
        self._event("set", name)

    def close_event(self):
        pass  # a stand-in event is a file; it outlives nobody's handle

    def program_data(self):
        return "C:\\ProgramData"

    def unread_bytes(self, descriptor, wait_seconds):
        """What the pipe holds, or None once it has ended (readable with
        nothing in it); waits up to wait_seconds for something first."""
        import fcntl  # POSIX only, as this platform is
        import termios
        readable, _, _ = select.select([descriptor], [], [], wait_seconds)
        if not readable:
            return 0
        available = struct.unpack("i", fcntl.ioctl(descriptor, termios.FIONREAD, b"\0\0\0\0"))[0]
        return available if available else None

    def host_path(self, windows_path):
        drive_c = os.environ["QM_PLATFORM_DRIVE_C"]
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(drive_c, *windows_path[3:].split("\\"))

    def creation_options(self):
        # A session of its own, so a Ctrl+C (SIGINT) meant for the driver
        # does not reach the program.
        return {"start_new_session": True}


# --- the run -------------------------------------------------------------------

class Download:
    def __init__(self, platform, program, cache_in_program_data, watch, cancel_grace=CANCEL_GRACE_SECONDS):
        self.cancel_grace = cancel_grace
        self.platform = platform
        self.program = program
        self.cache = platform.program_data() + "\\" + cache_in_program_data
        self.status = self.cache + "\\status.txt"
        self.watch = watch
        self.lines = queue.Queue()
        self.last: Optional[Line] = None
        self.count = 0
        self.event = None
        self.process = None
        self.reader = None

    def start(self):
        # A fresh name per run: a signalled event of an earlier run would cancel this one.
        for _ in range(8):
            name = EVENT_PREFIX + secrets.token_hex(8)
            if self.platform.create_event(name):
                self.event = name
                break
        else:
            raise OSError("no free cancel-event name")
        # A status line counts only once the file has been replaced after this
        # point: until then it can be an earlier run's.
        self.stale = self._status_identity()
        args = [self.program, "--cache-dir", self.cache, "--status", self.status, "--cancel-event", self.event]
        stdout = subprocess.PIPE if self.watch == "pipe" else subprocess.DEVNULL
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL,
                                        **self.platform.creation_options())
        target = self._read_pipe if self.watch == "pipe" else self._poll_status
        self.reader = threading.Thread(target=target, daemon=True)
        self.reader.start()

    def _read_pipe(self):
        # Its own thread: a pipe nobody reads fills up and stops the program.
        # It reads while the program runs, then what the pipe still holds,
        # and stops once that is read or DRAIN_SECONDS after the end: never
        # at the pipe's end alone, which another holder of its write end (a
        # process the program started) can put off for ever.
        splitter = LineSplitter()
        descriptor = self.process.stdout.fileno()
        ended_at = None
        while True:
            available = self.platform.unread_bytes(descriptor, 0 if ended_at else PIPE_POLL_SECONDS)
            if available is None:
                break  # the pipe has ended
            if available == 0:
                if ended_at is not None:
                    break  # all it wrote has been read
                if self.process.poll() is not None:
                    ended_at = time.monotonic()
                continue
            piece = os.read(descriptor, min(available, 65536))
            if not piece:
                break
            for raw in splitter.feed(piece):
                self._take(raw)
            if ended_at is not None and time.monotonic() - ended_at > DRAIN_SECONDS:
                break
        self._take(splitter.rest())
        self.lines.put(None)

    def _take(self, raw):
        line = parse_line(raw.decode("ascii", errors="replace"))
        if line:
            self.lines.put(line)

    def _status_identity(self):
        try:
            found = os.stat(self.platform.host_path(self.status))
            return (found.st_ino, found.st_mtime_ns, found.st_size)
        except OSError:
            return None

    def _poll_status(self):
        seen = None
        while True:
            running = self.process.poll() is None
            identity = self._status_identity()
            if identity is not None and identity != self.stale and identity != seen:
                try:
                    # Read whole and closed at once, so the rename is never
                    # held up; no more than one line can be.
                    with open(self.platform.host_path(self.status), "rb") as status:
                        text = status.read(LONGEST_LINE + 1).decode("ascii", errors="replace")
                    seen = identity
                    line = parse_line(text)
                    if line:
                        self.lines.put(line)
                except OSError:
                    pass
            if not running:
                break
            time.sleep(STATUS_POLL_SECONDS)
        self.lines.put(None)

    def cancel(self):
        self.platform.set_event(self.event)

    def run(self, on_line, should_cancel, interrupted):
        """Feeds the lines to on_line until the pipe or the process ends;
        returns the exit code. Cancels once should_cancel says so or
        interrupted is set."""
        cancelled_at = None
        self.terminated_after_cancel = False
        started = time.monotonic()
        while True:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                line = False
            if line is None:
                break
            if line:
                self.last = line
                self.count += 1
                on_line(line)
            if cancelled_at is None and interrupted.is_set():
                cancelled_at = self._cancel_now("Ctrl+C")
            if cancelled_at is None and should_cancel(self.last, time.monotonic() - started):
                cancelled_at = self._cancel_now("as asked")
            if (cancelled_at is not None and not self.terminated_after_cancel
                    and time.monotonic() - cancelled_at > self.cancel_grace):
                print(f"no end {self.cancel_grace:g} s after the cancel: terminating the download", flush=True)
                self.process.kill()
                self.terminated_after_cancel = True
        # The reader has taken what the pipe held at the end, or stopped
        # DRAIN_SECONDS after it.
        code = self.process.wait()
        self.reader.join()
        self.platform.close_event()
        return code

    def _cancel_now(self, why):
        print(f"cancelling ({why})", flush=True)
        self.cancel()
        return time.monotonic()


def describe(line: Line):
    if line.phase == "downloading":
        return (f"downloading {line.done / 1e6:.1f} of {line.total / 1e6:.1f} MB "
                f"at {line.speed / 1e6:.1f} MB/s (attempt {line.attempt} of 3)")
    if line.phase == "retrying":
        return f"attempt {line.attempt} failed with code {line.code}; retrying"
    if line.phase in ("cancelled", "error"):
        return f"{line.phase} with code {line.code} ({line.done} bytes kept)"
    return line.phase


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--release", help="the release description (default: quellmark-release.ini beside the "
                                          "program)")
    parser.add_argument("--watch", choices=("pipe", "status"), default="pipe")
    parser.add_argument("--cancel-after-bytes", type=int)
    parser.add_argument("--cancel-after-seconds", type=float)
    parser.add_argument("--json", action="store_true", help="end with the outcome as one JSON object")
    parser.add_argument("--platform-tool", help="qm-platform: run the Linux build on the stand-in")
    parser.add_argument("--cancel-grace", type=float, default=CANCEL_GRACE_SECONDS, help=argparse.SUPPRESS)
    args = parser.parse_args()

    platform = StandInPlatform(args.platform_tool) if args.platform_tool else WindowsPlatform()
    release_path = args.release or os.path.join(os.path.dirname(os.path.abspath(args.program)), RELEASE_DESCRIPTION)
    try:
        release = read_release(release_path, args.program, platform.creation_options())
    except DescriptionRefused as refused:
        # Nothing started: no event, no download.
        print(f"driver.py: {refused}", file=sys.stderr, flush=True)
        sys.exit(1)
    download = Download(platform, args.program, release["CACHE_DIR_IN_PROGRAMDATA"], args.watch, args.cancel_grace)

    def should_cancel(last, elapsed):
        if args.cancel_after_seconds is not None and elapsed >= args.cancel_after_seconds:
            return True
        return args.cancel_after_bytes is not None and last is not None and last.done >= args.cancel_after_bytes

    # Ctrl+C asks for a cancel; the program, in a console or session of its
    # own, does not see it and stops through the event.
    interrupted = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: interrupted.set())
    download.start()
    exit_code = download.run(lambda line: print(describe(line), flush=True), should_cancel, interrupted)
    final = download.last if download.last and download.last.phase in FINAL_PHASES else None
    kind = kind_of(exit_code, final, download.terminated_after_cancel)
    outcome = {
        "exit": exit_code,
        "kind": kind,
        "final_line": final.text if final else None,
        "code": final.code if final else None,
        "lines": download.count,
        "advice": advice(exit_code, final, download.terminated_after_cancel),
        "payload": download.cache + "\\payload.7z" if kind == "success" else None,
    }
    print(outcome["advice"], flush=True)
    if args.json:
        print(json.dumps(outcome), flush=True)
    sys.exit(0 if kind == "success" else 1)


if __name__ == "__main__":
    main()
