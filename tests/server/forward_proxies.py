"""The forward proxies the proxy tests put between the program and the
release server: Debian's squid, started with a config, ports and a log
directory of its own, and one_answer_proxy.py for the answers squid cannot be
made to give on purpose. Each keeps a log of the CONNECTs it saw, read as
the release server's record is.

squid listens on two ports: OPEN_PORT tunnels any CONNECT to port 443,
AUTH_PORT first asks for Basic credentials (407) through squid's own
basic_ncsa_auth helper. It resolves names from /etc/hosts, which inside
with_server --netns names the release host."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from server import release_server

HERE = os.path.dirname(os.path.abspath(__file__))
SQUID = shutil.which("squid") or "/usr/sbin/squid"
BASIC_HELPER = "/usr/lib/squid/basic_ncsa_auth"
READY_SECONDS = 60
OPEN_PORT = 3128
AUTH_PORT = 3129

# One line per request: the port it came in on, result/status, method, target, bytes.
SQUID_CONFIG = """\
http_port 127.0.0.1:{open_port} name=open
http_port 127.0.0.1:{auth_port} name=auth
visible_hostname qm-test-proxy
pid_filename {dir}/squid.pid
logformat qm %>lp %Ss/%03>Hs %rm %ru %<st
access_log stdio:{dir}/access.log qm
buffered_logs off
cache_log {dir}/cache.log
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir {dir}
netdb_filename none
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
auth_param basic program {helper} {dir}/passwd
auth_param basic realm quellmark-test
acl SSL_ports port 443
acl CONNECT method CONNECT
acl auth_port myportname auth
acl authenticated proxy_auth REQUIRED
http_access deny CONNECT !SSL_ports
http_access deny auth_port !authenticated
http_access allow localhost
http_access deny all
"""


def wait_for_port(port, process, what):
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("{} ended with {} before it listened on {}".format(what, process.returncode, port))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("{} did not listen on {} within {} s".format(what, port, READY_SECONDS))


class Squid:
    """squid in the foreground (-N), until stop()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-squid-")
        # squid drops to its own user (proxy) for the logs it writes.
        os.chmod(self.dir, 0o777)
        with open(os.path.join(self.dir, "passwd"), "w") as passwd:
            passwd.write("installer:$apr1$qmtest$QXaHTB.n88nRfq5CLnCJu/\n")
        self.config = os.path.join(self.dir, "squid.conf")
        with open(self.config, "w") as config:
            config.write(SQUID_CONFIG.format(open_port=OPEN_PORT, auth_port=AUTH_PORT, dir=self.dir,
                                             helper=BASIC_HELPER))
        self.access_log = os.path.join(self.dir, "access.log")
        open(self.access_log, "a").close()
        os.chmod(self.access_log, 0o666)
        self.process = subprocess.Popen([SQUID, "-N", "-f", self.config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            for port in (OPEN_PORT, AUTH_PORT):
                wait_for_port(port, self.process, "squid")
        except RuntimeError as error:
            raise RuntimeError("{}; its cache.log:\n{}".format(error, self.cache_log()))

    def mark(self):
        """Where the access log ends now: connects() counts from there."""
        return os.path.getsize(self.access_log)

    def entries(self, since):
        with open(self.access_log, encoding="utf-8", errors="replace") as log:
            log.seek(since)
            return [line.split() for line in log.read().splitlines() if line.strip()]

    def connects(self, since, port, expected):
        """The CONNECTs that came in on the port since the mark, each
        (result/status, target): waits until there are expected ones (squid
        logs a tunnel when it closes), 60 s at most."""
        deadline = time.monotonic() + 60
        while True:
            found = [(entry[1], entry[3]) for entry in self.entries(since)
                     if len(entry) >= 4 and entry[0] == str(port) and entry[2] == "CONNECT"]
            if len(found) >= expected or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def log_text(self):
        with open(self.access_log, encoding="utf-8", errors="replace") as log:
            return log.read()

    def cache_log(self):
        try:
            with open(os.path.join(self.dir, "cache.log"), encoding="utf-8", errors="replace") as log:
                return log.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class OneAnswerProxy:
    """one_answer_proxy.py with one answer to every CONNECT, until stop()."""

    def __init__(self, answer, host=None):
        """host: for "intercept", the name the proxy's own certificate is for
        (signed by a CA of its own, which nothing trusts)."""
        self.dir = tempfile.mkdtemp(prefix="qm-one-answer-proxy-")
        self.log = os.path.join(self.dir, "connects.jsonl")
        ready = os.path.join(self.dir, "ready")
        command = [sys.executable, os.path.join(HERE, "one_answer_proxy.py"), "--answer", answer,
                   "--ready-file", ready, "--log", self.log]
        if answer == "intercept":
            certs = os.path.join(self.dir, "certs")
            release_server.ensure_certs(certs, host)
            command += ["--cert-dir", certs]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + READY_SECONDS
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("one_answer_proxy.py --answer {} did not come up".format(answer))
            time.sleep(0.02)
        with open(ready) as text:
            self.port = int(text.read())

    def connects(self):
        try:
            with open(self.log) as log:
                return [line for line in log if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)
        shutil.rmtree(self.dir, ignore_errors=True)
