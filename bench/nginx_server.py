"""Debian's nginx with a private configuration: one TLS server per variant on
a loopback port, all serving one directory, each with an access log of its
own that gives every request's end and duration."""
import os
import signal
import socket
import subprocess
import time

NGINX = "/usr/sbin/nginx"

# $msec is the time the request ended (its log entry was written), to the
# millisecond; $request_time how long it took from its first byte read.
LOG_FORMAT = '$msec $request_time $status $body_bytes_sent $connection "$http_range"'


class Request:
    def __init__(self, line):
        fields = line.split()
        self.end = float(fields[0])
        self.duration = float(fields[1])
        self.status = int(fields[2])
        self.sent = int(fields[3])
        self.connection = int(fields[4])
        self.range = line.split('"')[1] if '"' in line else ""

    @property
    def start(self):
        return self.end - self.duration


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connects(address, port):
    try:
        socket.create_connection((address, port), 1).close()
        return True
    except OSError:
        return False


class Nginx:
    def __init__(self, prefix, www, certs, host, variants, address="127.0.0.1", ports=None, launcher=(),
                 listening=connects):
        """variants: name -> limit_rate in bytes per second per connection, or None.

        address and ports (name -> port; default: free loopback ports) are
        where the servers listen; launcher is put before nginx's command line
        (`ip netns exec NAME` starts it in a network namespace), and
        listening(address, port) says whether a server accepts connections.
        """
        self.prefix = prefix
        os.makedirs(os.path.join(prefix, "temp"))
        self.address = address
        self.ports = dict(ports) if ports else {name: free_port() for name in variants}
        self.logs = {name: os.path.join(prefix, "access-{}.log".format(name)) for name in variants}
        servers = []
        for name, rate in variants.items():
            servers.append("""
    server {{
        listen {address}:{port} ssl;
        server_name {host};
        ssl_certificate {certs}/server.pem;
        ssl_certificate_key {certs}/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        access_log {log} bench;
        root {www};
        location / {{ {limit} }}
    }}""".format(address=address, port=self.ports[name], host=host, certs=certs, log=self.logs[name], www=www,
                 limit="limit_rate {};".format(rate) if rate else ""))
        temp = os.path.join(prefix, "temp")
        config = """
daemon off;
{user}
worker_processes 4;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format bench '{log_format}';
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
{servers}
}}
""".format(user="user nobody nogroup;" if os.geteuid() == 0 else "", prefix=prefix, temp=temp,
           log_format=LOG_FORMAT, servers="\n".join(servers))
        self.config = os.path.join(prefix, "nginx.conf")
        with open(self.config, "w") as out:
            out.write(config)
        self.process = subprocess.Popen([*launcher, NGINX, "-p", prefix, "-c", self.config,
                                         "-e", os.path.join(prefix, "error.log")], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        for port in self.ports.values():
            while True:
                if self.process.poll() is not None:
                    raise RuntimeError("nginx ended at start:\n" + self.error_log())
                if listening(address, port):
                    break
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx does not listen on {}:\n{}".format(port, self.error_log()))
                time.sleep(0.02)

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as text:
                return text.read()[-4000:]
        except OSError:
            return ""

    def log_size(self, variant):
        try:
            return os.path.getsize(self.logs[variant])
        except OSError:
            return 0

    def requests_since(self, variant, offset, expected=None, settle=0.05):
        """The Requests logged after offset.

        nginx writes an entry when it has handed a response's last byte to the
        socket, which can be a moment after the client has read it and ended:
        wait until expected entries are there, or (expected None) until the
        log has not grown for settle seconds; 2 s at most.
        """
        deadline = time.monotonic() + 2
        size, stable_since = self.log_size(variant), time.monotonic()
        while time.monotonic() < deadline:
            if expected is not None and self._count(variant, offset) >= expected:
                break
            if expected is None and time.monotonic() - stable_since >= settle:
                break
            time.sleep(0.005)
            if self.log_size(variant) != size:
                size, stable_since = self.log_size(variant), time.monotonic()
        return [Request(line) for line in self._lines(variant, offset)]

    def _lines(self, variant, offset):
        with open(self.logs[variant], "rb") as log:
            log.seek(offset)
            text = log.read().decode("ascii", "replace")
        # Only complete entries: one may be half written.
        return [line for line in text.split("\n")[:-1] if len(line.split()) >= 5]

    def _count(self, variant, offset):
        return len(self._lines(variant, offset))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
