#!/usr/bin/env python3
"""The test release server: the payload over real TLS, with scripted faults.

    release_server.py --payload FILE --cert-dir DIR --control-dir DIR
                      [--host releases.quellmark.test] --path /releases/Quellmark/<version>/<sha>.7z
                      [--bind 127.0.0.1] [--port 0] [--ready-file FILE] [--verbose]

Serves FILE at --path only (any other target: 404) over HTTPS, HTTP/1.1 with
keep-alive, one thread per connection. A strong ETag, a fixed Last-Modified
date and byte ranges ("bytes=a-b", "bytes=a-", If-Range) behave as a careful
origin server's do. Certificates are made in --cert-dir when absent.

Faults are scripted per request in <control-dir>/script.json:
    {"responses": [ENTRY, ...]}
re-read whenever the file changes (which restarts from its first entry).
Each request takes the first entry that applies to it (an entry with "match"
applies only to a request whose Range header contains that text; the others
stay queued); with none left, the answer is the normal one. ENTRY fields:
    status, body              another status and a literal body, with the
                              validators (3xx: Location, 416: Content-Range "bytes */size")
    ignore_range              200 with the whole payload whatever the Range
    etag, last_modified       another validator, or null for none
    headers                   {name: value, null or [value, ...]}, applied
                              last: a list sends the header once per value, in
                              order (a header sent twice, as a proxy that adds
                              its own can)
    extra_body                that many more bytes (0x41) after the body
    cut_after                 close the connection abruptly after N body bytes
    close_after               end the connection in good order (TLS close_notify)
                              after N body bytes, whatever the length said
    stall_after, stall_seconds    after N body bytes, send nothing for a while
    rate                      pace this body at that many bytes per second
                              (0.5: a byte every 2 s); held.jsonl's "paced"
                              once the first bytes are out and more are to come
    delay_seconds             wait before the status line (a slow response)
    header_drip               the status line, then one header line every that
                              many seconds, never the end of the head; the
                              client gives up first, or the connection is cut
                              after DRIP_LIMIT_SECONDS
    header_byte_drip          as header_drip, but one byte of a header line
                              every that many seconds: no line is ever whole
    interim                   [status, ...]: an interim answer with each 1xx
                              status (and an "X-Interim" header line) before
                              the final one
    continue_storm            a whole "100 Continue" answer every that many
                              seconds, never a final one; ends as header_drip
    silent                    true: nothing at all, not even the status line,
                              until script.json changes (or HOLD_LIMIT_SECONDS)
    reset                     no answer: end the connection with a TCP reset
                              (after delay_seconds, if set), as a crashed server
                              or a middlebox would
    match                     see above

Beside "responses", script.json may hold faults of the connection:
    "handshake": "stall"      a connection gets no TLS answer (the TCP
                              connection is accepted) until script.json changes
    "accepting": false        no connection is accepted: the listening queue
                              is filled (backlog 0 and one connection of the
                              server's own), so a client's connect is never
                              answered until script.json changes

Handshake failures and connection errors always go to
<control-dir>/connections.log (with --verbose, to stderr too), so that a
client's failure to connect can be told from a refused certificate; callers
print it when a test fails.

Every answered request (another path or method too; either takes an entry
like any request) is appended to <control-dir>/requests.jsonl when its
response has ended, with "entry" (the index of the script entry it took, or
null), "status" (0 for a reset, which sends none) and "outcome" ("sent",
"cut", "closed" (close_after) or "failed": the client went away);
<control-dir>/stats.json holds the totals and "in_flight", the requests
begun and not yet recorded (none: the record is complete). Whenever the
server starts to hold a state (silent, header_drip, continue_storm, a stall,
a stalled handshake, not accepting), it appends {"script", "state", "conn"}
to <control-dir>/held.jsonl at once, so a test can act once the state is
real; <control-dir>/connections.jsonl gets {"conn", "end"} when a connection
has ended, whoever ended it. HEAD is answered like GET without a body, other
methods with 405. Stops on SIGTERM and SIGINT.
"""
import argparse
import email.utils
import hashlib
import http
import http.server
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

# Reads of 256 KiB per sendall: 61 MB leave in about 240 writes, and the
# record of each write costs nothing next to the TLS encryption of it.
CHUNK = 256 * 1024
LAST_MODIFIED = "Tue, 01 Dec 2026 10:00:00 GMT"
DEFAULT_HOST = "releases.quellmark.test"
# An idle keep-alive connection is dropped after this; long enough for any
# client that means to send another request.
IDLE_TIMEOUT_SECONDS = 120
# A head that drips for this long is given up on: no client waits longer.
DRIP_LIMIT_SECONDS = IDLE_TIMEOUT_SECONDS
# A held state (silent, a stalled handshake, not accepting) ends when the
# script changes, or after this long.
HOLD_LIMIT_SECONDS = IDLE_TIMEOUT_SECONDS
# How often a held state looks at the script again.
HOLD_POLL_SECONDS = 0.05
# Paced bodies go out in slices of about 20 ms worth of bytes.
RATE_SLICES_PER_SECOND = 50

ENTRY_FIELDS = {
    "status": int, "body": str, "ignore_range": bool, "etag": (str, type(None)),
    "last_modified": (str, type(None)), "headers": dict, "extra_body": int, "cut_after": int,
    "close_after": int, "stall_after": int, "stall_seconds": (int, float), "rate": (int, float),
    "delay_seconds": (int, float), "header_drip": (int, float), "reset": bool, "match": str,
    "continue_storm": (int, float), "silent": bool, "header_byte_drip": (int, float), "interim": list,
}
# Handshake failures and connection errors, in the control directory.
CONNECTION_LOG = "connections.log"
HOST_NAME = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
HEADER_NAME = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")
RANGE = re.compile(r"^bytes=([0-9]+)-([0-9]*)$", re.IGNORECASE)


def log(message):
    sys.stderr.write("release_server: {}\n".format(message))
    sys.stderr.flush()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as payload:
        for block in iter(lambda: payload.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_atomically(path, text):
    temporary = "{}.tmp-{}-{}".format(path, os.getpid(), threading.get_ident())
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def check_entry(entry):
    """Returns what is wrong with one script entry, or None."""
    if not isinstance(entry, dict):
        return "an entry is not an object"
    for name, value in entry.items():
        expected = ENTRY_FIELDS.get(name)
        if expected is None:
            return "unknown field {!r}".format(name)
        # bool is an int in Python; a true/false where a number belongs is a typo.
        if not isinstance(value, expected) or (isinstance(value, bool) and expected is not bool):
            return "field {!r} has the wrong type".format(name)
    for name, value in entry.get("headers", {}).items():
        texts = value if isinstance(value, list) else [value]
        if (not HEADER_NAME.match(name) or not texts or (isinstance(value, list) and None in value)
                or not all(isinstance(text, (str, type(None))) for text in texts)):
            return "header {!r} is not a name with a text, null or a list of texts".format(name)
    return None


class Script:
    """The scripted entries of script.json, taken one per request (thread-safe)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seen = None
        self.entries = []
        # The script's "serial", if it has one: recorded with every request that
        # arrives under it, so a test can tell its own requests from late
        # records of an earlier test's connections.
        self.serial = None
        # The connection faults of the script ("handshake", "accepting").
        self.options = {}
        # Counts the changes: a held state lasts while it stays the same.
        self.version = 0

    def _reload_if_changed(self):
        try:
            status = os.stat(self.path)
            with open(self.path, "rb") as script:
                content = script.read()
            # Content too: two writes within one tick of the file system's
            # clock, of the same size, can share mtime, size and even inode.
            seen = (status.st_mtime_ns, status.st_size, status.st_ino, content)
        except FileNotFoundError:
            seen = None
        if seen == self.seen:
            return
        self.seen = seen
        self.version += 1
        self.entries = []
        self.serial = None
        self.options = {}
        if seen is None:
            return
        try:
            responses = json.loads(content.decode("utf-8"))["responses"]
            if not isinstance(responses, list):
                raise ValueError("responses is not a list")
            for index, entry in enumerate(responses):
                problem = check_entry(entry)
                if problem:
                    raise ValueError("entry {}: {}".format(index, problem))
        except (ValueError, KeyError, TypeError, UnicodeDecodeError) as error:
            log("script.json ignored: {}".format(error))
            return
        self.entries = list(enumerate(responses))
        whole = json.loads(content.decode("utf-8"))
        serial = whole.get("serial")
        self.serial = serial if isinstance(serial, int) else None
        self.options = {name: whole[name] for name in ("handshake", "accepting") if name in whole}

    def current(self):
        """(version, serial, options) of the script as it is now."""
        with self.lock:
            self._reload_if_changed()
            return self.version, self.serial, dict(self.options)

    def take(self, range_header):
        """The entry that applies to a request with this Range header: (index, entry) or (None, {})."""
        with self.lock:
            self._reload_if_changed()
            for position, (index, entry) in enumerate(self.entries):
                if "match" in entry and (range_header is None or entry["match"] not in range_header):
                    continue
                del self.entries[position]
                return index, entry
            return None, {}


class Record:
    """requests.jsonl and stats.json (thread-safe)."""

    def __init__(self, control_dir):
        self.lock = threading.Lock()
        self.stats_path = os.path.join(control_dir, "stats.json")
        self.out = open(os.path.join(control_dir, "requests.jsonl"), "a")
        self.held = open(os.path.join(control_dir, "held.jsonl"), "a")
        self.ends = open(os.path.join(control_dir, "connections.jsonl"), "a")
        self.requests = 0
        self.body_bytes = 0
        # Requests begun and not yet recorded: a reader that waits for none
        # has every answered request in the record.
        self.in_flight = 0
        self._write_stats()

    def _write_stats(self):
        write_atomically(self.stats_path, json.dumps({"requests": self.requests, "body_bytes": self.body_bytes,
                                                      "in_flight": self.in_flight}))

    def begin(self):
        with self.lock:
            self.in_flight += 1
            self._write_stats()

    def add(self, line):
        with self.lock:
            self.out.write(json.dumps(line) + "\n")
            self.out.flush()
            self.requests += 1
            self.body_bytes += line["body_bytes"]
            self.in_flight -= 1
            self._write_stats()

    def abandon(self):
        """A begun request that ends unrecorded (a fault of the server's own)."""
        with self.lock:
            self.in_flight -= 1
            self._write_stats()

    def hold(self, serial, state, connection):
        with self.lock:
            self.held.write(json.dumps({"script": serial, "state": state, "conn": connection}) + "\n")
            self.held.flush()

    def connection_ended(self, connection_id):
        with self.lock:
            self.ends.write(json.dumps({"conn": connection_id, "end": time.monotonic()}) + "\n")
            self.ends.flush()


class RecordingReader:
    """Keeps the raw lines of a request head, so the record shows headers exactly as sent."""

    def __init__(self, inner):
        self.inner = inner
        self.lines = []

    def readline(self, limit=-1):
        line = self.inner.readline(limit)
        self.lines.append(line)
        return line


def raw_headers(lines):
    headers = []
    for raw in lines:
        text = raw.decode("iso-8859-1").rstrip("\r\n")
        if not text:
            break
        if text[0] in " \t" and headers:
            headers[-1][1] += " " + text.strip(" \t")
            continue
        name, _, value = text.partition(":")
        headers.append([name, value.lstrip(" \t")])
    return headers


def parse_range(text, size):
    """None (no usable range: answer 200), "unsatisfiable" (416), or (first, last)."""
    if text is None:
        return None
    found = RANGE.match(text.strip())
    if not found:
        return None
    first = int(found.group(1))
    last = int(found.group(2)) if found.group(2) else None
    if last is not None and last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, size - 1 if last is None else min(last, size - 1)


class Response:
    def __init__(self, status, headers, body=b"", file_range=None):
        self.status = status
        self.headers = headers
        self.body = body
        # (offset, length) of the payload file; else the literal body.
        self.file_range = file_range

    @property
    def body_length(self):
        return self.file_range[1] if self.file_range else len(self.body)


def apply_header_overrides(headers, overrides):
    for name, value in overrides.items():
        lower = name.lower()
        positions = [i for i, (have, _) in enumerate(headers) if have.lower() == lower]
        if value is None:
            headers[:] = [h for i, h in enumerate(headers) if i not in positions]
        elif isinstance(value, list):
            headers[:] = [h for i, h in enumerate(headers) if i not in positions]
            headers.extend((name, text) for text in value)
        elif positions:
            headers[positions[0]] = (name, value)
            headers[:] = [h for i, h in enumerate(headers) if i not in positions[1:]]
        else:
            headers.append((name, value))


def header_value(headers, name):
    for have, value in headers:
        if have.lower() == name.lower():
            return value
    return None


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qm-release-server"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection_id = self.server.local.connection_id
        self.cut = False

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if self.server.verbose:
            log("conn {}: {}".format(self.connection_id, format % args))

    def parse_request(self):
        real = self.rfile
        self.rfile = RecordingReader(real)
        try:
            return super().parse_request()
        finally:
            self.raw_header_lines = self.rfile.lines
            self.rfile = real

    def do_GET(self):
        self.respond(send_body=True)

    def do_HEAD(self):
        self.respond(send_body=False)

    def __getattr__(self, name):
        # Any other method is answered (405) and recorded, not refused unseen.
        if name.startswith("do_"):
            return lambda: self.respond(send_body=True, allowed=False)
        raise AttributeError(name)

    def respond(self, send_body, allowed=True):
        server = self.server
        range_header = self.headers.get("Range")
        number, entry_index, entry, serial = server.begin_request(range_header)
        server.record.begin()
        try:
            self.answer(server, send_body, allowed, number, entry_index, entry, serial)
        except BaseException:
            server.record.abandon()
            raise

    def answer(self, server, send_body, allowed, number, entry_index, entry, serial):
        start = time.monotonic()
        body_bytes = 0
        outcome = "sent"
        response = server.plan(self.path, self.headers, entry, allowed)
        try:
            if entry.get("delay_seconds"):
                time.sleep(entry["delay_seconds"])
            head = ["HTTP/1.1 {} {}\r\n".format(response.status, reason_phrase(response.status))]
            if entry.get("reset"):
                self.reset_connection()
            elif entry.get("silent"):
                server.hold_while_unchanged("silent", self.connection_id)
                self.cut_connection()
            elif entry.get("header_drip"):
                self.drip_head(head[0], entry["header_drip"])
            elif entry.get("header_byte_drip"):
                self.drip_head(head[0], entry["header_byte_drip"], bytewise=True)
            elif entry.get("continue_storm"):
                self.drip_head(None, entry["continue_storm"])
            else:
                for status in entry.get("interim", []):
                    self.connection.sendall("HTTP/1.1 {} {}\r\nX-Interim: {}\r\n\r\n".format(
                        status, reason_phrase(status), status).encode("latin-1"))
                head += ["{}: {}\r\n".format(name, value) for name, value in response.headers]
                head.append("\r\n")
                self.connection.sendall("".join(head).encode("latin-1"))
                if send_body:
                    body_bytes = self.send_body(response, entry)
            if self.cut:
                outcome = "cut"
            elif "close_after" in entry and send_body:
                outcome = "closed"
                self.close_connection = True
        except (OSError, ssl.SSLError) as error:
            outcome = "failed"
            body_bytes = getattr(error, "qm_body_bytes", body_bytes)
            self.server.log_connection("conn {}: {} {}: sending failed after {} body bytes: {!r}".format(
                self.connection_id, self.command, self.path, body_bytes, error))
            self.close_connection = True
        # The connection can carry another response only if the client can
        # tell where this body ended.
        length = header_value(response.headers, "Content-Length")
        if send_body and length != str(body_bytes):
            self.close_connection = True
        if (header_value(response.headers, "Connection") or "").lower() == "close":
            self.close_connection = True
        server.record.add({
            "n": number, "conn": self.connection_id, "method": self.command, "target": self.path,
            "version": self.request_version, "headers": raw_headers(self.raw_header_lines),
            "status": 0 if entry.get("reset") else response.status, "body_bytes": body_bytes, "start": start, "end": time.monotonic(),
            "entry": entry_index, "outcome": outcome, "script": serial,
        })

    def drip_head(self, status_line, interval, bytewise=False):
        """A head that never ends: the status line, then a header line every
        interval seconds (bytewise: one byte of one endless header line);
        with no status line, a "100 Continue" answer every interval seconds
        instead."""
        if status_line is not None:
            self.connection.sendall(status_line.encode("latin-1"))
        deadline = time.monotonic() + DRIP_LIMIT_SECONDS
        number = 0
        while time.monotonic() < deadline:
            if number == 0 and status_line is None:
                self.connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if number == 1:
                self.server.hold_here("drip" if status_line is not None else "storm", self.connection_id)
            time.sleep(interval)
            number += 1
            if status_line is None:
                line = "HTTP/1.1 100 Continue\r\nX-Storm-{}: {}\r\n\r\n".format(number, time.monotonic())
            elif bytewise:
                line = "X-Drip: "[number - 1] if number <= len("X-Drip: ") else "d"
            else:
                line = "X-Drip-{}: {}\r\n".format(number, time.monotonic())
            self.connection.sendall(line.encode("latin-1"))
        self.cut_connection()

    def send_body(self, response, entry):
        """Writes the body as the entry says; returns the body bytes written."""
        length = response.body_length
        total = length + entry.get("extra_body", 0)
        limit = total
        for early_end in ("cut_after", "close_after"):
            if early_end in entry:
                limit = min(limit, max(0, entry[early_end]))
        stall_after = entry.get("stall_after")
        stall_pending = stall_after is not None and entry.get("stall_seconds", 0) > 0
        rate = entry.get("rate")
        slice_bytes = max(1, min(CHUNK, rate // RATE_SLICES_PER_SECOND)) if rate else CHUNK
        pace_tick, pace_sent = time.monotonic(), 0
        sent = 0
        paced = False
        try:
            while True:
                if stall_pending and sent >= stall_after:
                    self.server.hold_here("stall", self.connection_id)
                    time.sleep(entry["stall_seconds"])
                    stall_pending = False
                    pace_tick, pace_sent = time.monotonic(), sent
                if sent >= limit:
                    break
                count = min(slice_bytes, limit - sent)
                if stall_pending:
                    count = min(count, stall_after - sent)
                self.connection.sendall(self.server.body_bytes(response, sent, count))
                sent += count
                if rate:
                    if not paced and sent < limit:
                        self.server.hold_here("paced", self.connection_id)
                        paced = True
                    delay = pace_tick + (sent - pace_sent) / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
        except (OSError, ssl.SSLError) as error:
            error.qm_body_bytes = sent
            raise
        if "cut_after" in entry:
            self.cut_connection()
        return sent

    def cut_connection(self):
        # No TLS close_notify, no orderly end: the client sees the transport
        # vanish in the middle of the body.
        self.cut = True
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()


    def reset_connection(self):
        # SO_LINGER with a zero timeout makes close() send RST rather than
        # FIN: the client's wait for the status line fails at once.
        self.cut = True
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.connection.close()


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status {}".format(status)


class ReleaseServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, payload, host, path, cert_dir, control_dir, verbose=False):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.payload_size = os.stat(payload).st_size
        self.payload_fd = os.open(payload, os.O_RDONLY)
        self.host = host
        self.release_path = path
        self.etag = '"qm-{}"'.format(file_sha256(payload)[:16])
        self.last_modified = LAST_MODIFIED
        self.verbose = verbose
        self.connection_log = os.path.join(control_dir, CONNECTION_LOG)
        self.log_lock = threading.Lock()
        self.script = Script(os.path.join(control_dir, "script.json"))
        self.record = Record(control_dir)
        self.local = threading.local()
        self.counter_lock = threading.Lock()
        self.connections = 0
        self.requests = 0
        # The server's own connections that fill the listening queue while
        # it does not accept; None while it accepts.
        self.fillers = None
        self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ssl_context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ssl_context.load_cert_chain(os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))
        super().__init__(address, ReleaseHandler)

    def begin_request(self, range_header):
        """Arrival number and script entry of a new request, taken together so both follow arrival order."""
        with self.counter_lock:
            self.requests += 1
            index, entry = self.script.take(range_header)
            return self.requests, index, entry, self.script.serial

    def hold_here(self, state, connection):
        """Records that a held state has begun, under the current script."""
        self.record.hold(self.script.current()[1], state, connection)

    def hold_while_unchanged(self, state, connection):
        """Records the state, then waits until script.json changes (HOLD_LIMIT_SECONDS at most)."""
        version, serial, _ = self.script.current()
        self.record.hold(serial, state, connection)
        deadline = time.monotonic() + HOLD_LIMIT_SECONDS
        while self.script.current()[0] == version and time.monotonic() < deadline:
            time.sleep(HOLD_POLL_SECONDS)

    def service_actions(self):
        # Between two turns of the accept loop: starts or stops accepting as
        # the script says.
        super().service_actions()
        _, serial, options = self.script.current()
        refuse = options.get("accepting", True) is False
        if refuse and self.fillers is None:
            # Linux drops a SYN while the accept queue is full (it holds one
            # connection more than the backlog): a client's connect then
            # waits, unanswered, as for an address that never answers.
            self.socket.listen(0)
            self.fillers = []
            for _ in range(2):
                filler = socket.socket(self.address_family, socket.SOCK_STREAM)
                filler.setblocking(False)
                filler.connect_ex(self.server_address[:2])
                self.fillers.append(filler)
            self.record.hold(serial, "not_accepting", None)
        elif not refuse and self.fillers is not None:
            self.socket.listen(self.request_queue_size)
            for filler in self.fillers:
                filler.close()
            self.fillers = None

    def get_request(self):
        if self.fillers is not None:
            # The queue stays full; the loop comes back here until it accepts again.
            time.sleep(HOLD_POLL_SECONDS)
            raise OSError("not accepting")
        return super().get_request()

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # slow or broken client never holds up the accept loop.
        with self.counter_lock:
            self.connections += 1
            self.local.connection_id = self.connections
        if self.script.current()[2].get("handshake") == "stall":
            self.hold_while_unchanged("handshake", self.local.connection_id)
            request.close()
            return
        request.settimeout(IDLE_TIMEOUT_SECONDS)
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            try:
                tls = self.ssl_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as error:
                self.log_connection("conn {} from {}: handshake failed: {!r}".format(
                    self.local.connection_id, client_address, error))
                return
            handler = None
            try:
                handler = self.RequestHandlerClass(tls, client_address, self)
            finally:
                if handler is None or not handler.cut:
                    close_gracefully(tls)
        finally:
            self.record.connection_ended(self.local.connection_id)

    def log_connection(self, message):
        """A line of the connection log (and of stderr with --verbose)."""
        line = "{:.3f} {}".format(time.monotonic(), message)
        with self.log_lock:
            with open(self.connection_log, "a", encoding="utf-8") as out:
                out.write(line + "\n")
        if self.verbose:
            log(message)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        message = "connection from {}: {!r}".format(client_address, error)
        self.log_connection(message)
        # A fault of the server itself, not of a connection: on stderr too.
        if not isinstance(error, (ConnectionError, ssl.SSLError, TimeoutError)) and not self.verbose:
            log(message)

    def plan(self, target, request_headers, entry, allowed=True):
        """The status, headers and body source of one answer."""
        etag = entry["etag"] if "etag" in entry else self.etag
        last_modified = entry["last_modified"] if "last_modified" in entry else self.last_modified
        validators = [("ETag", etag), ("Last-Modified", last_modified)]
        headers = [("Server", ReleaseHandler.server_version), ("Date", email.utils.formatdate(usegmt=True))]
        if "status" in entry or not allowed or target != self.release_path:
            status = entry.get("status", 405 if not allowed else 404)
            body = entry.get("body", "").encode("utf-8")
            headers.append(("Content-Length", str(len(body))))
            if 300 <= status < 400:
                headers.append(("Location", "https://{}/elsewhere".format(self.host)))
            if status == 405:
                headers.append(("Allow", "GET, HEAD"))
            if status == 416:
                headers.append(("Content-Range", "bytes */{}".format(self.payload_size)))
            headers += [(name, value) for name, value in validators if value is not None and "status" in entry]
            response = Response(status, headers, body=body)
        else:
            response = self.plan_payload(request_headers, entry, etag, last_modified, headers)
        apply_header_overrides(response.headers, entry.get("headers", {}))
        return response

    def plan_payload(self, request_headers, entry, etag, last_modified, headers):
        size = self.payload_size
        wanted = parse_range(request_headers.get("Range"), size)
        if_range = request_headers.get("If-Range")
        if entry.get("ignore_range") or (if_range is not None and if_range not in (etag, last_modified)):
            wanted = None
        if wanted == "unsatisfiable":
            headers += [("Content-Length", "0"), ("Content-Range", "bytes */{}".format(size))]
            return Response(416, headers)
        first, last = wanted if wanted else (0, size - 1)
        headers += [("Content-Type", "application/octet-stream"), ("Content-Length", str(last - first + 1))]
        if wanted:
            headers.append(("Content-Range", "bytes {}-{}/{}".format(first, last, size)))
        if etag is not None:
            headers.append(("ETag", etag))
        if last_modified is not None:
            headers.append(("Last-Modified", last_modified))
        headers.append(("Accept-Ranges", "bytes"))
        return Response(206 if wanted else 200, headers, file_range=(first, last - first + 1))

    def body_bytes(self, response, position, count):
        """count bytes of the body stream (body, then the extra 0x41 bytes) from position."""
        length = response.body_length
        data = b""
        if position < length:
            take = min(count, length - position)
            if response.file_range:
                data = os.pread(self.payload_fd, take, response.file_range[0] + position)
                if len(data) != take:
                    raise OSError("payload file changed size while served")
            else:
                data = response.body[position:position + take]
        return data + b"A" * (count - len(data))


def close_gracefully(tls):
    # close_notify first: a body that ends with the connection (no
    # Content-Length) must end cleanly, or OpenSSL-based clients report an
    # unexpected EOF. The peer's answer is waited for briefly only.
    try:
        tls.settimeout(2)
        tls.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass
    tls.close()


def ensure_certs(cert_dir, host):
    names = ("ca.pem", "server.pem", "server.key")
    if all(os.path.exists(os.path.join(cert_dir, name)) for name in names):
        return
    maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_certs.py")
    subprocess.run([sys.executable, maker, cert_dir, host], check=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="The test release server.")
    parser.add_argument("--payload", required=True)
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--control-dir", required=True)
    parser.add_argument("--host", default=DEFAULT_HOST)
    # The release path carries the product's version, whose one home is the
    # build: callers take it from there.
    parser.add_argument("--path", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready-file")
    parser.add_argument("--verbose", action="store_true", help="log every request and connection error")
    args = parser.parse_args(argv)

    if not HOST_NAME.match(args.host):
        parser.error("--host must be a DNS host name")
    ensure_certs(args.cert_dir, args.host)
    os.makedirs(args.control_dir, exist_ok=True)
    path = args.path
    server = ReleaseServer((args.bind, args.port), args.payload, args.host, path, args.cert_dir, args.control_dir,
                           verbose=args.verbose)
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.set())
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    port = server.server_address[1]
    if args.ready_file:
        write_atomically(args.ready_file, "{}\n".format(port))
    server.log_connection("serving https://{}{} on {}:{} (pid {})".format(args.host, path, args.bind, port, os.getpid()))
    while not stop.wait(1):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
