"""A download started without some standard descriptors, as a parent may
start it: a standard handle the parent did not give is no handle, so the
progress lines go nowhere, and never into a file the program opened that
happened to get descriptor 0, 1 or 2 (the lock, a segment, the status file)."""

import hashlib
import os
import subprocess
import threading
import unittest


from cli import harness
from cli.harness import ProgramTestCase
from cli import download_case
# The release server, and its start and stop, are the download cases' own.
from cli.download_case import setUpModule, tearDownModule  # noqa: F401

EVENT = "Local\\QuellmarkDownloadCancel-5d0"
# Files of this size or less are read whole at every look; the payload and
# its parts are judged by the digest of the result instead.
SMALL_FILE = 64 * 1024


class StandardHandlesTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_stand_in("to start the Linux program with its descriptors 0 to 2 closed")
        if download_case.served is None:
            self.skipTest("the compiled-in digest is not the demo payload's; nothing to serve")
        self.machine.env.update(download_case.served.settings())
        self.digest = harness.options.release_digest
        cache, self.cache_linux = harness.cache_paths(self.machine)
        self.args = ["--cache-dir", cache, "--status", cache + "\\status.txt", "--cancel-event", EVENT]
        self.create_event(EVENT)

    def look(self, found):
        """Adds to found every small cache file that holds a progress line but should not."""
        try:
            names = os.listdir(self.cache_linux)
        except FileNotFoundError:
            return
        for name in names:
            path = os.path.join(self.cache_linux, name)
            try:
                if os.path.getsize(path) > SMALL_FILE:
                    continue
                with open(path, "rb") as f:
                    content = f.read()
            except OSError:
                continue  # replaced or removed meanwhile
            # The status file and its temporary hold exactly one line, by design.
            lines = content.count(b"ZTR_PROGRESS")
            if lines > (1 if name in ("status.txt", "status.tmp") else 0):
                found.add(name)

    def test_a_standard_handle_the_parent_did_not_give_is_none(self):
        rows = [
            ("input and output closed", (0, 1)),
            ("output and error closed", (1, 2)),
            ("all three closed", (0, 1, 2)),
        ]
        for label, closed in rows:
            with self.subTest(label):
                subprocess.run([harness.options.program, "--cleanup", self.args[1]], env=self.machine.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=harness.RUN_TIMEOUT_SECONDS, check=False)
                download_case.served.script([])
                # The shell closes them and execs the program in its place; no
                # preexec_fn, which is unsafe beside the server's threads.
                redirects = " ".join("{}<&-".format(fd) for fd in closed)
                process = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" "$@" ' + redirects,
                                            harness.options.program, *self.args],
                                           env=self.machine.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                found = set()
                stop = threading.Event()

                def watch():
                    while not stop.wait(0.02):
                        self.look(found)

                watcher = threading.Thread(target=watch)
                watcher.start()
                try:
                    code = process.wait(timeout=harness.RUN_TIMEOUT_SECONDS)
                finally:
                    stop.set()
                    watcher.join()
                    if process.poll() is None:
                        process.kill()
                self.look(found)
                self.assertEqual(code, 0)
                self.assertEqual(found, set(), "progress lines in cache files")
                with open(os.path.join(self.cache_linux, "payload.7z"), "rb") as payload:
                    self.assertEqual(hashlib.sha256(payload.read()).hexdigest(), self.digest)
                with open(os.path.join(self.cache_linux, "status.txt"), "rb") as status:
                    self.assertTrue(status.read().startswith(b"ZTR_PROGRESS|complete|"))


if __name__ == "__main__":
    harness.main()
