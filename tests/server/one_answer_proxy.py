#!/usr/bin/env python3
"""A forward proxy that answers every CONNECT the same scripted way.

    one_answer_proxy.py --answer ANSWER --ready-file FILE [--log FILE] [--port N] [--connect-to H:P:ADDR:PORT]

For the answers a real proxy (squid) cannot be made to give on purpose:
  tunnel   "200 Connection established", then the bytes both ways, to the
           host and port the CONNECT names (--connect-to: H:P reached at
           ADDR:PORT instead, as the stand-in's setting of that name does
           for a direct connection)
  NNN      that status (403, 502, 503 ...) with a short body, then a close;
           407 carries "Proxy-Authenticate: Basic realm=..." as a proxy's does
  close    the connection closed once the CONNECT head has come, no answer
  cut      half a status line, then a close
  intercept  "200 Connection established", then TLS with the proxy's own
           certificate for the host (--cert-dir: server.pem, server.key),
           as a TLS-inspecting proxy whose CA the machine does not trust

Listens on 127.0.0.1 (port N, else a free one), writes the port to the ready
file (atomically) once listening, and appends one JSON line per CONNECT to
the log: {"line": "CONNECT host:443 HTTP/1.1", "headers": [[name, value]...]}.
Anything but CONNECT gets 405. Stops on SIGTERM.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading

MAX_HEAD = 64 * 1024
IDLE_SECONDS = 60

log_lock = threading.Lock()
intercepting = None  # the TLS context of --answer intercept


def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        data = connection.recv(4096)
        if not data or len(head) > MAX_HEAD:
            return None
        head += data
    return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for end in (target, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def answer_of(status):
    reason = {403: "Forbidden", 407: "Proxy Authentication Required", 502: "Bad Gateway",
              503: "Service Unavailable"}.get(status, "Refused")
    body = "{} {}\n".format(status, reason).encode("ascii")
    lines = ["HTTP/1.1 {} {}".format(status, reason), "Content-Type: text/plain",
             "Content-Length: {}".format(len(body)), "Connection: close"]
    if status == 407:
        lines.append('Proxy-Authenticate: Basic realm="quellmark-test"')
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii") + body


def serve(connection, answer, log_path, routes):
    with connection:
        connection.settimeout(IDLE_SECONDS)
        try:
            head = read_head(connection)
        except OSError:
            return
        if head is None:
            return
        request_line, *header_lines = head.split("\r\n")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            connection.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if log_path:
            headers = [line.split(":", 1)[0:1] + [line.split(":", 1)[1].strip()] for line in header_lines if ":" in line]
            with log_lock, open(log_path, "a") as log:
                log.write(json.dumps({"line": request_line, "headers": headers}) + "\n")
        if answer == "close":
            return
        if answer == "cut":
            connection.sendall(b"HTTP/1.1 20")
            return
        if answer == "intercept":
            connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            try:
                with intercepting.wrap_socket(connection, server_side=True) as tls:
                    tls.recv(4096)
            except (OSError, ssl.SSLError):
                pass  # the client refuses the certificate: what the row wants
            return
        if answer != "tunnel":
            connection.sendall(answer_of(int(answer)))
            return
        host, _, port = routes.get(parts[1].lower(), parts[1]).rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            connection.sendall(answer_of(502))
            return
        with upstream:
            upstream.settimeout(IDLE_SECONDS)
            connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=pump, args=(upstream, connection), daemon=True)
            back.start()
            pump(connection, upstream)
            back.join(IDLE_SECONDS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answer", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--connect-to", action="append", default=[])
    parser.add_argument("--cert-dir")
    args = parser.parse_args()
    global intercepting
    if args.answer == "intercept":
        if not args.cert_dir:
            parser.error("--answer intercept needs --cert-dir")
        intercepting = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        intercepting.load_cert_chain(os.path.join(args.cert_dir, "server.pem"),
                                     os.path.join(args.cert_dir, "server.key"))
    routes = {}
    for route in args.connect_to:
        host, port, address, address_port = route.rsplit(":", 3)
        routes["{}:{}".format(host.lower(), port)] = "{}:{}".format(address, address_port)
    if args.answer not in ("tunnel", "close", "cut", "intercept") and not (args.answer.isdigit() and len(args.answer) == 3):
        parser.error("--answer is tunnel, close, cut or a three-digit status")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    temporary = args.ready_file + ".tmp"
    with open(temporary, "w") as ready:
        ready.write(str(listener.getsockname()[1]))
    os.replace(temporary, args.ready_file)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, args.answer, args.log, routes), daemon=True).start()


if __name__ == "__main__":
    main()
