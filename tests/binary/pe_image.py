"""What a Windows image's headers say, read with struct alone: the COFF
header, the PE32+ optional header, the sections, and the import, resource
and certificate directories. Layouts as in the SDK's winnt.h (IMAGE_*) and
wintrust.h (WIN_CERTIFICATE).

An image that is cut short or points outside itself raises PeError."""
import struct

PE32_PLUS = 0x20B
MACHINE_AMD64 = 0x8664
SUBSYSTEM_WINDOWS_CUI = 3
FILE_RELOCS_STRIPPED = 0x0001
DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4
DIRECTORY_BASERELOC = 5
RT_VERSION = 16
RT_MANIFEST = 24
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002

DLL_CHARACTERISTICS = {
    "HIGH_ENTROPY_VA": 0x0020,
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
    "TERMINAL_SERVER_AWARE": 0x8000,
}

_COFF = struct.Struct("<HHIIIHH")
# IMAGE_OPTIONAL_HEADER64 up to NumberOfRvaAndSizes; the data directories follow.
_OPTIONAL = struct.Struct("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII")
_OPTIONAL_FIELDS = (
    "Magic MajorLinkerVersion MinorLinkerVersion SizeOfCode SizeOfInitializedData SizeOfUninitializedData "
    "AddressOfEntryPoint BaseOfCode ImageBase SectionAlignment FileAlignment MajorOperatingSystemVersion "
    "MinorOperatingSystemVersion MajorImageVersion MinorImageVersion MajorSubsystemVersion MinorSubsystemVersion "
    "Win32VersionValue SizeOfImage SizeOfHeaders CheckSum Subsystem DllCharacteristics SizeOfStackReserve "
    "SizeOfStackCommit SizeOfHeapReserve SizeOfHeapCommit LoaderFlags NumberOfRvaAndSizes").split()
_SECTION = struct.Struct("<8sIIIIIIHHI")
_IMPORT_DESCRIPTOR = struct.Struct("<IIIII")
_RESOURCE_DIRECTORY = struct.Struct("<IIHHHH")
_RESOURCE_ENTRY = struct.Struct("<II")
_RESOURCE_DATA = struct.Struct("<IIII")
_WIN_CERTIFICATE = struct.Struct("<IHH")


class PeError(ValueError):
    pass


def _field_offsets():
    """Offset of each optional-header field from the header's start."""
    offsets, at = {}, 0
    for name, code in zip(_OPTIONAL_FIELDS, _OPTIONAL.format[1:]):
        offsets[name] = at
        at += struct.calcsize("<" + code)
    return offsets


OPTIONAL_FIELD_OFFSETS = _field_offsets()


class PeImage:
    def __init__(self, data):
        self.data = bytes(data)
        if self.data[:2] != b"MZ":
            raise PeError("no MZ header")
        (pe_at,) = self._unpack("<I", 0x3C)
        if self.data[pe_at:pe_at + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        self.coff_offset = pe_at + 4
        self.characteristics_offset = self.coff_offset + 18
        (self.machine, section_count, self.timestamp, _, _, optional_size,
         self.characteristics) = self._unpack(_COFF, self.coff_offset)
        self.optional_offset = self.coff_offset + _COFF.size
        (magic,) = self._unpack("<H", self.optional_offset)
        if magic != PE32_PLUS:
            raise PeError(f"optional header magic {magic:#x}, not PE32+")
        self.optional = dict(zip(_OPTIONAL_FIELDS, self._unpack(_OPTIONAL, self.optional_offset)))
        count = self.optional["NumberOfRvaAndSizes"]
        at = self.optional_offset + _OPTIONAL.size
        if _OPTIONAL.size + 8 * count > optional_size:
            raise PeError("data directories overrun the optional header")
        self.directories = [self._unpack("<II", at + 8 * i) for i in range(count)]
        at = self.optional_offset + optional_size
        self.sections = []
        for i in range(section_count):
            name, vsize, va, raw_size, raw_at, *_ = self._unpack(_SECTION, at + _SECTION.size * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"), va, vsize, raw_at, raw_size))

    def field_offset(self, name):
        """File offset of an optional-header field, for tests that alter one."""
        return self.optional_offset + OPTIONAL_FIELD_OFFSETS[name]

    def directory_offset(self, index):
        """File offset of a data directory entry, for tests that alter one."""
        return self.optional_offset + _OPTIONAL.size + 8 * index

    @property
    def os_version(self):
        return self.optional["MajorOperatingSystemVersion"], self.optional["MinorOperatingSystemVersion"]

    @property
    def subsystem_version(self):
        return self.optional["MajorSubsystemVersion"], self.optional["MinorSubsystemVersion"]

    def directory(self, index):
        """(rva, size) of a data directory; (0, 0) when the image has none."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, va, vsize, raw_at, raw_size in self.sections:
            if va <= rva < va + max(vsize, raw_size):
                if rva - va >= raw_size:
                    raise PeError(f"RVA {rva:#x} lies in uninitialized data")
                return raw_at + rva - va
        raise PeError(f"RVA {rva:#x} lies in no section")

    def imports(self):
        """Names of the DLLs in the import directory, as written."""
        rva, size = self.directory(DIRECTORY_IMPORT)
        names = []
        if not size:
            return names
        at = self.offset(rva)
        while True:
            _, _, _, name_rva, first_thunk = self._unpack(_IMPORT_DESCRIPTOR, at)
            if not name_rva and not first_thunk:
                return names
            names.append(self._string(self.offset(name_rva)))
            at += _IMPORT_DESCRIPTOR.size

    def resource(self, type_id, name_id):
        """The data of a resource in its first language, or None."""
        rva, size = self.directory(DIRECTORY_RESOURCE)
        if not size:
            return None
        root = self.offset(rva)
        at = root
        # Type, then name, then the first language: the data entry.
        for wanted in (type_id, name_id, None):
            target = self._resource_entry(at, wanted)
            if target is None:
                return None
            at = root + target
        data_rva, data_size, _, _ = self._unpack(_RESOURCE_DATA, at)
        at = self.offset(data_rva)
        return self._slice(at, data_size)

    def certificates(self):
        """[(revision, type, content)] of the certificate table (a signature)."""
        # This directory's address is a file offset, not an RVA.
        at, size = self.directory(DIRECTORY_SECURITY)
        found = []
        end = at + size
        if size and end > len(self.data):
            raise PeError("certificate table runs past the end of the file")
        while size and at < end:
            length, revision, kind = self._unpack(_WIN_CERTIFICATE, at)
            if length < _WIN_CERTIFICATE.size or at + length > end:
                raise PeError(f"certificate entry of length {length} at {at:#x} does not fit its table")
            found.append((revision, kind, self.data[at + _WIN_CERTIFICATE.size:at + length]))
            at += (length + 7) & ~7
        return found

    def without_signature(self):
        """The image's bytes with its certificate table cut off, as linked
        (but for a padding of up to 7 bytes and a stale CheckSum)."""
        at, size = self.directory(DIRECTORY_SECURITY)
        if not size:
            return self.data
        data = bytearray(self.data[:at])
        struct.pack_into("<II", data, self.directory_offset(DIRECTORY_SECURITY), 0, 0)
        return bytes(data)

    def _resource_entry(self, directory_at, wanted):
        """Offset (from the resource root) that the entry with id `wanted`
        points to; None as `wanted` takes the first entry."""
        _, _, _, _, named, ids = self._unpack(_RESOURCE_DIRECTORY, directory_at)
        for i in range(named + ids):
            name, target = self._unpack(_RESOURCE_ENTRY, directory_at + _RESOURCE_DIRECTORY.size + 8 * i)
            if wanted is None or (not name & 0x80000000 and name == wanted):
                return target & 0x7FFFFFFF
        return None

    def _unpack(self, layout, at):
        layout = layout if isinstance(layout, struct.Struct) else struct.Struct(layout)
        if at < 0 or at + layout.size > len(self.data):
            raise PeError(f"structure at {at:#x} runs past the end of the file")
        return layout.unpack_from(self.data, at)

    def _slice(self, at, size):
        if at + size > len(self.data):
            raise PeError(f"{size} bytes at {at:#x} run past the end of the file")
        return self.data[at:at + size]

    def _string(self, at):
        end = self.data.find(b"\0", at)
        if end < 0:
            raise PeError(f"unterminated name at {at:#x}")
        return self.data[at:end].decode("ascii", "replace")


def version_strings(resource):
    """The StringFileInfo values of a VS_VERSIONINFO resource, by key, and its
    VS_FIXEDFILEINFO as bytes (empty if absent)."""
    strings = {}

    def node(at):
        if at + 6 > len(resource):
            raise PeError("version resource cut short")
        length, value_length, kind = struct.unpack_from("<HHH", resource, at)
        if length < 6:
            raise PeError(f"version resource node of length {length}")
        end = at + length
        key_end = at + 6
        while resource[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = resource[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        # wType 1: text, whose length counts UTF-16 code units with the NUL.
        value_size = value_length * 2 if kind == 1 else value_length
        value = resource[value_at:value_at + value_size]
        return key, kind, value, (value_at + value_size + 3) & ~3, end

    key, _, fixed, child, end = node(0)
    if key != "VS_VERSION_INFO":
        raise PeError(f"version resource starts with {key!r}")

    def walk(at, end):
        while at < end:
            key, kind, value, child, next_at = node(at)
            if kind == 1 and value:
                strings[key] = value.decode("utf-16-le").rstrip("\0")
            walk(child, next_at)
            at = (next_at + 3) & ~3

    walk(child, end)
    return strings, fixed
