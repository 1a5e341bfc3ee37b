#!/usr/bin/env python3
"""Checks quellmark-download.exe as Windows components ship: PE32+ x86-64,
console subsystem, only Windows system DLLs imported, a version resource and
an embedded asInvoker manifest, both carrying the project version.

usage: check_windows_binary.py EXE OBJDUMP VERSION"""
import re
import struct
import subprocess
import sys

# DLLs that every supported Windows has in System32.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winhttp.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
               "bcrypt.dll", "ntdll.dll", "user32.dll"}


def main():
    exe, objdump, version = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []
    headers = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    if "file format pei-x86-64" not in headers:
        failures.append("not a PE32+ x86-64 image")
    if not re.search(r"^Subsystem\s+0+3\b", headers, re.M):
        failures.append("not a console program")
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    foreign = sorted(dlls - SYSTEM_DLLS)
    if foreign:
        failures.append("imports DLLs that Windows does not ship: " + ", ".join(foreign))
    image = open(exe, "rb").read()
    for label, needle in [("file version " + version, version.encode("utf-16-le")),
                          ("manifest version " + version, f'version="{version}.0"'.encode()),
                          ("description", "Quellmark payload downloader".encode("utf-16-le")),
                          ("manifest asInvoker", b'level="asInvoker"'),
                          ("manifest Windows 10/11", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")]:
        if needle not in image:
            failures.append("missing " + label)
    # VS_FIXEDFILEINFO: signature, structure version, then file and product
    # version as (major << 16 | minor, patch << 16 | build).
    at = image.find(struct.pack("<I", 0xFEEF04BD))
    major, minor, patch = (int(part) for part in version.split("."))
    expected = struct.pack("<IIII", major << 16 | minor, patch << 16, major << 16 | minor, patch << 16)
    if at < 0:
        failures.append("no fixed version information")
    elif image[at + 8:at + 24] != expected:
        failures.append(f"fixed file/product version is not {version}.0")
    for failure in failures:
        print("FAIL:", failure)
    print("imports:", ", ".join(sorted(dlls)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
