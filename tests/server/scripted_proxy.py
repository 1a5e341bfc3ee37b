#!/usr/bin/env python3
"""A forward proxy whose answer to CONNECT a test scripts, for facts about how
a client takes a proxy's answers (Python 3 standard library only).

    scripted_proxy.py --control-dir DIR --port P [--port P2 ...] [--origin-port P3]
                      [--alias-port FROM:TO] [--bind ADDRESS] [--ready-file FILE]

It listens on every --port (proxies) and --origin-port (the same code as an
origin server) and, per connection, reads one request head and records it
before it answers, as one line of DIR/proxy-requests.txt:
    LISTENING-PORT METHOD TARGET<TAB>Name: value<TAB>Name: value...
Then:
  CONNECT host:port    as DIR/proxy-script.txt says when the head arrives
                       (absent: "tunnel"):
      tunnel                   200, then relays bytes to host:port (port TO
                               for a port FROM of --alias-port: a second
                               origin, by its port, on one server)
      status N                 answers N (407 with a Basic challenge), a short
                               body, and keeps the connection open
      close-before-answer      closes without a byte
      close-after-status-line  "HTTP/1.1 200 Connection established" and its
                               CR LF, then closes
  any other method     200 with the body "origin", Connection: close (a
                       forwarded request and a direct one get the same; the
                       record tells them apart by the form of the target)
The ports are written to --ready-file, one line "P P2 ... P3", once all listen.
"""
import argparse
import os
import socket
import sys
import threading

REASONS = {403: "Forbidden", 407: "Proxy Authentication Required", 502: "Bad Gateway",
           503: "Service Unavailable"}
HEAD_LIMIT = 65536


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > HEAD_LIMIT:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


class Proxy:
    def __init__(self, control_dir, aliases):
        self.control_dir = control_dir
        self.aliases = aliases
        self.record_lock = threading.Lock()

    def script(self):
        try:
            with open(os.path.join(self.control_dir, "proxy-script.txt")) as text:
                return text.read().strip() or "tunnel"
        except FileNotFoundError:
            return "tunnel"

    def record(self, port, head):
        lines = head.split("\r\n")
        with self.record_lock:
            with open(os.path.join(self.control_dir, "proxy-requests.txt"), "a") as out:
                out.write("{} {}\n".format(port, "\t".join(lines)))

    def serve(self, conn, port):
        try:
            head = read_head(conn)
            if head is None:
                return
            self.record(port, head)
            method, target = (head.split("\r\n", 1)[0].split(" ") + ["", ""])[:2]
            if method != "CONNECT":
                body = b"origin"
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                return
            action = self.script()
            if action == "tunnel":
                self.tunnel(conn, target)
            elif action.startswith("status "):
                status = int(action.split()[1])
                body = b"refused by the scripted proxy\n"
                extra = b"Proxy-Authenticate: Basic realm=\"qm\"\r\n" if status == 407 else b""
                conn.sendall(b"HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
                    status, REASONS.get(status, "Refused").encode(), extra, len(body), body))
                # Open until the client goes: a client that reads on past the
                # answer (TLS inside the refused tunnel) waits, it is not cut.
                while conn.recv(4096):
                    pass
            elif action == "close-after-status-line":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n")
            # close-before-answer: nothing
        except OSError:
            pass
        finally:
            conn.close()

    def tunnel(self, conn, target):
        host, _, port = target.rpartition(":")
        try:
            port = self.aliases.get(int(port), int(port))
            upstream = socket.create_connection((host, port), timeout=10)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream.settimeout(None)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join()
        upstream.close()


def main(argv):
    parser = argparse.ArgumentParser(prog="scripted_proxy.py")
    parser.add_argument("--control-dir", required=True)
    parser.add_argument("--port", type=int, action="append", required=True)
    parser.add_argument("--origin-port", type=int, action="append", default=[])
    parser.add_argument("--alias-port", action="append", default=[])
    parser.add_argument("--bind", default="0.0.0.0")
    parser.add_argument("--ready-file")
    args = parser.parse_args(argv)
    aliases = dict(tuple(int(port) for port in alias.split(":")) for alias in args.alias_port)
    proxy = Proxy(args.control_dir, aliases)
    listeners = []
    for port in args.port + args.origin_port:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.bind, port))
        listener.listen(64)
        listeners.append(listener)

    def accept(listener):
        port = listener.getsockname()[1]
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=proxy.serve, args=(conn, port), daemon=True).start()

    for listener in listeners[1:]:
        threading.Thread(target=accept, args=(listener,), daemon=True).start()
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as out:
            out.write(" ".join(str(listener.getsockname()[1]) for listener in listeners) + "\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)
    accept(listeners[0])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
