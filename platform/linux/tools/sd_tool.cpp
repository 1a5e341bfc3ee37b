// qm-platform sd get PATH: prints the entry's descriptor (stored or derived) as SDDL.
// qm-platform sd set PATH SDDL: plants a descriptor on the entry itself, as an
// attacker or a careless admin would. PATH is a Windows path (C:\..., Z:\...).
// qm-platform sd set-hex PATH HEX: plants a self-relative descriptor given as
// hexadecimal bytes, for what SDDL cannot say here (conditions of callback ACEs).
#include <cstdio>
#include <cstring>
#include <string>

#include <sddl.h>

#include "security.h"
#include "tools.h"

namespace {

// Prints to standard error, so standard output carries nothing but the SDDL text, and returns 1
// for callers to pass on as the exit code.
int fail(const char* what, DWORD error) {
    std::fprintf(stderr, "qm-platform sd: %s (error %lu)\n", what, static_cast<unsigned long>(error));
    return 1;
}

// Goes from Windows path to Linux path, then descriptor bytes, then parsed parts, then SDDL text.
// A step that reports an error ends the run with its own message, before anything is printed to
// standard output.
int getDescriptor(const std::wstring& path) {
    std::string linuxPath;
    DWORD error = ERROR_SUCCESS;
    if (!qm_platform::linuxPathOf(path.c_str(), linuxPath, error)) return fail("no such path", error);
    qm_platform::Bytes descriptor;
    error = qm_platform::loadSecurityDescriptor(linuxPath, descriptor);
    if (error != ERROR_SUCCESS) return fail("cannot read the security descriptor", error);
    qm_platform::SecurityParts parts;
    qm_platform::readSelfRelative(descriptor.data(), descriptor.size(), parts);
    std::wstring text;
    // The SACL is asked for too, so the printed text is not limited to owner, group and DACL.
    const SECURITY_INFORMATION everything = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    if (!qm_platform::descriptorToSddl(parts, everything, text, error)) {
        return fail("descriptor has no SDDL form", error);
    }
    std::printf("%s\n", qm_platform::toUtf8(text).c_str());
    return 0;
}

// The path is resolved before the SDDL is parsed, so with both wrong the path error is the one
// reported.
int setDescriptor(const std::wstring& path, const std::wstring& sddl) {
    std::string linuxPath;
    DWORD error = ERROR_SUCCESS;
    if (!qm_platform::linuxPathOf(path.c_str(), linuxPath, error)) return fail("no such path", error);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail("malformed SDDL", GetLastError());
    }
    const bool stored = qm_platform::storeSecurityDescriptor(linuxPath, descriptor, error);
    // The converter allocated the descriptor with LocalAlloc. Freeing it before the result is
    // checked covers success and failure alike, and the store's error code is already in its own
    // variable.
    LocalFree(descriptor);
    if (!stored) return fail("cannot store the security descriptor", error);
    return 0;
}

// Decodes and checks the whole descriptor before the path is even resolved, so malformed input
// never reaches the store.
int setDescriptorBytes(const std::wstring& path, const char* hex) {
    // Gives 0 to 15 for a hexadecimal digit of either case and -1 for anything else, which the
    // loop tests before it uses the value.
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const std::string digits = hex;
    qm_platform::Bytes bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // The length test comes first because it guards the read of the second digit: for "ABC"
        // the second round has i = 2, and 3 >= 3 refuses the odd digit. Separators such as spaces
        // are refused as well.
        if (i + 1 >= digits.size() || digit(digits[i]) < 0 || digit(digits[i + 1]) < 0) {
            return fail("malformed hexadecimal bytes", ERROR_INVALID_PARAMETER);
        }
        // The first digit is the high half: "1F" gives 1 * 16 + 15 = 31.
        bytes.push_back(static_cast<BYTE>(digit(digits[i]) * 16 + digit(digits[i + 1])));
    }
    // The parts are not used afterwards; parsing serves as the check that the bytes form a
    // self-relative descriptor. What is stored is the bytes as given.
    qm_platform::SecurityParts parts;
    if (!qm_platform::readSelfRelative(bytes.data(), bytes.size(), parts)) {
        return fail("not a self-relative security descriptor", ERROR_INVALID_SECURITY_DESCR);
    }
    std::string linuxPath;
    DWORD error = ERROR_SUCCESS;
    if (!qm_platform::linuxPathOf(path.c_str(), linuxPath, error)) return fail("no such path", error);
    if (!qm_platform::storeSecurityDescriptor(linuxPath, bytes.data(), error)) {
        return fail("cannot store the security descriptor", error);
    }
    return 0;
}

}  // namespace

// The verb counts in argc, so get needs 2 and the other two need 3. A wrong count ends at the
// usage text just as an unknown verb does.
int runSecurityTool(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[0], "get") == 0) return getDescriptor(qm_platform::fromUtf8(argv[1]));
    if (argc == 3 && std::strcmp(argv[0], "set") == 0) {
        return setDescriptor(qm_platform::fromUtf8(argv[1]), qm_platform::fromUtf8(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[0], "set-hex") == 0) {
        return setDescriptorBytes(qm_platform::fromUtf8(argv[1]), argv[2]);
    }
    std::fprintf(stderr, "usage: qm-platform sd get PATH | sd set PATH SDDL | sd set-hex PATH HEX\n");
    return 1;
}
