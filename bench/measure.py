"""One command, measured from outside: wall and CPU time, peak RSS, peak
private anonymous memory, and the time each line of its output and each file
event in a watched directory was seen.

Everything is read in one loop on one thread (select over the command's
stdout, an inotify descriptor and a pidfd of the process), so a line's time
stamp is taken when it arrives, not after a thread switch.
"""
import ctypes
import os
import re
import select
import signal
import struct
import subprocess
import tempfile
import time

GNU_TIME = "/usr/bin/time"
RUN_TIMEOUT_SECONDS = 600

# inotify(7)
IN_MODIFY = 0x002
IN_CLOSE_WRITE = 0x008
IN_CLOSE_NOWRITE = 0x010
IN_MOVED_FROM = 0x040
IN_MOVED_TO = 0x080
_EVENT = struct.Struct("iIII")

# A mapping of /proc/PID/smaps is anonymous when it has no inode; [heap],
# [stack] and [anon:...] are, the kernel's own pages are not.
_SMAPS = re.compile(rb"^(?:[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ (\d+) *(.*)|Anonymous: +(\d+) kB)$", re.M)
_KERNEL_MAPPINGS = (b"[vdso]", b"[vvar]", b"[vsyscall]", b"[vvar_vclock]", b"[uprobes]")


class Run:
    """What one process did: exit code (-N for signal N), times, memory, lines and file events."""

    def __init__(self):
        self.code = None
        self.started = 0.0      # time.time() just before the process was started
        self.wall = 0.0
        self.cpu = 0.0
        self.system = 0.0       # of cpu, in the kernel
        self.rss_kib = 0
        self.anon_kib = None    # None: never sampled (the process ended first)
        self.samples = 0
        self.lines = []         # (time.time(), text)
        self.events = []        # (time.time(), mask, file name)


def private_anonymous_kib(pid):
    """Sum of Anonymous: over the anonymous mappings of pid, or None once it is gone.

    This is the memory that is the process's own: a file-backed mapping (a
    shared library's text, or its data pages that were never written) is left
    out, as are the pages it copied on write from a file mapping.
    """
    try:
        with open("/proc/{}/smaps".format(pid), "rb") as text:
            data = text.read()
    except OSError:
        return None
    if not data:
        return None
    total, anonymous = 0, False
    for inode, name, kib in _SMAPS.findall(data):
        if inode:
            name = name.strip()
            anonymous = inode == b"0" and (not name or (name.startswith(b"[") and name not in _KERNEL_MAPPINGS))
        elif anonymous:
            total += int(kib)
    return total


def children_of(pid):
    try:
        with open("/proc/{0}/task/{0}/children".format(pid)) as text:
            return [int(child) for child in text.read().split()]
    except OSError:
        return []


def descendants_of(pid):
    found, pending = [], children_of(pid)
    while pending:
        child = pending.pop()
        found.append(child)
        pending += children_of(child)
    return found


def kill_command_of(time_pid):
    """SIGKILL to the command that GNU time runs and everything it started (time then reports and ends)."""
    for pid in descendants_of(time_pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Inotify:
    """A watch on one directory, through libc (Python has no binding of its own)."""

    _libc = None

    def __init__(self):
        if Inotify._libc is None:
            Inotify._libc = ctypes.CDLL(None, use_errno=True)
        self.fd = Inotify._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.watching = False

    def watch(self, directory, mask):
        if Inotify._libc.inotify_add_watch(self.fd, os.fsencode(directory), mask) >= 0:
            self.watching = True
        return self.watching

    def read(self):
        """[(mask, name)] of the events queued now."""
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        events, offset = [], 0
        while offset + _EVENT.size <= len(data):
            _, mask, _, length = _EVENT.unpack_from(data, offset)
            name = data[offset + _EVENT.size:offset + _EVENT.size + length].rstrip(b"\0").decode(errors="replace")
            events.append((mask, name))
            offset += _EVENT.size + length
        return events

    def close(self):
        os.close(self.fd)


def run_command(command, env=None, output=None, lines=False, watch=None, kill_when=None, sample_seconds=0.01,
                watch_mask=IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_FROM | IN_MOVED_TO):
    """Runs command under GNU time and returns its Run.

    GNU time reports the peak RSS (wait4 on a child of this Python process
    would count the forked Python's pages: 13.8 MiB for `true`, against
    0.9 MiB through GNU time); CPU time is wait4's on GNU time, which includes
    the command it waited for. With lines, stdout is read as it comes and each
    line is time-stamped; watch is then a function that gives a directory to
    watch once the first line has arrived (the program creates its cache
    directory before its first line) and (mask, name) pairs of the events in
    watch_mask are logged with their time. Private anonymous memory is sampled every sample_seconds
    (0: not at all). kill_when, if given, is asked every 2 ms; when it returns
    true, the command is killed with SIGKILL.
    """
    report = tempfile.NamedTemporaryFile(prefix="time-", delete=False)
    report.close()
    run = Run()
    sink = None if lines else open(output or os.devnull, "wb")
    notify = None
    try:
        run.started = time.time()
        started = time.monotonic()
        process = subprocess.Popen([GNU_TIME, "-f", "%M", "-o", report.name, *command], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if lines else sink,
                                   stderr=subprocess.STDOUT)
        pidfd = os.pidfd_open(process.pid)
        pipe = process.stdout.fileno() if lines else None
        pending = b""
        deadline = started + RUN_TIMEOUT_SECONDS
        next_sample = started if sample_seconds else float("inf")
        target = None
        status = usage = None

        def take_lines(stamp, chunk):
            nonlocal pending, notify
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                run.lines.append((stamp, line.decode(errors="replace")))
            if complete and watch and notify is None:
                notify = Inotify()
            if notify is not None and not notify.watching:
                notify.watch(watch(), watch_mask)

        try:
            while status is None:
                now = time.monotonic()
                if now >= deadline:
                    kill_command_of(process.pid)
                    deadline = float("inf")
                if now >= next_sample:
                    if target is None:
                        found = children_of(process.pid)
                        target = found[0] if found else None
                    if target is not None:
                        kib = private_anonymous_kib(target)
                        if kib is not None:
                            run.anon_kib = max(run.anon_kib or 0, kib)
                            run.samples += 1
                    next_sample = now + sample_seconds
                if kill_when is not None and kill_when():
                    kill_command_of(process.pid)
                    kill_when = None
                wake = min(next_sample, deadline, now + 0.002 if kill_when else float("inf"), now + 1)
                waiting = [pidfd] + ([pipe] if pipe is not None else []) + ([notify.fd] if notify else [])
                ready, _, _ = select.select(waiting, [], [], max(0.0, wake - time.monotonic()))
                stamp = time.time()
                if pipe in ready:
                    chunk = os.read(pipe, 65536)
                    if chunk:
                        take_lines(stamp, chunk)
                    else:
                        pipe = None
                if notify is not None and notify.fd in ready:
                    run.events += [(stamp, mask, name) for mask, name in notify.read()]
                if pidfd in ready:
                    _, status, usage = os.wait4(process.pid, 0)
        finally:
            os.close(pidfd)
        run.wall = time.monotonic() - started
        ended = run.started + run.wall
        if lines:
            # Whatever was written just before the exit and not read yet.
            while pipe is not None:
                chunk = os.read(pipe, 65536)
                if not chunk:
                    break
                take_lines(ended, chunk)
            if pending:
                run.lines.append((ended, pending.decode(errors="replace")))
            process.stdout.close()
        if notify is not None:
            run.events += [(ended, mask, name) for mask, name in notify.read()]
        code = os.waitstatus_to_exitcode(status)
        with open(report.name) as text:
            report_lines = text.read().splitlines()
    finally:
        os.unlink(report.name)
        if sink is not None:
            sink.close()
        if notify is not None:
            notify.close()
    for line in report_lines:
        if line.startswith("Command terminated by signal "):
            code = -int(line.split()[-1])
    run.code = code
    run.rss_kib = int(report_lines[-1]) if report_lines and report_lines[-1].isdigit() else 0
    run.cpu = usage.ru_utime + usage.ru_stime
    run.system = usage.ru_stime
    return run


class Measured:
    """One round of one command: the sum of the runs it took (a download, then its digest)."""

    def __init__(self, round_number):
        self.round = round_number
        self.wall = 0.0
        self.cpu = 0.0
        self.system = 0.0
        self.rss_kib = 0
        self.anon_kib = None
        self.error = None
        self.load = None        # the machine's 1-minute load average when the round started
        self.extra = {}         # phases, nginx's request times, resume figures

    def add(self, run):
        self.wall += run.wall
        self.cpu += run.cpu
        self.system += run.system
        self.rss_kib = max(self.rss_kib, run.rss_kib)
        if run.anon_kib is not None:
            self.anon_kib = max(self.anon_kib or 0, run.anon_kib)

    def record(self):
        return {"round": self.round, "wall": self.wall, "cpu": self.cpu, "system": self.system, "rss_kib": self.rss_kib,
                "anon_kib": self.anon_kib, "error": self.error, "load": self.load, **self.extra}
