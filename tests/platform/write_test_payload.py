#!/usr/bin/env python3
"""Writes the payload the stand-in's WinHTTP tests download: SIZE bytes that
are the same on every machine and do not compress.

    write_test_payload.py OUTPUT SIZE
"""
import random
import sys

if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(random.Random(2026).randbytes(int(sys.argv[2])))
