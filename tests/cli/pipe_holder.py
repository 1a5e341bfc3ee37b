"""A downloader started through a wrapper that leaves a child of its own
holding standard output: what an installer meets when a process it did not
start keeps the pipe's write end after the downloader has ended. The wrapper
runs the real program on the same standard output, ends with its exit code
(and answers --validate-url-only as the program does), and writes the ids of
itself, the holder and the program once both run. Linux build only: the
wrapper is a Linux program."""

import os
import select
import sys
import time

WRAPPER = """#!{python}
import os, subprocess, sys
program = {program!r}
if sys.argv[1:2] == ["--validate-url-only"]:
    os.execv(program, [program] + sys.argv[1:])
# Holds standard output (inherited) for an hour, or until it is killed.
holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"], stdin=subprocess.DEVNULL)
downloader = subprocess.Popen([program] + sys.argv[1:], stdin=subprocess.DEVNULL)
with open({ids!r} + ".tmp", "w") as ids:
    ids.write("{{}} {{}} {{}}".format(os.getpid(), holder.pid, downloader.pid))
os.rename({ids!r} + ".tmp", {ids!r})
sys.exit(downloader.wait())
"""


class PipeHolder:
    def __init__(self, directory, program):
        self.path = os.path.join(directory, "holding-downloader")
        self.ids_path = os.path.join(directory, "holding-downloader.ids")
        with open(self.path, "w") as script:
            script.write(WRAPPER.format(python=sys.executable, program=program, ids=self.ids_path))
        os.chmod(self.path, 0o755)

    def ids(self):
        """(wrapper, holder, program), once the wrapper has started both; else None."""
        try:
            with open(self.ids_path) as ids:
                return tuple(int(n) for n in ids.read().split())
        except FileNotFoundError:
            return None

    def holder_alive(self):
        ids = self.ids()
        if ids is None:
            return False
        try:
            os.kill(ids[1], 0)
        except ProcessLookupError:
            return False
        # A zombie has ended too: it holds no descriptor.
        with open(f"/proc/{ids[1]}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"

    def kill_holder(self):
        ids = self.ids()
        if ids is not None:
            try:
                os.kill(ids[1], 9)
            except ProcessLookupError:
                pass


def wait_for_end(pid, seconds):
    """Whether the process (not this one's child) has ended within seconds:
    a wait on its pidfd, not a poll of its state."""
    try:
        descriptor = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([descriptor], [], [], seconds)
        return bool(ready)
    finally:
        os.close(descriptor)


def wait_for_ids(holder, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ids = holder.ids()
        if ids is not None:
            return ids
        if process is not None and process.poll() is not None:
            return None
        time.sleep(0.02)
    return None
