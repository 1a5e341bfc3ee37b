"""A cancel in every state the program can wait in: the installer's event,
set while the program is held in that state, ends the run with the final
line "cancelled", code 1223, and exit code 2.

The release server (for the merge and the digest, the stand-in's slow reads)
holds each state until the row is over, so nothing but the cancel can end the
run, and a row signals only once its state is real: as the server's
held.jsonl, the kernel's socket table or the status file shows it.

Each row also holds the time from the event's setting to the program's exit
against the guide's bound for its state (docs/integration.md) plus a margin
that no loaded machine comes near (LOADED_MARGIN_SECONDS): what it catches is
a cancel that waits for the server instead of the bound, such as a read that
waits until its whole buffer is full. A row held while the body is under way
also checks that the final line counts every byte on disk.

How long each cancel took is measured here but judged in bench/ (a slow
machine must not fail a test): with QM_CANCEL_LATENCY_LOG naming a file, each
row appends {"build", "state", "seconds"} to it as a JSON line, the time from
the event's setting to the program's exit, which bench/cancel_latency.py
runs this table for. Under Wine the server is with_server's, around the test."""

import json
import os
import shutil
import subprocess
import time
from typing import NamedTuple, Optional


from cli import harness
from cli.download_case import DownloadCase, fields, setUpModule, tearDownModule  # noqa: F401

# Long enough for the slowest row on a slow machine (the drip under Wine 8.0
# waits for the server to give up, 120 s).
EXIT_TIMEOUT_SECONDS = 300
LATENCY_LOG = os.environ.get("QM_CANCEL_LATENCY_LOG")
SEGMENT_READS = "segment-0.part,segment-1.part,segment-2.part,segment-3.part"
# A held state lasts as long as the row needs it; the entries outnumber every
# request a run can make (three attempts, a probe and four workers each).
HELD = 16
# Added to a state's bound: a loaded machine's slow start of Wine, its exit
# and the test's own polling, with room to spare.
LOADED_MARGIN_SECONDS = 10
# The guide's bounds: connecting, once connected, while data flows (the gap
# between two arrivals plus 0.2 s, so never more than the receive timeout),
# and while the program works by itself.
CONNECTING, CONNECTED, FLOWING, BY_ITSELF = 15, 10, 5, 0.2
# /proc/net/tcp's states of a socket whose connect has not been answered,
# and of a connection.
SYN_SENT = "02"
ESTABLISHED = "01"


class State(NamedTuple):
    label: str
    responses: list
    # How the row knows its state is real: "held:STATE" (the server's
    # held.jsonl), "syn-sent" (a connect to the server waits unanswered),
    # "drained" (the server stalls and the program has read every byte sent
    # before the stall), "paced" (the program is downloading and the server
    # is in the middle of a paced body) or "phase:PHASE" (the status file), in the attempt
    # the row names or a later one (the server holds every request alike, so
    # a retry finds the same state).
    reached: str
    bound: float  # the guide's bound for the state, in seconds
    connections: dict = {}  # release_server.py's connection faults
    settings: dict = {}  # stand-in settings
    finished_first: bool = False  # a completed download before the run
    attempt: int = 1  # the attempt in which the state is held
    stand_in_only: Optional[str] = None  # why the state needs the stand-in
    stock_wine: Optional[str] = None  # why Wine 8.0's own WinHTTP (not the tier's) cannot show it


STATES = [
    State("connecting to an address that never answers", [], "syn-sent", CONNECTING,
          connections={"accepting": False}),
    State("a TLS handshake that stalls", [], "held:handshake", CONNECTING, connections={"handshake": "stall"}),
    State("a server silent before the status line", [{"silent": True}] * HELD, "held:silent", CONNECTED),
    State("a head dripped line by line", [{"header_drip": 0.5}] * HELD, "held:drip", CONNECTED,
          stock_wine="Wine 8.0 bounds each read of the head, not the head: a drip holds the run until the server "
                     "gives up after 120 s (run with QM_CANCEL_LATENCY_LOG set to see it)"),
    State("a 100 Continue storm", [{"continue_storm": 0.5}] * HELD, "held:storm", CONNECTED,
          stock_wine="Wine 8.0 takes the empty line after 100 Continue for a status line and fails at once (12152): "
                     "no state to hold"),
    State("a stall mid-body", [{"stall_after": 4_000_000, "stall_seconds": 600}] * HELD, "drained", FLOWING),
    # The call ends by its timeout after the signal, in the attempt after
    # which none is retried: the cancel, not that failure, ends the run.
    State("the last attempt's call, which then times out", [{"status": 503}] * 2 + [{"silent": True}] * HELD,
          "held:silent", CONNECTED, attempt=3),
    State("the wait between attempts", [{"status": 503}] + [{"silent": True}] * HELD, "phase:retrying", BY_ITSELF),
    State("the transfer, data flowing (four segment workers; the single stream under Wine 8.0)",
          [{"rate": 500_000}] * HELD, "phase:downloading", FLOWING),
    # Paced per connection: a read that waited for a whole buffer would hold
    # the cancel 0.66 s, 16 s and for ever (each byte within the receive
    # timeout), where the guide promises the gap between two arrivals.
    State("a body at 100 KB/s per connection", [{"rate": 100_000}] * HELD, "paced", FLOWING),
    State("a body at 4 KB/s per connection", [{"rate": 4_000}] * HELD, "paced", FLOWING),
    State("a body at one byte every 2 s per connection", [{"rate": 0.5}] * HELD, "paced", FLOWING),
    State("the merge of the segments", [], "phase:verifying", BY_ITSELF,
          settings={"QM_PLATFORM_SLOW_READS": SEGMENT_READS + ":50"},
          stand_in_only="the segmented path and the stand-in's slow reads, which hold the merge"),
    State("the digest of the finished payload", [], "phase:verifying", BY_ITSELF,
          settings={"QM_PLATFORM_SLOW_READS": "payload.7z:50"}, finished_first=True,
          stand_in_only="the stand-in's slow reads, which hold the digest of 61 MB"),
]
# Where the body is under way: the final line must count what is on disk.
BODY_STATES = ("paced", "drained", "phase:downloading")
PART_FILES = SEGMENT_READS.split(",") + ["payload.part"]


def sockets_of(port):
    """(state, bytes queued to send, bytes received and not yet read, whether
    it is the server's end) of each TCP socket of this network namespace that
    has 127.0.0.1:port at either end (where the server listens)."""
    found = []
    server = "0100007F:{:04X}".format(port)  # /proc/net/tcp's form: little-endian address, port
    with open("/proc/net/tcp") as lines:
        next(lines)
        for line in lines:
            columns = line.split()
            local, remote = columns[1:3]
            if server in (local, remote):
                sending, unread = (int(queue, 16) for queue in columns[4].split(":"))
                found.append((columns[3], sending, unread, local == server))
    return found


def waiting_connects(port):
    """Connects to port that wait for an answer."""
    return sum(1 for state, _, _, server_end in sockets_of(port) if state == SYN_SENT and not server_end)


def drained(port):
    """Every connection with port at one end has delivered and read what was sent."""
    connections = [s for s in sockets_of(port) if s[0] == ESTABLISHED]
    return bool(connections) and all(sending == 0 and unread == 0 for _, sending, unread, _ in connections)


class CancelInEveryStateTest(DownloadCase):
    def cancel_event(self, name):
        """Creates the event; returns a function that sets it and returns the time it was set."""
        if not harness.under_wine():
            subprocess.run([harness.options.platform_tool, "event", "create", name], env=self.machine.env,
                           check=True)

            def set_now():
                subprocess.run([harness.options.platform_tool, "event", "set", name], env=self.machine.env,
                               check=True)
                return time.monotonic()
            return set_now
        holder = self.start_tool("event", "serve", name)
        self.assertFirstLine(holder, b"ready")

        def set_in_holder():
            # The holder sets it and answers: no Wine start in between.
            holder.stdin.write(b"s\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), b"set")
            return time.monotonic()
        return set_in_holder

    def status(self):
        try:
            line = self.read_cache_file("status.txt").decode("ascii").strip()
            return fields(line) if line else None
        except (OSError, IndexError, ValueError):
            return None

    def reached(self, state, attempt):
        kind, _, what = state.reached.partition(":")
        status = self.status()
        if status is None or status["attempt"] < attempt:
            return False
        if kind == "held":
            return what in self.served.held()
        if kind == "syn-sent":
            return status["phase"] == "connecting" and waiting_connects(self.served.listening_port()) > 0
        if kind == "drained":
            return "stall" in self.served.held() and drained(self.served.listening_port())
        if kind == "paced":
            return status["phase"] == "downloading" and "paced" in self.served.held()
        if what == "downloading":
            return status["phase"] == what and status["done"] >= 1_000_000
        return status["phase"] == what

    def wait_until_reached(self, state, attempt, process):
        deadline = time.monotonic() + EXIT_TIMEOUT_SECONDS
        while not self.reached(state, attempt):
            if process.poll() is not None:
                self.fail("the program ended with {} before the state was reached; held: {}, status: {}".format(
                    process.returncode, self.served.held(), self.status()))
            if time.monotonic() > deadline:
                self.fail("the state was never reached; held: {}, status: {}".format(self.served.held(),
                                                                                    self.status()))
            time.sleep(0.01)

    def wait_for_server(self, state):
        deadline = time.monotonic() + 60
        while state not in self.served.held():
            self.assertLess(time.monotonic(), deadline, "the server never held " + state)
            time.sleep(0.01)

    def start_with(self, args, env):
        return harness.start_in_background(self, harness.program_command(args), env)

    def test_a_cancel_in_any_state_ends_the_run_cancelled(self):
        build = "exe under Wine" if harness.under_wine() else "Linux"
        for index, state in enumerate(STATES):
            with self.subTest(state.label):
                if harness.under_wine() and state.stand_in_only:
                    self.skipTest("needs " + state.stand_in_only + " (Linux build only)")
                # The tier's WinHTTP (tools/wine/build-winhttp) bounds the head as Windows does.
                if (harness.under_wine() and not harness.private_pools() and state.stock_wine
                        and not (LATENCY_LOG and "drip" in state.reached)):
                    self.skipTest(state.stock_wine)
                shutil.rmtree(self.cache_linux, ignore_errors=True)
                name = "Local\\QuellmarkDownloadCancel-ca{:02x}".format(index)
                set_event = self.cancel_event(name)
                args = self.args[:-1] + [name]
                env = dict(self.machine.env, **state.settings)
                attempt = state.attempt
                if state.finished_first:
                    self.served.script([])
                    self.assertEqual(self.run_program(*args).code, 0, "the download before the row")
                    attempt = 0
                self.served.script(state.responses, **state.connections)
                self.addCleanup(self.served.script, [])
                if state.connections.get("accepting") is False:
                    self.wait_for_server("not_accepting")
                process, out = self.start_with(args, env)
                self.wait_until_reached(state, attempt, process)
                signalled = set_event()
                out.seek(0)
                before = [fields(line) for line in out.read().decode("ascii").splitlines(True) if line.endswith("\n")]
                try:
                    code = process.wait(timeout=EXIT_TIMEOUT_SECONDS)
                except subprocess.TimeoutExpired:
                    self.fail("no exit {} s after the cancel; status: {}, held: {}".format(
                        EXIT_TIMEOUT_SECONDS, self.status(), self.served.held()))
                seconds = time.monotonic() - signalled
                held = self.served.held()
                # Lets the held connections go before the next row.
                self.served.script([])
                out.seek(0)
                stdout = out.read()
                lines = self.lines(stdout)
                last = lines[-1]
                self.assertEqual((code, last["phase"], last["code"]), (2, "cancelled", 1223),
                                 "lines: {}; held: {}".format(lines[-4:], held))
                self.assertEqual(self.read_cache_file("status.txt"), stdout.splitlines(True)[-1])
                # Held means held: in the attempt the row names, nothing
                # ended the wait before the signal (Wine 8.0's own answer to
                # 100 Continue, 12152, then shows as a "retrying" line).
                if state.attempt == 1 and state.reached != "phase:retrying":
                    self.assertEqual([line for line in before if line["phase"] == "retrying"], [],
                                     "the state ended before the cancel; held: {}".format(held))
                stock_head = harness.under_wine() and not harness.private_pools() and state.stock_wine
                if not stock_head:
                    self.assertLess(seconds, state.bound + LOADED_MARGIN_SECONDS,
                                    "the cancel waited past the guide's bound of {} s; lines: {}".format(
                                        state.bound, lines[-4:]))
                if state.reached in BODY_STATES:
                    on_disk = harness.bytes_on_disk(self.cache_linux, PART_FILES)
                    self.assertEqual(last["done"], on_disk, "the final line's count against the bytes on disk")
                if state.finished_first:
                    self.assertVerifiedPayload()
                else:
                    self.assertFalse(os.path.exists(self.cache_file("payload.7z")))
                if LATENCY_LOG:
                    with open(LATENCY_LOG, "a") as log:
                        log.write(json.dumps({"build": build, "state": state.label, "seconds": seconds}) + "\n")


if __name__ == "__main__":
    harness.main()
