#!/usr/bin/env python3
"""Writes the rows of release_descriptions.json as C++ initializers, for
release_description_test.cpp: the one table of release descriptions, kept
as data, read by the C++ reader's test through this and by the Python
driver's test directly.

    write_release_description_cases.py --cases JSON --out INC
"""

import argparse
import json


def literal(text):
    """A C++ string built from the exact bytes (one a character), NULs too."""
    data = text.encode("latin-1")
    out = []
    for byte in data:
        char = chr(byte)
        if (char.isascii() and char.isalnum()) or char in " ;=[]{}_.:/-,()+*<>!#%&'^|~@$":
            out.append(char)
        else:
            out.append("\\%03o" % byte)  # three octal digits: never eats the next character
    return 'std::string("{}", {})'.format("".join(out), len(data))


def pieces_of(row):
    end = row.get("end", "\r\n")
    lines = row["lines"]
    pieces = []
    for index, line in enumerate(lines):
        for piece in line if isinstance(line, list) else [line]:
            if isinstance(piece, str):
                pieces.append((piece, 1))
            else:
                pieces.append((piece["repeat"], piece["times"]))
        if index < len(lines) - 1 or row.get("last_end", True):
            pieces.append((end, 1))
    return pieces


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    with open(args.cases, encoding="utf-8") as text:
        rows = json.load(text)["rows"]
    out = ["// Written by tests/driver/write_release_description_cases.py from", "// " + args.cases, ""]
    for row in rows:
        fault = row["fault"]
        pieces = ", ".join("{{{}, {}}}".format(literal(text), times) for text, times in pieces_of(row))
        out.append("{{{}, {{{}}}, {}, {}, {}, {}}},".format(
            json.dumps(row["label"]), pieces, "true" if fault is None else "false",
            "true" if row.get("by") == "program" else "false", 0 if fault is None else fault["line"],
            literal("" if fault is None else fault["what"])))
    with open(args.out, "w", encoding="ascii") as text:
        text.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
