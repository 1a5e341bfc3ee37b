#!/usr/bin/env python3
"""Writes the demo release payload: 61,477,609 deterministic bytes.

The bytes come from SHAKE-128 over a fixed seed, so they are incompressible
(as a real 7-Zip archive is) and identical on every machine. The first six
bytes are the 7-Zip signature, so tools that sniff the type see an archive.
"""
import hashlib
import sys

SIZE = 61_477_609
SEED = b"quellmark demo release 0.13.1"
SIGNATURE = b"7z\xbc\xaf\x27\x1c"


def payload_bytes(size=SIZE):
    return SIGNATURE + hashlib.shake_128(SEED).digest(size - len(SIGNATURE))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: demo_payload.py OUTPUT | --sha256\n")
        return 2
    data = payload_bytes()
    if sys.argv[1] == "--sha256":
        print(hashlib.sha256(data).hexdigest())
        return 0
    with open(sys.argv[1], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
