"""What a power cut keeps, one table: the stand-in cuts the power at one
call of the merge or of the hand-over to the single stream (everything not
yet flushed is lost, the process dies), and the next run, with the power
back, completes without trusting a byte that was never flushed (the digest
would fail, or a resume would start after it) and without fetching again a
byte that was flushed (the server's record of the body bytes it sent).

The merge rows start from four complete segment files; the hand-over rows
from two segments merged into payload.part, 1,000 bytes of a block that was
never flushed after them, and the other two segment files, on a volume with
no room left, so that the room check declines and hands the merged segments
over."""

import os
import shutil
from typing import NamedTuple


from cli import harness
from cli.download_case import SEGMENT_FILES, DownloadCase, is_probe, setUpModule, tearDownModule  # noqa: F401

WAIT_SECONDS = 120
KILLED = -9
NO_ROOM = {"QM_PLATFORM_DISK_FREE_BYTES": "0"}
UNFLUSHED_TAIL = 1000
# The merge copies 131,072 bytes a block (src/segmented/segment_merge.h).
MERGE_BLOCK = 131072


class Row(NamedTuple):
    label: str
    cut: str  # QM_PLATFORM_POWER_CUT: CALL:NAME:N


MERGE_ROWS = [
    Row("the merge's cut of payload.part", "SetEndOfFile:payload.part:1"),
    Row("the merge's first block", "WriteFile:payload.part:1"),
    Row("a block inside the first segment", "WriteFile:payload.part:30"),
    *(Row("the merge's flush of segment {}".format(i), "FlushFileBuffers:payload.part:{}".format(i + 1))
      for i in range(4)),
    *(Row("the delete of segment {}".format(i), "DeleteFileW:segment-{}.part:1".format(i)) for i in range(4)),
    Row("the rename to payload.7z", "MoveFileExW:payload.part:1"),
    Row("the removal of segments.validator.txt after the rename", "DeleteFileW:segments.validator.txt:1"),
]

HAND_OVER_ROWS = [
    Row("the hand-over's cut of payload.part", "SetEndOfFile:payload.part:1"),
    Row("the flush of that cut", "FlushFileBuffers:payload.part:1"),
    Row("validator.txt emptied", "SetEndOfFile:validator.txt:1"),
    Row("validator.txt written", "WriteFile:validator.txt:1"),
    Row("validator.txt flushed", "FlushFileBuffers:validator.txt:1"),
    Row("the delete of segment 2", "DeleteFileW:segment-2.part:1"),
    Row("the delete of segment 3", "DeleteFileW:segment-3.part:1"),
    Row("the delete of segments.validator.txt", "DeleteFileW:segments.validator.txt:1"),
]


class PowerCutTest(DownloadCase):
    def setUp(self):
        self.require_stand_in("the stand-in's simulated power cut")
        self.require_private_pools()
        super().setUp()
        self.segment = (self.served.size + 3) // 4
        self.templates = os.path.join(self.machine.root, "templates")
        os.makedirs(self.templates)

    def run_to_end(self, env):
        process, out = self.start(env)
        code = process.wait(WAIT_SECONDS)
        out.seek(0)
        return code, out.read()

    def keep_as(self, name):
        # copy2 keeps the user.* attribute that holds each file's descriptor.
        shutil.copytree(self.cache_linux, os.path.join(self.templates, name), copy_function=shutil.copy2)

    def restore(self, name):
        shutil.rmtree(self.cache_linux)
        shutil.copytree(os.path.join(self.templates, name), self.cache_linux, copy_function=shutil.copy2)

    def four_complete_segments(self):
        """A run cut at the merge's first step leaves the four segments whole."""
        self.served.script([])
        code, stdout = self.run_to_end(dict(self.machine.env, QM_PLATFORM_POWER_CUT=MERGE_ROWS[0].cut))
        self.assertEqual(code, KILLED, stdout[-400:])
        for index, name in enumerate(SEGMENT_FILES):
            length = min(self.segment, self.served.size - index * self.segment)
            self.assertEqual(os.path.getsize(self.cache_file(name)), length, name)
        self.keep_as("merge")

    def two_segments_merged(self):
        """payload.part with segments 0 and 1 and an unflushed block after them."""
        with open(self.cache_file("payload.part"), "wb") as part:
            for name in SEGMENT_FILES[:2]:
                with open(self.cache_file(name), "rb") as segment:
                    part.write(segment.read())
                os.remove(self.cache_file(name))
            part.write(b"x" * UNFLUSHED_TAIL)
        self.keep_as("hand-over")

    def next_run_completes_fetching(self, expected_bytes, settings):
        self.served.script([])
        code, stdout = self.run_to_end(dict(self.machine.env, **settings))
        lines = self.lines(stdout)
        detail = "next run: {}".format(lines[-4:])
        self.assertEqual((code, lines[-1]["phase"]), (0, "complete"), detail)
        self.assertVerifiedPayload()
        for name in SEGMENT_FILES + ["segments.validator.txt"]:
            self.assertFalse(os.path.exists(self.cache_file(name)), "{} stays beside payload.7z".format(name))
        transfers = [r for r in self.served.requests() if not is_probe(r)]
        self.assertEqual(sum(r["body_bytes"] for r in transfers), expected_bytes,
                         "fetched again: {}".format([self.served.header(r, "Range") for r in transfers]))

    def cut_and_recover(self, template, row, expected_bytes, settings):
        self.restore(template)
        self.served.script([])
        code, stdout = self.run_to_end(dict(self.machine.env, QM_PLATFORM_POWER_CUT=row.cut, **settings))
        self.assertEqual(code, KILLED, "the power was never cut: {}".format(stdout[-400:]))
        self.next_run_completes_fetching(expected_bytes, settings)

    def test_a_cut_at_each_step_keeps_every_flushed_byte_and_trusts_no_other(self):
        self.four_complete_segments()
        for row in MERGE_ROWS:
            with self.subTest(row.label):
                self.cut_and_recover("merge", row, 0, {})
        self.restore("merge")
        self.two_segments_merged()
        for row in HAND_OVER_ROWS:
            with self.subTest(row.label):
                self.cut_and_recover("hand-over", row, self.served.size - 2 * self.segment, NO_ROOM)


if __name__ == "__main__":
    harness.main()
