#!/usr/bin/env python3
"""check_windows_binary.py against copies of the built program, each with one
fault a build could bring (a header bit gone, an old version, a foreign DLL, a
stray signature, a cut file): the check must name each fault, and nothing on
the image as built.

usage: test_check_windows_binary.py EXE OBJDUMP VERSION [unittest options]"""
import os
import shutil
import struct
import sys
import tempfile
import unittest
from typing import Callable, NamedTuple

import check_windows_binary
import pe_image

EXE = OBJDUMP = VERSION = None
WINDOWS_7_ID = b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"


def put(field, layout, *values):
    """A fault that writes optional-header fields, from `field` on."""
    def mutate(data, image):
        struct.pack_into(layout, data, image.field_offset(field), *values)
    return mutate


def unchanged(data, image):
    pass


def clear_dll_characteristic(flag):
    def mutate(data, image):
        at = image.field_offset("DllCharacteristics")
        struct.pack_into("<H", data, at, image.optional["DllCharacteristics"] & ~pe_image.DLL_CHARACTERISTICS[flag])
    return mutate


def replace(old, new):
    def mutate(data, image):
        at = bytes(data).find(old)
        assert at >= 0 and len(old) == len(new), old
        data[at:at + len(old)] = new
    return mutate


def strip_relocations(data, image):
    struct.pack_into("<H", data, image.characteristics_offset, image.characteristics | pe_image.FILE_RELOCS_STRIPPED)


def drop_relocation_directory(data, image):
    struct.pack_into("<II", data, image.directory_offset(pe_image.DIRECTORY_BASERELOC), 0, 0)


def append_certificate_table(data, image):
    """A WIN_CERTIFICATE of a few bytes after the image, as a signer would."""
    at = (len(data) + 7) & ~7
    data.extend(b"\0" * (at - len(data)))
    entry = struct.pack("<IHH", 16, pe_image.WIN_CERT_REVISION_2_0, pe_image.WIN_CERT_TYPE_PKCS_SIGNED_DATA) + b"\x30" * 8
    data.extend(entry)
    struct.pack_into("<II", data, image.directory_offset(pe_image.DIRECTORY_SECURITY), at, len(entry))


def cut(data, image):
    del data[512:]


class Fault(NamedTuple):
    label: str
    mutate: Callable
    want: str
    version: str = ""


FAULTS = [
    Fault(label="no ASLR", mutate=clear_dll_characteristic("DYNAMIC_BASE"), want="lacks DYNAMIC_BASE"),
    Fault(label="32-bit ASLR entropy", mutate=clear_dll_characteristic("HIGH_ENTROPY_VA"),
          want="lacks HIGH_ENTROPY_VA"),
    Fault(label="no DEP", mutate=clear_dll_characteristic("NX_COMPAT"), want="lacks NX_COMPAT"),
    Fault(label="not Terminal Server aware", mutate=clear_dll_characteristic("TERMINAL_SERVER_AWARE"),
          want="lacks TERMINAL_SERVER_AWARE"),
    Fault(label="relocations stripped", mutate=strip_relocations, want="no base relocations"),
    Fault(label="no relocation directory", mutate=drop_relocation_directory, want="no base relocations"),
    Fault(label="ld's subsystem version", mutate=put("MajorSubsystemVersion", "<HH", 5, 2),
          want="subsystem version is 5.2, but the manifest's oldest supported Windows is 10.0"),
    Fault(label="ld's OS version", mutate=put("MajorOperatingSystemVersion", "<HH", 4, 0),
          want="OS version is 4.0, but the manifest's oldest supported Windows is 10.0"),
    Fault(label="manifest of Windows 7", mutate=replace(check_windows_binary.WINDOWS_10_ID.encode(), WINDOWS_7_ID),
          want="subsystem version is 10.0, but the manifest's oldest supported Windows is 6.1"),
    Fault(label="GUI subsystem", mutate=put("Subsystem", "<H", 2), want="subsystem 2, not the console"),
    Fault(label="foreign DLL", mutate=replace(b"bcrypt.dll", b"libssp.dll"),
          want="imports DLLs that Windows does not ship: libssp.dll"),
    Fault(label="no stack protector", mutate=replace(b"stack smashing", b"stack-smashing"),
          want="stack protector runtime (libssp) is not linked in"),
    Fault(label="stray certificate table", mutate=append_certificate_table, want="the build signs nothing"),
    Fault(label="other version", mutate=unchanged, version="0.13.99", want="FileVersion is"),
    Fault(label="PE32 image", mutate=put("Magic", "<H", 0x10B), want="not PE32+"),
    Fault(label="file cut short", mutate=cut, want="not a readable PE32+ image"),
]


class CheckWindowsBinary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The image as linked: a build that signs has signed it since, and
        # any fault would break that signature (test_signing.py checks those).
        with open(EXE, "rb") as file:
            cls.original = pe_image.PeImage(file.read()).without_signature()
        cls.work = tempfile.mkdtemp(prefix="qm-binary-check-")
        cls.linked = os.path.join(cls.work, "linked.exe")
        with open(cls.linked, "wb") as file:
            file.write(cls.original)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_the_image_as_linked_passes(self):
        failures, dlls = check_windows_binary.check(self.linked, OBJDUMP, VERSION)
        self.assertEqual(failures, [])
        self.assertIn("kernel32.dll", dlls)

    def test_each_fault_is_named(self):
        image = pe_image.PeImage(self.original)
        for fault in FAULTS:
            with self.subTest(fault.label):
                data = bytearray(self.original)
                fault.mutate(data, image)
                path = os.path.join(self.work, "faulty.exe")
                with open(path, "wb") as out:
                    out.write(data)
                failures, _ = check_windows_binary.check(path, OBJDUMP, fault.version or VERSION)
                self.assertTrue(any(fault.want in failure for failure in failures),
                                f"wanted {fault.want!r} among {failures}")


if __name__ == "__main__":
    EXE, OBJDUMP, VERSION = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
