"""Resource faults end to end, one table: the disk fills up, a flush fails, an
allocation fails, the process runs out of handles, in the single stream, in a
segment worker and in the merge. Each run ends with the exit code and the
final line that the failure model gives, claims no byte as done that is not
kept on disk for the next run, and never names a payload.7z; the next run,
with the fault gone, completes and fetches only what is missing (the
server's record of the body bytes it sent)."""

import os
import shutil
from typing import NamedTuple


from cli import harness
from cli.download_case import SEGMENT_FILES, DownloadCase, fields, is_probe, setUpModule, tearDownModule  # noqa: F401

# Codes of the final line: ERROR_TOO_MANY_OPEN_FILES, ERROR_DISK_FULL,
# ERROR_IO_DEVICE (the stand-in's failed flush), and the code for an exception
# that is no Failure (std::bad_alloc).
TOO_MANY_OPEN_FILES = 4
DISK_FULL = 112
IO_DEVICE = 1117
UNHANDLED_EXCEPTION = 574
# The program's buffers, by size: the body copy's chunk, the merge's block and
# the digest's read (src/transfer/request_layer.h, segment_merge.h, digest.h).
CHUNK_BUFFER = 65536
MERGE_AND_DIGEST_BUFFER = 131072
SINGLE_STREAM = [{"ignore_range": True}]  # the probe gets a 200: the single stream runs
# Slow enough that status lines (each opens status.tmp) come during the body:
# about 5 s for the demo payload. A slower machine only lengthens it.
PACED_SINGLE_STREAM = [{"ignore_range": True, "rate": 12_000_000}] * 2
PACED_SEGMENTS = [{"rate": 3_000_000}] * 5
WAIT_SECONDS = 120


class Row(NamedTuple):
    label: str
    final_code: int
    settings: dict = {}  # the stand-in's settings for the faulted run
    script: list = []  # the server's replies to the faulted run


def rows(size):
    return [
        Row(label="the disk fills in the single stream", final_code=DISK_FULL,
            settings={"QM_PLATFORM_DISK_FULL_AFTER": str(size // 3)}, script=SINGLE_STREAM),
        Row(label="the disk fills while the segment workers write", final_code=DISK_FULL,
            settings={"QM_PLATFORM_DISK_FULL_AFTER": str(size // 3)}),
        Row(label="the disk fills in the merge", final_code=DISK_FULL,
            settings={"QM_PLATFORM_DISK_FULL_AFTER": str(size + size // 2)}),
        Row(label="the single stream's flush fails", final_code=IO_DEVICE,
            settings={"QM_PLATFORM_FAIL_FLUSH": "payload.part"}, script=SINGLE_STREAM),
        Row(label="a segment's flush fails", final_code=IO_DEVICE,
            settings={"QM_PLATFORM_FAIL_FLUSH": "segment-2.part"}),
        Row(label="the merge's flush fails", final_code=IO_DEVICE,
            settings={"QM_PLATFORM_FAIL_FLUSH": "payload.part"}),
        Row(label="the single stream's chunk buffer cannot be allocated", final_code=UNHANDLED_EXCEPTION,
            settings={"QM_PLATFORM_FAIL_ALLOCATION_OF": str(CHUNK_BUFFER)}, script=SINGLE_STREAM),
        Row(label="the workers' chunk buffers cannot be allocated", final_code=UNHANDLED_EXCEPTION,
            settings={"QM_PLATFORM_FAIL_ALLOCATION_OF": str(CHUNK_BUFFER)}),
        Row(label="the merge's buffer cannot be allocated", final_code=UNHANDLED_EXCEPTION,
            settings={"QM_PLATFORM_FAIL_ALLOCATION_OF": str(MERGE_AND_DIGEST_BUFFER)}),
        Row(label="the digest's buffer cannot be allocated", final_code=UNHANDLED_EXCEPTION,
            settings={"QM_PLATFORM_FAIL_ALLOCATION_OF": str(MERGE_AND_DIGEST_BUFFER)}, script=SINGLE_STREAM),
        Row(label="out of handles in the single stream's body", final_code=TOO_MANY_OPEN_FILES,
            settings={"QM_PLATFORM_OUT_OF_HANDLES_AFTER": str(size // 4)}, script=PACED_SINGLE_STREAM),
        Row(label="out of handles while the segment workers run", final_code=TOO_MANY_OPEN_FILES,
            settings={"QM_PLATFORM_OUT_OF_HANDLES_AFTER": str(size // 4)}, script=PACED_SEGMENTS),
    ]


class ResourceFaultTest(DownloadCase):
    def setUp(self):
        self.require_stand_in("the stand-in's settings for a full disk, a failed flush, a failed allocation "
                              "and handles that run out")
        super().setUp()

    def resumable(self):
        """The bytes the next run can keep: payload.part under a stored
        validator, else the segment files and, without validator.txt, the
        segments that a merge cut short moved into payload.part (their files
        gone, payload.part at least as long as they are, and no longer than
        the next one's end)."""
        part = self.cache_file("payload.part")
        validator = self.cache_file("validator.txt")
        if os.path.exists(part) and os.path.exists(validator) and os.path.getsize(validator) > 0:
            return os.path.getsize(part)
        present = [os.path.exists(self.cache_file(n)) for n in SEGMENT_FILES]
        kept = sum(os.path.getsize(self.cache_file(n)) for n, there in zip(SEGMENT_FILES, present) if there)
        merged = present.index(True) if True in present else len(present)
        if merged > 0 and os.path.exists(part) and not os.path.exists(validator):
            size = self.served.size
            segment = (size + 3) // 4
            moved = min(merged * segment, size)
            if moved <= os.path.getsize(part) <= min((merged + 1) * segment, size):
                kept += moved
        return kept

    def faulted_run(self, row, size):
        env = dict(self.machine.env, **row.settings)
        self.served.script(row.script)
        process, out = self.start(env)
        code = process.wait(WAIT_SECONDS)
        out.seek(0)
        return code, out.read()

    def test_each_fault_ends_the_run_keeps_its_bytes_and_the_next_run_fetches_the_rest(self):
        size = self.served.size
        for row in rows(size):
            with self.subTest(row.label):
                shutil.rmtree(self.cache_linux, ignore_errors=True)
                code, stdout = self.faulted_run(row, size)
                lines = self.lines(stdout)
                last = lines[-1]
                detail = "lines: {}".format(lines[-4:])
                self.assertEqual((code, last["phase"], last["code"]), (5, "error", row.final_code), detail)
                kept = self.resumable()
                self.assertLessEqual(last["done"], kept, "the final line claims bytes that are not kept")
                self.assertFalse(os.path.exists(self.cache_file("payload.7z")))
                # The status file holds a whole line: the one that failed to
                # replace it, or an earlier one.
                status = fields(self.read_cache_file("status.txt").decode("ascii").strip())
                self.assertEqual(status["tag"], "ZTR_PROGRESS")

                self.served.script([])
                again = self.run_program(*self.args)
                self.assertEqual(again.code, 0, "next run: {}".format(self.lines(again.stdout)[-4:]))
                self.assertVerifiedPayload()
                transfers = [r for r in self.served.requests() if not is_probe(r)]
                fetched = sum(r["body_bytes"] for r in transfers)
                self.assertEqual(fetched, size - kept, "the next run must fetch exactly what was missing")


if __name__ == "__main__":
    harness.main()
