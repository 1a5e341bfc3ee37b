#!/usr/bin/env python3
"""The test release server on the wire: its normal answers, every scripted
fault, the record and the totals, over real TLS on loopback.

One server process serves the whole module; each case writes its own
script.json (the server restarts from the first entry whenever the file
changes) and reads back what the server recorded.
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "releases.quellmark.test"
# More than two of the server's 256 KiB chunks, and an odd size.
SIZE = 600_001
PAYLOAD = hashlib.shake_128(b"release server self-test").digest(SIZE)
SHA256 = hashlib.sha256(PAYLOAD).hexdigest()
PATH = "/releases/Quellmark/selftest/{}.7z".format(SHA256)
ETAG = '"qm-{}"'.format(SHA256[:16])
LAST_MODIFIED = "Tue, 01 Dec 2026 10:00:00 GMT"
WAIT_SECONDS = 30

server = None


class Server:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="qm-server-test-")
        self.payload = os.path.join(self.work, "payload.7z")
        with open(self.payload, "wb") as out:
            out.write(PAYLOAD)
        self.control = os.path.join(self.work, "control")
        ready = os.path.join(self.work, "ready")
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "release_server.py"),
                                         "--payload", self.payload, "--cert-dir", os.path.join(self.work, "certs"),
                                         "--control-dir", self.control, "--path", PATH, "--ready-file", ready],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("release_server.py did not start")
            time.sleep(0.02)
        with open(ready) as text:
            self.port = int(text.read())
        self.context = ssl.create_default_context(cafile=os.path.join(self.work, "certs", "ca.pem"))
        # For telling a cut from a clean end: Debian's Python 3.11 ignores an
        # end without close_notify by default (pyenv's build does not).
        self.strict_context = ssl.create_default_context(cafile=os.path.join(self.work, "certs", "ca.pem"))
        self.strict_context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        self.scripts = 0
        self.issued = 0
        self.issued_lock = threading.Lock()

    def issue(self):
        with self.issued_lock:
            self.issued += 1

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        shutil.rmtree(self.work, ignore_errors=True)

    def script(self, entries):
        # A counter in every script: two equal scripts in a row are still a change.
        self.scripts += 1
        path = os.path.join(self.control, "script.json")
        with open(path + ".tmp", "w") as out:
            json.dump({"responses": entries, "serial": self.scripts}, out)
        os.replace(path + ".tmp", path)

    def records(self, count):
        """The first count lines of requests.jsonl, once they are all there."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            with open(os.path.join(self.control, "requests.jsonl")) as lines:
                found = [json.loads(line) for line in lines]
            if len(found) >= count or time.monotonic() > deadline:
                return found[:count]
            time.sleep(0.01)

    def record_count(self):
        """How many requests this test module has made, once all of them are recorded.

        The server writes a record after the response has ended, which can
        be just after the client has read the last body byte.
        """
        self.records(self.issued)
        return self.issued

    def last_record(self, before):
        return self.records(before + 1)[before]


def setUpModule():
    global server
    server = Server()


def tearDownModule():
    server.close()


class Connection(http.client.HTTPSConnection):
    """Reaches the server on 127.0.0.1 under the release host's name (SNI and certificate check)."""

    def __init__(self):
        super().__init__(HOST, server.port, context=server.context, timeout=WAIT_SECONDS)

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(raw, server_hostname=self.host)


class Reply:
    def __init__(self, status, headers, body, error, seconds):
        self.status = status
        self.headers = headers
        self.body = body
        self.error = error
        self.seconds = seconds

    def header(self, name):
        for have, value in self.headers:
            if have.lower() == name.lower():
                return value
        return None


def exchange(request_headers=(), method="GET", path=PATH, connection=None):
    """One request through http.client; a body cut short comes back with error "incomplete"."""
    own = connection is None
    connection = connection or Connection()
    started = time.monotonic()
    server.issue()
    connection.request(method, path, headers=dict(request_headers))
    response = connection.getresponse()
    error = None
    try:
        body = response.read()
    except http.client.IncompleteRead as short:
        body, error = short.partial, "incomplete"
    reply = Reply(response.status, response.getheaders(), body, error, time.monotonic() - started)
    if own:
        connection.close()
    return reply


def raw_exchange(request_headers=()):
    """One request, then every byte until the server closes; the ending is "clean" (TLS close_notify) or "abrupt"."""
    lines = ["GET {} HTTP/1.1".format(PATH), "Host: " + HOST, *("{}: {}".format(*h) for h in request_headers),
             "Connection: close", "", ""]
    raw = socket.create_connection(("127.0.0.1", server.port), WAIT_SECONDS)
    with server.strict_context.wrap_socket(raw, server_hostname=HOST, suppress_ragged_eofs=False) as tls:
        server.issue()
        tls.sendall("\r\n".join(lines).encode())
        data, ending = bytearray(), "clean"
        try:
            while True:
                chunk = tls.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        except (ssl.SSLEOFError, ConnectionResetError):
            ending = "abrupt"
        except ssl.SSLError as error:
            # Debian's Python reports the same end as a plain SSLError.
            if "UNEXPECTED_EOF" not in str(error):
                raise
            ending = "abrupt"
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return head.decode("latin-1"), body, ending


ABSENT = object()


class ReleaseServerTest(unittest.TestCase):
    def assertReply(self, reply, status, body=None, headers=None, error=None):
        self.assertEqual(reply.status, status)
        if body is not None:
            self.assertEqual(len(reply.body), len(body))
            self.assertTrue(reply.body == body, "body differs")
        for name, value in (headers or {}).items():
            if isinstance(value, list):
                # Every occurrence, in the order sent.
                self.assertEqual([have for n, have in reply.headers if n.lower() == name.lower()], value, name)
            else:
                self.assertEqual(reply.header(name), None if value is ABSENT else value, name)
        self.assertEqual(reply.error, error)

    def test_normal_answers(self):
        server.script([])
        whole = {"Content-Length": str(SIZE), "Content-Range": ABSENT, "ETag": ETAG, "Last-Modified": LAST_MODIFIED,
                 "Accept-Ranges": "bytes"}
        rows = [
            # label, request headers, method, path, status, body, headers
            ("whole payload", {}, "GET", PATH, 200, PAYLOAD, whole),
            ("probe bytes=0-0", {"Range": "bytes=0-0"}, "GET", PATH, 206, PAYLOAD[:1],
             {"Content-Range": "bytes 0-0/{}".format(SIZE), "Content-Length": "1", "ETag": ETAG}),
            ("segment bytes=a-b", {"Range": "bytes=262143-300000"}, "GET", PATH, 206, PAYLOAD[262143:300001],
             {"Content-Range": "bytes 262143-300000/{}".format(SIZE), "Content-Length": str(300001 - 262143)}),
            ("tail bytes=a-", {"Range": "bytes=300000-"}, "GET", PATH, 206, PAYLOAD[300000:],
             {"Content-Range": "bytes 300000-600000/{}".format(SIZE)}),
            ("last byte clamped to the end", {"Range": "bytes=599990-999999"}, "GET", PATH, 206, PAYLOAD[599990:],
             {"Content-Range": "bytes 599990-600000/{}".format(SIZE)}),
            ("last byte only", {"Range": "bytes=600000-"}, "GET", PATH, 206, PAYLOAD[600000:], {}),
            ("first byte at the size: 416", {"Range": "bytes={}-".format(SIZE)}, "GET", PATH, 416, b"",
             {"Content-Range": "bytes */{}".format(SIZE), "Content-Length": "0"}),
            ("If-Range with the ETag", {"Range": "bytes=5-", "If-Range": ETAG}, "GET", PATH, 206, PAYLOAD[5:], {}),
            ("If-Range with the date", {"Range": "bytes=5-9", "If-Range": LAST_MODIFIED}, "GET", PATH, 206,
             PAYLOAD[5:10], {}),
            ("If-Range mismatch: whole payload", {"Range": "bytes=5-", "If-Range": '"qm-other"'}, "GET", PATH, 200,
             PAYLOAD, whole),
            ("If-Range with the weak form of the tag", {"Range": "bytes=5-", "If-Range": "W/" + ETAG}, "GET", PATH,
             200, PAYLOAD, whole),
            ("If-Range mismatch beats 416", {"Range": "bytes={}-".format(SIZE), "If-Range": '"x"'}, "GET", PATH, 200,
             PAYLOAD, whole),
            ("last below first: Range ignored", {"Range": "bytes=9-5"}, "GET", PATH, 200, PAYLOAD, whole),
            ("other unit: Range ignored", {"Range": "items=0-1"}, "GET", PATH, 200, PAYLOAD, whole),
            ("two ranges: Range ignored", {"Range": "bytes=0-1,5-6"}, "GET", PATH, 200, PAYLOAD, whole),
            ("other path", {}, "GET", PATH.replace(SHA256, "0" * 64), 404, b"", {"ETag": ABSENT}),
            ("query string", {}, "GET", PATH + "?mirror=1", 404, b"", {}),
            ("HEAD", {}, "HEAD", PATH, 200, b"", {"Content-Length": str(SIZE), "ETag": ETAG}),
            ("POST", {}, "POST", PATH, 405, b"", {"Allow": "GET, HEAD"}),
        ]
        for label, request_headers, method, path, status, body, headers in rows:
            with self.subTest(label):
                before = server.record_count()
                reply = exchange(request_headers, method=method, path=path)
                self.assertReply(reply, status, body, headers)
                record = server.last_record(before)
                self.assertEqual((record["method"], record["target"], record["status"], record["body_bytes"],
                                  record["outcome"], record["entry"]), (method, path, status, len(body), "sent", None))

    def test_scripted_faults(self):
        probe = {"Range": "bytes=0-0"}
        resume = {"Range": "bytes=5-", "If-Range": ETAG}
        rows = [
            # label, entries, request headers, status, body, headers, error, record (body_bytes, outcome)
            ("status with a body", [{"status": 503, "body": "busy"}], {}, 503, b"busy",
             {"Content-Length": "4", "ETag": ETAG}, None, (4, "sent")),
            ("redirect", [{"status": 302}], probe, 302, b"",
             {"Location": "https://{}/elsewhere".format(HOST), "Content-Range": ABSENT}, None, (0, "sent")),
            ("scripted 416", [{"status": 416}], resume, 416, b"", {"Content-Range": "bytes */{}".format(SIZE)},
             None, (0, "sent")),
            ("ignore_range", [{"ignore_range": True}], probe, 200, PAYLOAD, {"Content-Range": ABSENT}, None,
             (SIZE, "sent")),
            ("no ETag", [{"etag": None}], probe, 206, PAYLOAD[:1], {"ETag": ABSENT, "Last-Modified": LAST_MODIFIED},
             None, (1, "sent")),
            ("no Last-Modified", [{"last_modified": None}], probe, 206, PAYLOAD[:1],
             {"ETag": ETAG, "Last-Modified": ABSENT}, None, (1, "sent")),
            ("weak ETag", [{"etag": "W/" + ETAG}], probe, 206, PAYLOAD[:1], {"ETag": "W/" + ETAG}, None, (1, "sent")),
            ("changed ETag fails If-Range", [{"etag": '"qm-v2"'}], resume, 200, PAYLOAD, {"ETag": '"qm-v2"'}, None,
             (SIZE, "sent")),
            ("no validators fail If-Range", [{"etag": None, "last_modified": None}],
             {"Range": "bytes=5-", "If-Range": LAST_MODIFIED}, 200, PAYLOAD, {}, None, (SIZE, "sent")),
            ("Content-Range override", [{"headers": {"Content-Range": "bytes 0-0/*"}}], probe, 206, PAYLOAD[:1],
             {"Content-Range": "bytes 0-0/*"}, None, (1, "sent")),
            ("Content-Encoding added", [{"headers": {"content-encoding": "gzip"}}], probe, 206, PAYLOAD[:1],
             {"Content-Encoding": "gzip"}, None, (1, "sent")),
            ("Content-Encoding sent twice", [{"headers": {"Content-Encoding": ["identity", "gzip"]}}], probe, 206,
             PAYLOAD[:1], {"Content-Encoding": ["identity", "gzip"]}, None, (1, "sent")),
            ("Content-Length removed: body ends with the connection", [{"headers": {"Content-Length": None}}], {},
             200, PAYLOAD, {"Content-Length": ABSENT}, None, (SIZE, "sent")),
            ("Content-Length malformed", [{"headers": {"Content-Length": "+1"}}], probe, 206, None,
             {"Content-Length": "+1"}, None, (1, "sent")),
            ("cut after 1000 bytes", [{"cut_after": 1000}], {}, 200, PAYLOAD[:1000], {"Content-Length": str(SIZE)},
             "incomplete", (1000, "cut")),
            ("cut before the body", [{"cut_after": 0}], resume, 206, b"", {}, "incomplete", (0, "cut")),
            ("cut after a chunk boundary", [{"cut_after": 262145}], {}, 200, PAYLOAD[:262145], {}, "incomplete",
             (262145, "cut")),
            ("closed in good order after 1000 bytes", [{"close_after": 1000}], {}, 200, PAYLOAD[:1000],
             {"Content-Length": str(SIZE)}, "incomplete", (1000, "closed")),
            ("stall then the rest", [{"stall_after": 1000, "stall_seconds": 0.5}], {}, 200, PAYLOAD, {}, None,
             (SIZE, "sent")),
            ("rate", [{"rate": 400_000}], {"Range": "bytes=0-199999"}, 206, PAYLOAD[:200000], {}, None,
             (200000, "sent")),
            ("delay before the answer", [{"delay_seconds": 0.3}], probe, 206, PAYLOAD[:1], {}, None, (1, "sent")),
        ]
        # Lower bounds only: a slow machine makes these longer, never shorter.
        least_seconds = {"stall then the rest": 0.5, "rate": 0.45, "delay before the answer": 0.3}
        for label, entries, request_headers, status, body, headers, error, (body_bytes, outcome) in rows:
            with self.subTest(label):
                server.script(entries)
                before = server.record_count()
                reply = exchange(request_headers)
                self.assertReply(reply, status, body, headers, error)
                self.assertGreaterEqual(reply.seconds, least_seconds.get(label, 0))
                record = server.last_record(before)
                self.assertEqual((record["body_bytes"], record["outcome"], record["entry"]), (body_bytes, outcome, 0))
                self.assertGreaterEqual(record["end"] - record["start"], least_seconds.get(label, 0))
                # The entry is used up: the next request gets the normal answer.
                self.assertReply(exchange(), 200, PAYLOAD)

    def test_how_a_body_ends(self):
        # What only the raw stream shows: bytes beyond Content-Length, and
        # whether TLS ended with close_notify or the transport just went away.
        rows = [
            ("normal", [], SIZE, "clean"),
            ("extra_body", [{"extra_body": 5}], SIZE + 5, "clean"),
            ("cut_after", [{"cut_after": 70000}], 70000, "abrupt"),
            ("cut_after with extra_body", [{"extra_body": 5, "cut_after": SIZE + 2}], SIZE + 2, "abrupt"),
            ("close_after", [{"close_after": 70000}], 70000, "clean"),
        ]
        for label, entries, length, ending in rows:
            with self.subTest(label):
                server.script(entries)
                head, body, how = raw_exchange()
                self.assertIn("\r\nContent-Length: {}\r\n".format(SIZE), head + "\r\n")
                self.assertEqual(len(body), length)
                self.assertTrue(body[:SIZE] == PAYLOAD[:length], "payload bytes differ")
                self.assertEqual(body[SIZE:], b"A" * (length - SIZE) if length > SIZE else b"")
                self.assertEqual(how, ending)

    def test_a_dripping_head_never_ends(self):
        # One header line every 0.3 s, never the empty line that ends the
        # head; the server notices the client has gone at its next line.
        interval = 0.3
        server.script([{"header_drip": interval}])
        before = server.record_count()
        data = self.head_bytes(lambda data: data.count(b"\r\n") >= 4)
        lines = data.decode("latin-1").split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertEqual([line.split(":")[0] for line in lines[1:4]], ["X-Drip-1", "X-Drip-2", "X-Drip-3"])
        self.assertNotIn(b"\r\n\r\n", data)
        # Each line carries the server's clock when it left: at least the
        # interval apart (a slow machine makes the gaps longer, never shorter).
        sent = [float(line.split(": ")[1]) for line in lines[1:4]]
        self.assertGreaterEqual(min(b - a for a, b in zip(sent, sent[1:])), interval)
        record = server.last_record(before)
        self.assertEqual((record["status"], record["body_bytes"], record["outcome"]), (200, 0, "failed"))

    def head_bytes(self, enough):
        """What one GET gets back until enough(bytes so far) holds; the server must not end first."""
        raw = socket.create_connection(("127.0.0.1", server.port), WAIT_SECONDS)
        with server.context.wrap_socket(raw, server_hostname=HOST) as tls:
            server.issue()
            tls.sendall("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n".format(PATH, HOST).encode())
            data = b""
            while not enough(data):
                chunk = tls.recv(4096)
                self.assertTrue(chunk, "the server ended the connection")
                data += chunk
        return data

    def test_a_continue_storm_never_gives_a_final_answer(self):
        server.script([{"continue_storm": 0.2}])
        data = self.head_bytes(lambda data: data.count(b"\r\n\r\n") >= 3)
        answers = data.decode("latin-1").split("\r\n\r\n")[:3]
        self.assertEqual([a.split("\r\n")[0] for a in answers], ["HTTP/1.1 100 Continue"] * 3)
        self.assertEqual(self.held_states(), ["storm"])

    def test_interim_answers_come_before_the_final_one(self):
        server.script([{"interim": [100, 103]}])
        data = self.head_bytes(lambda data: data.count(b"\r\n\r\n") >= 3)
        answers = data.decode("latin-1").split("\r\n\r\n")[:3]
        self.assertEqual([a.split("\r\n")[:2] for a in answers[:2]],
                         [["HTTP/1.1 100 Continue", "X-Interim: 100"], ["HTTP/1.1 103 Early Hints", "X-Interim: 103"]])
        self.assertEqual(answers[2].split("\r\n")[0], "HTTP/1.1 200 OK")

    def test_a_byte_drip_never_completes_a_header_line(self):
        server.script([{"header_byte_drip": 0.05}])
        data = self.head_bytes(lambda data: len(data) >= len("HTTP/1.1 200 OK\r\nX-Drip: dd"))
        self.assertEqual(data, b"HTTP/1.1 200 OK\r\nX-Drip: dd")
        self.assertEqual(self.held_states(), ["drip"])

    def test_a_paced_body_is_held_as_paced_once_it_has_begun(self):
        # A byte every 2 s: the first one comes at once, and the state is
        # recorded while the rest is still to come.
        server.script([{"rate": 0.5}])
        data = self.head_bytes(lambda data: b"\r\n\r\n" in data and not data.endswith(b"\r\n\r\n"))
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], PAYLOAD[:1])
        self.assertEqual(self.held_states(), ["paced"])

    def held_states(self):
        """The states held under the current script, as held.jsonl has them."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            with open(os.path.join(server.control, "held.jsonl")) as lines:
                found = [json.loads(line) for line in lines]
            mine = [h["state"] for h in found if h["script"] == server.scripts]
            if mine or time.monotonic() > deadline:
                return mine
            time.sleep(0.01)

    def test_held_states_last_until_the_script_changes(self):
        # The client waits far longer than the hold would take without the
        # script's change; what it sees before and after the change shows
        # what held it.
        rows = [
            # label, script, state held, what the client sees first
            ("silent before the status line", {"responses": [{"silent": True}]}, "silent", "no answer"),
            ("a stalled handshake", {"handshake": "stall", "responses": []}, "handshake", "no handshake"),
            ("not accepting", {"accepting": False, "responses": []}, "not_accepting", "no connection"),
        ]
        for label, script, state, first in rows:
            with self.subTest(label):
                server.scripts += 1
                path = os.path.join(server.control, "script.json")
                with open(path + ".tmp", "w") as out:
                    json.dump(dict(script, serial=server.scripts), out)
                os.replace(path + ".tmp", path)
                if state == "not_accepting":
                    self.assertEqual(self.held_states(), [state])
                raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                raw.settimeout(1)
                seen = None
                try:
                    raw.connect(("127.0.0.1", server.port))
                    tls = server.context.wrap_socket(raw, server_hostname=HOST, do_handshake_on_connect=False)
                    try:
                        tls.do_handshake()
                    except (socket.timeout, TimeoutError):
                        seen = "no handshake"
                    else:
                        server.issue()
                        tls.sendall("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n".format(PATH, HOST).encode())
                        try:
                            seen = tls.recv(4096) or "closed"
                        except (socket.timeout, TimeoutError):
                            seen = "no answer"
                except (socket.timeout, TimeoutError):
                    seen = "no connection"
                finally:
                    raw.close()
                self.assertEqual(seen, first)
                self.assertEqual(self.held_states(), [state])
                server.script([])
                self.assertReply(exchange(), 200, PAYLOAD)

    def test_reset_ends_the_connection_before_any_answer(self):
        rows = [
            # label, entry, least seconds before the reset
            ("at once", {"reset": True}, 0),
            ("after a delay", {"reset": True, "delay_seconds": 0.3}, 0.3),
        ]
        for label, entry, least in rows:
            with self.subTest(label):
                server.script([entry])
                before = server.record_count()
                started = time.monotonic()
                head, body, how = raw_exchange()
                self.assertGreaterEqual(time.monotonic() - started, least)
                self.assertEqual((head, body, how), ("", b"", "abrupt"))
                record = server.last_record(before)
                self.assertEqual((record["status"], record["body_bytes"], record["outcome"], record["entry"]),
                                 (0, 0, "cut", 0))
                self.assertReply(exchange(), 200, PAYLOAD)

    def test_match_keeps_entries_for_their_requests(self):
        server.script([{"match": "bytes=0-0", "status": 503}, {"status": 500}, {"match": "bytes=0-0", "etag": None}])
        rows = [
            # request headers, status, entry index recorded
            ({}, 500, 1),
            ({"Range": "bytes=10-19"}, 206, None),
            ({"Range": "bytes=0-0"}, 503, 0),
            ({"Range": "bytes=0-0"}, 206, 2),
            ({"Range": "bytes=0-0"}, 206, None),
        ]
        for request_headers, status, entry in rows:
            with self.subTest(request=request_headers, entry=entry):
                before = server.record_count()
                self.assertEqual(exchange(request_headers).status, status)
                self.assertEqual(server.last_record(before)["entry"], entry)

    def test_script_restarts_when_rewritten(self):
        entries = [{"status": 503}, {"status": 504}]
        server.script(entries)
        self.assertEqual([exchange().status for _ in range(2)], [503, 504])
        server.script(entries)
        self.assertEqual([exchange().status for _ in range(3)], [503, 504, 200])
        os.remove(os.path.join(server.control, "script.json"))
        self.assertEqual(exchange().status, 200)

    def test_record_and_stats(self):
        server.script([{"cut_after": 3}])
        before = server.record_count()
        # Exactly these header lines, in this order and case, nothing added.
        sent = [("Host", HOST), ("user-agent", "Quellmark-Setup/selftest"), ("Accept-Encoding", "identity"),
                ("Cache-Control", "no-cache"), ("Range", "bytes=0-9"), ("If-Range", ETAG)]
        first = Connection()
        statuses = []
        for _ in range(2):
            server.issue()
            first.putrequest("GET", PATH, skip_host=True, skip_accept_encoding=True)
            for name, value in sent:
                first.putheader(name, value)
            first.endheaders()
            response = first.getresponse()
            try:
                response.read()
            except http.client.IncompleteRead:
                first.close()
            statuses.append(response.status)
        first.close()
        self.assertEqual(statuses, [206, 206])
        self.assertEqual(exchange({"Range": "bytes=100-"}).status, 206)
        records = server.records(before + 3)[before:]
        expected = [(before + 1, 3, "cut"), (before + 2, 10, "sent"), (before + 3, SIZE - 100, "sent")]
        self.assertEqual([(r["n"], r["body_bytes"], r["outcome"]) for r in records], expected)
        # The cut closed the first connection; the second request opened another.
        self.assertEqual(len({r["conn"] for r in records}), 3)
        for record in records[:2]:
            self.assertEqual(record["headers"], [list(h) for h in sent])
            self.assertEqual((record["method"], record["target"], record["version"], record["status"]),
                             ("GET", PATH, "HTTP/1.1", 206))
            self.assertLessEqual(record["start"], record["end"])
        self.assertEqual([r["start"] <= s["start"] for r, s in zip(records, records[1:])], [True, True])

        # Keep-alive: two requests on one connection share its id.
        server.script([])
        before = server.record_count()
        connection = Connection()
        for _ in range(2):
            self.assertEqual(exchange({"Range": "bytes=0-0"}, connection=connection).status, 206)
        connection.close()
        pair = server.records(before + 2)[before:]
        self.assertEqual(pair[0]["conn"], pair[1]["conn"])
        # The client's close ends it, and the end is recorded.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            with open(os.path.join(server.control, "connections.jsonl")) as lines:
                ended = [json.loads(line) for line in lines]
            if pair[0]["conn"] in [e["conn"] for e in ended] or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        ends = [e["end"] for e in ended if e["conn"] == pair[0]["conn"]]
        self.assertEqual(len(ends), 1, ended)
        self.assertLessEqual(pair[1]["end"], ends[0])

        # stats.json is rewritten after each record line; with every answer
        # recorded, none is in flight.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            lines = server.records(server.record_count())
            with open(os.path.join(server.control, "stats.json")) as text:
                stats = json.load(text)
            totals = {"requests": len(lines), "body_bytes": sum(r["body_bytes"] for r in lines), "in_flight": 0}
            if stats == totals or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertEqual(stats, totals)

    def test_concurrent_requests_take_entries_once_each(self):
        # Four segments at once, as the product asks for them; two cut entries
        # must hit exactly two of the four requests.
        server.script([{"cut_after": 10}, {"cut_after": 10}])
        before = server.record_count()
        quarter = (SIZE + 3) // 4
        segments = [(i * quarter, min((i + 1) * quarter, SIZE) - 1) for i in range(4)]
        replies = [None] * 4

        def fetch(index):
            first, last = segments[index]
            replies[index] = exchange({"Range": "bytes={}-{}".format(first, last), "If-Range": ETAG})

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_SECONDS)
        self.assertEqual(sorted(reply.error or "whole" for reply in replies), ["incomplete"] * 2 + ["whole"] * 2)
        for (first, last), reply in zip(segments, replies):
            expected = PAYLOAD[first:last + 1] if reply.error is None else PAYLOAD[first:first + 10]
            self.assertEqual(reply.status, 206)
            self.assertTrue(reply.body == expected, "segment bytes differ")
        records = server.records(before + 4)[before:]
        self.assertEqual(sorted(r["entry"] for r in records if r["entry"] is not None), [0, 1])
        self.assertEqual(len({r["conn"] for r in records}), 4)

    def test_bad_script_is_ignored(self):
        for label, text in [("not JSON", "{"), ("unknown field", '{"responses": [{"stauts": 503}]}'),
                            ("wrong type", '{"responses": [{"cut_after": "10"}]}'),
                            ("a null among a header's values", '{"responses": [{"headers": {"X-A": ["a", null]}}]}'),
                            ("no value in a header's list", '{"responses": [{"headers": {"X-A": []}}]}')]:
            with self.subTest(label):
                path = os.path.join(server.control, "script.json")
                with open(path + ".tmp", "w") as out:
                    out.write(text)
                os.replace(path + ".tmp", path)
                self.assertReply(exchange(), 200, PAYLOAD)


if __name__ == "__main__":
    unittest.main(verbosity=2)
