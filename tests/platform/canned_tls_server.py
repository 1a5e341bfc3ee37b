#!/usr/bin/env python3
"""A TLS server that answers every request with the same canned bytes.

    canned_tls_server.py --cert-dir DIR --response FILE --ready-file FILE [--tls13-only]

For the WinHTTP stand-in's tests, the answers the release server will not
give: a header repeated, or a server that speaks nothing but TLS 1.3. Uses
DIR/server.pem and DIR/server.key, listens on a free loopback port and
writes it to the ready file (atomically) once listening. Each connection
reads one request head, gets the response and is closed. Stops on SIGTERM.
"""
import argparse
import os
import signal
import socket
import ssl
import sys
import threading

# A request head larger than this is not from the stand-in.
MAX_HEAD = 64 * 1024
CLIENT_TIMEOUT_SECONDS = 30


def serve(connection, context, response):
    with connection:
        connection.settimeout(CLIENT_TIMEOUT_SECONDS)
        try:
            with context.wrap_socket(connection, server_side=True) as tls:
                head = b""
                while b"\r\n\r\n" not in head and len(head) < MAX_HEAD:
                    data = tls.recv(4096)
                    if not data:
                        return
                    head += data
                tls.sendall(response)
                tls.unwrap()
        except (OSError, ssl.SSLError):
            pass  # a refused handshake is what some tests want


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--response", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--tls13-only", action="store_true")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3 if args.tls13_only else ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(args.cert_dir, "server.pem"), os.path.join(args.cert_dir, "server.key"))
    with open(args.response, "rb") as canned:
        response = canned.read()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    temporary = args.ready_file + ".tmp"
    with open(temporary, "w") as ready:
        ready.write("{}\n".format(listener.getsockname()[1]))
    os.replace(temporary, args.ready_file)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, context, response), daemon=True).start()


if __name__ == "__main__":
    main()
