#!/usr/bin/env python3
"""Writes a deterministic, incompressible test payload: make_payload.py SIZE OUT."""
import hashlib
import os
import sys


def main():
    size, out = int(sys.argv[1]), sys.argv[2]
    data = hashlib.shake_128(b"quellmark net test payload").digest(size)
    temp = out + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, out)


if __name__ == "__main__":
    main()
