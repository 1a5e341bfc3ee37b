#!/usr/bin/env python3
"""Checks quellmark-download.exe as a vendor ships it, reading its headers
itself (pe_image.py): PE32+ x86-64, console subsystem; ASLR (with the
relocations it needs), high-entropy VA, DEP and Terminal Server awareness;
OS and subsystem version those of the oldest Windows that the manifest
supports; only Windows system DLLs imported (read again by objdump, which
must agree); GCC's stack protector runtime linked in; a version resource and
an asInvoker manifest carrying the project version (and, with --release,
the release description's URL, size and SHA-256); and either no signature
or an Authenticode signature that osslsigncode verifies.

usage: check_windows_binary.py EXE OBJDUMP VERSION [--release INI]
           [--signed --osslsigncode PATH [--ca FILE]]"""
import argparse
import configparser
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pe_image
from pe_image import PeImage

# DLLs that every supported Windows has in System32.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winhttp.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
               "bcrypt.dll", "ntdll.dll", "user32.dll"}
DESCRIPTION = "Quellmark payload downloader"
# The supportedOS Ids of application manifests and the version each stands
# for (Microsoft's "Application manifests" page).
SUPPORTED_OS_IDS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": (6, 0),   # Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": (6, 1),   # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": (6, 2),   # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": (6, 3),   # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": (10, 0),  # Windows 10 and 11
}
WINDOWS_10_ID = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
# GCC's libssp, whose __stack_chk_fail and __chk_fail say this; a stripped
# image keeps no symbol names, so its text shows that the library is in.
STACK_PROTECTOR_TEXT = b"*** stack smashing detected ***"
MANIFEST_NS = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
               "compat": "urn:schemas-microsoft-com:compatibility.v1"}


def manifest_failures(image, version):
    """Failures of the embedded manifest, and the oldest Windows it supports."""
    text = image.resource(pe_image.RT_MANIFEST, 1)
    if text is None:
        return ["no embedded manifest (RT_MANIFEST 1)"], None
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        return [f"manifest is not XML: {error}"], None
    failures = []
    identity = root.find("v1:assemblyIdentity", MANIFEST_NS)
    if identity is None or identity.get("version") != f"{version}.0":
        failures.append(f"manifest version is not {version}.0")
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", MANIFEST_NS)
    if level is None or level.get("level") != "asInvoker" or level.get("uiAccess") != "false":
        failures.append("manifest does not ask for asInvoker without uiAccess")
    ids = [element.get("Id", "").lower()
           for element in root.findall("compat:compatibility/compat:application/compat:supportedOS", MANIFEST_NS)]
    unknown = [i for i in ids if i not in SUPPORTED_OS_IDS]
    if unknown:
        failures.append("manifest names unknown supportedOS Ids: " + ", ".join(unknown))
    if WINDOWS_10_ID not in ids:
        failures.append("manifest does not name Windows 10 and 11 as supported")
    known = [SUPPORTED_OS_IDS[i] for i in ids if i in SUPPORTED_OS_IDS]
    return failures, min(known) if known else None


def release_strings(description):
    """The version resource's release strings that the release description
    beside the program gives."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(description, encoding="ascii")
    section = parser["QUELLMARK_RELEASE"]
    return [("ReleaseUrl", section["URL"]), ("ReleaseSize", section["SIZE"]), ("ReleaseSha256", section["SHA256"])]


def version_failures(image, version, release=None):
    resource = image.resource(pe_image.RT_VERSION, 1)
    if resource is None:
        return ["no version resource (RT_VERSION 1)"]
    strings, fixed = pe_image.version_strings(resource)
    failures = []
    wanted = [("FileVersion", version), ("ProductVersion", version), ("FileDescription", DESCRIPTION),
              ("OriginalFilename", "quellmark-download.exe")]
    for key, want in wanted + (release_strings(release) if release else []):
        if strings.get(key) != want:
            failures.append(f"version resource {key} is {strings.get(key)!r}, not {want!r}")
    # VS_FIXEDFILEINFO: signature, structure version, then file and product
    # version as (major << 16 | minor, patch << 16 | build).
    major, minor, patch = (int(part) for part in version.split("."))
    expected = struct.pack("<IIII", major << 16 | minor, patch << 16, major << 16 | minor, patch << 16)
    if fixed[:4] != struct.pack("<I", 0xFEEF04BD):
        failures.append("no fixed version information")
    elif fixed[8:24] != expected:
        failures.append(f"fixed file/product version is not {version}.0")
    return failures


def header_failures(image, oldest_windows):
    failures = []
    if image.machine != pe_image.MACHINE_AMD64:
        failures.append(f"machine {image.machine:#x}, not x86-64")
    if image.optional["Subsystem"] != pe_image.SUBSYSTEM_WINDOWS_CUI:
        failures.append(f"subsystem {image.optional['Subsystem']}, not the console (3)")
    flags = image.optional["DllCharacteristics"]
    for name, bit in pe_image.DLL_CHARACTERISTICS.items():
        if not flags & bit:
            failures.append(f"DllCharacteristics {flags:#06x} lacks {name}")
    # Without base relocations the loader cannot move the image, whatever
    # DYNAMIC_BASE says (ld before 2.36 dropped them from programs).
    if image.characteristics & pe_image.FILE_RELOCS_STRIPPED or not image.directory(pe_image.DIRECTORY_BASERELOC)[1]:
        failures.append("no base relocations: ASLR cannot move the image")
    if oldest_windows is not None:
        want = "%d.%d" % oldest_windows
        for label, got in [("subsystem version", image.subsystem_version), ("OS version", image.os_version)]:
            if got != oldest_windows:
                failures.append(f"{label} is {got[0]}.{got[1]}, but the manifest's oldest supported Windows is {want}")
    if STACK_PROTECTOR_TEXT not in image.data:
        failures.append("GCC's stack protector runtime (libssp) is not linked in")
    return failures


def import_failures(image, objdump, exe):
    dlls = {name.lower() for name in image.imports()}
    failures = []
    foreign = sorted(dlls - SYSTEM_DLLS)
    if foreign:
        failures.append("imports DLLs that Windows does not ship: " + ", ".join(foreign))
    headers = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    theirs = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    if theirs != dlls:
        failures.append(f"objdump reads the imports as {sorted(theirs)}, this check as {sorted(dlls)}")
    return failures, dlls


def signature_failures(image, exe, signed, osslsigncode=None, ca=None):
    certificates = image.certificates()
    if not signed:
        return ["carries a certificate table, but the build signs nothing"] if certificates else []
    if not certificates:
        return ["not signed: no certificate table"]
    failures = []
    revision, kind, _ = certificates[0]
    if (revision, kind) != (pe_image.WIN_CERT_REVISION_2_0, pe_image.WIN_CERT_TYPE_PKCS_SIGNED_DATA):
        failures.append(f"certificate entry revision {revision:#x} type {kind}, not an Authenticode signature")
    at, size = image.directory(pe_image.DIRECTORY_SECURITY)
    # Authenticode hashes everything but the table, which must come last.
    if at + size != len(image.data):
        failures.append(f"{len(image.data) - at - size} bytes follow the certificate table")
    command = [osslsigncode, "verify", "-in", exe]
    if ca:
        command += ["-CAfile", ca, "-TSA-CAfile", ca]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        tail = " | ".join(line for line in (result.stdout + result.stderr).splitlines()[-6:] if line.strip())
        failures.append(f"osslsigncode verify fails: {tail}")
    # A timestamp that does not verify leaves osslsigncode's exit code at 0
    # (2.5 and 2.9 alike); only its report says so.
    if "Timestamp Server Signature verification: failed" in result.stdout:
        failures.append("the signature's timestamp does not verify")
    return failures


def check(exe, objdump, version, signed=False, osslsigncode=None, ca=None, release=None):
    """(failures, imported DLLs) of the image at exe."""
    try:
        with open(exe, "rb") as file:
            image = PeImage(file.read())
        failures, oldest_windows = manifest_failures(image, version)
        failures += version_failures(image, version, release)
        failures += header_failures(image, oldest_windows)
        more, dlls = import_failures(image, objdump, exe)
        failures += more
        failures += signature_failures(image, exe, signed, osslsigncode, ca)
    except pe_image.PeError as error:
        return [f"not a readable PE32+ image: {error}"], set()
    return failures, dlls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe")
    parser.add_argument("objdump")
    parser.add_argument("version")
    parser.add_argument("--release", help="the release description beside the program (quellmark-release.ini)")
    parser.add_argument("--signed", action="store_true", help="expect a signature that verifies")
    parser.add_argument("--osslsigncode", help="the verifier, with --signed")
    parser.add_argument("--ca", help="trust anchors of the verification (default: osslsigncode's)")
    args = parser.parse_args()
    if args.signed and not args.osslsigncode:
        parser.error("--signed needs --osslsigncode")
    failures, dlls = check(args.exe, args.objdump, args.version, args.signed, args.osslsigncode, args.ca,
                            args.release)
    for failure in failures:
        print("FAIL:", failure)
    print("imports:", ", ".join(sorted(dlls)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
