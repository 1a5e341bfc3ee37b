#!/usr/bin/env python3
"""Writes a deterministic test payload of SIZE bytes and prints its SHA-256.

    make_test_payload.py OUTPUT SIZE

SHAKE-128 over a fixed seed: incompressible, as a real archive is, and the
same on every machine, so a build can compile in its size and digest.
"""
import hashlib
import os
import sys

SEED = b"quellmark segmented test release"


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.stderr.write("usage: make_test_payload.py OUTPUT SIZE\n")
        return 2
    output, size = sys.argv[1], int(sys.argv[2])
    data = hashlib.shake_128(SEED).digest(size)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    temporary = output + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, output)
    print(hashlib.sha256(data).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main())
