"""The test release server serving the payload of the compiled-in release,
with the program pointed at it: inside the test process, or (under Wine,
whose WinHTTP dials the release host on port 443) the one that
tests/server/with_server --netns started around the test."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from server import release_server

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_PAYLOAD_TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "demo_payload.py")


def demo_payload(digest):
    """The demo payload's path when its digest is the compiled-in one, else None.

    Generated once per run into its TMPDIR, else once per machine into
    /var/tmp (61 MB, about a second)."""
    scratch = os.environ.get("TMPDIR") or ("/var/tmp" if os.path.isdir("/var/tmp") else tempfile.gettempdir())
    path = os.path.join(scratch, "qm-demo-payload-{}.bin".format(digest))
    if not os.path.exists(path):
        temp = path + ".{}.tmp".format(os.getpid())
        subprocess.run([sys.executable, DEMO_PAYLOAD_TOOL, temp], check=True)
        os.replace(temp, path)
    with open(path, "rb") as payload:
        actual = hashlib.sha256(payload.read()).hexdigest()
    return path if actual == digest else None


def serve_the_release(options, under_wine):
    """The release server for a test module, serving the compiled-in
    release: under Wine with_server's, around the test (Wine's WinHTTP dials
    the release host on port 443), else one in the test process serving the
    demo payload; None when the payload at hand is not the compiled-in one."""
    digest = options.release_digest
    if under_wine:
        around = ServedRelease.around_the_test()
        if around is not None and hashlib.sha256(open(around.payload, "rb").read()).hexdigest() == digest:
            return around
        return None
    payload = demo_payload(digest)
    if payload is None:
        return None
    return ServedRelease(payload, options.release_host, options.release_url[len("https://" + options.release_host):])


class ServedRelease:
    def __init__(self, payload, host, path, control=None, server_class=release_server.ReleaseServer, port=0,
                 certs=None):
        self.payload = payload
        self.serial = 0
        if control is not None:
            # with_server's: it names the control directory and listens where
            # the release host resolves.
            self.size = os.stat(payload).st_size
            self.control = control
            self.server = None
            self.dir = None
            self.script([])
            return
        self.size = os.stat(payload).st_size
        self.dir = tempfile.mkdtemp(prefix="qm-served-")
        self.control = os.path.join(self.dir, "control")
        os.makedirs(self.control)
        # certs: a directory of the caller's, which may already trust them.
        certs = certs or os.path.join(self.dir, "certs")
        release_server.ensure_certs(certs, host)
        self.ca = os.path.join(certs, "ca.pem")
        self.server = server_class(("127.0.0.1", port), payload, host, path, certs, self.control)
        self.port = self.server.server_address[1]
        self.host = host
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        self.serial = 0
        self.script([])

    @classmethod
    def around_the_test(cls):
        """with_server's server (QM_TEST_SERVER_CONTROL_DIR), or None."""
        control = os.environ.get("QM_TEST_SERVER_CONTROL_DIR")
        if control is None:
            return None
        return cls(os.environ["QM_TEST_SERVER_PAYLOAD"], os.environ["QM_TEST_SERVER_HOST"], None, control)

    def settings(self):
        """The stand-in's settings that send the program here."""
        if self.server is None:
            return {}
        return {"QM_PLATFORM_CONNECT_TO": "{}:443:127.0.0.1:{}".format(self.host, self.port), "SSL_CERT_FILE": self.ca}

    def script(self, responses, **connections):
        """The replies for the next requests, and the connection faults
        ("handshake", "accepting") of release_server.py; also starts a new record."""
        self.serial += 1
        temp = os.path.join(self.control, "script.json.tmp")
        with open(temp, "w") as out:
            json.dump(dict(connections, serial=self.serial, responses=responses), out)
        os.replace(temp, os.path.join(self.control, "script.json"))

    def requests_begun_after(self, moment, count):
        """Requests that began after moment (the server's clock is this
        machine's monotonic one), once count have been answered, 60 s at
        most; with count 0, those answered within half a second."""
        deadline = time.monotonic() + (60 if count else 0.5)
        while True:
            with open(os.path.join(self.control, "requests.jsonl")) as record:
                found = [json.loads(line) for line in record if line.endswith("\n")]
            found = [request for request in found if request["start"] >= moment]
            if (count and len(found) >= count) or time.monotonic() > deadline:
                return found

    def _recorded(self):
        found = []
        with open(os.path.join(self.control, "requests.jsonl")) as record:
            for line in record:
                if line.strip():
                    entry = json.loads(line)
                    if entry.get("script") == self.serial:
                        found.append(entry)
        return found

    def _in_flight(self):
        try:
            with open(os.path.join(self.control, "stats.json")) as stats:
                return json.load(stats).get("in_flight", 0)
        except (OSError, ValueError):
            return 0

    def requests(self, expected=None):
        """Requests that arrived under the last script and have been answered.

        The server records a request once its response has ended, which can
        be after the program has moved on or exited: wait for the expected
        count, or else until no request is in flight at the server (its
        stats), 60 s at most (a server stalling a response on purpose)."""
        deadline = time.monotonic() + 60
        while True:
            found = self._recorded()
            if expected is not None and len(found) >= expected:
                return found
            if expected is None and self._in_flight() == 0:
                return self._recorded()
            if time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def held(self):
        """The states the server has begun to hold under the last script, in order."""
        try:
            with open(os.path.join(self.control, "held.jsonl")) as record:
                entries = [json.loads(line) for line in record if line.strip()]
        except FileNotFoundError:
            return []
        return [entry["state"] for entry in entries if entry.get("script") == self.serial]

    def listening_port(self):
        return self.port if self.server is not None else int(os.environ["QM_TEST_SERVER_PORT"])

    @staticmethod
    def header(request, name):
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    def connection_log(self):
        """The server's log of handshake failures and connection errors."""
        if getattr(self, "closed_log", None) is not None:
            return self.closed_log
        try:
            with open(os.path.join(self.control, release_server.CONNECTION_LOG), encoding="utf-8",
                      errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def close(self):
        if self.server is None:
            return
        self.closed_log = self.connection_log()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)
