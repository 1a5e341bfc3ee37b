// Arbitrary bytes as the self-relative descriptor stored with a directory,
// read the way GetNamedSecurityInfoW reads it (validated against its size,
// then laid out afresh), and judged by isAcceptableSecurity for the cache,
// its ancestors and the installation directory. Nothing reads outside the
// bytes; GetSecurityDescriptorOwner/Dacl and GetAce see the parts the
// reader found; a descriptor whose SDDL text parses comes back with the same
// text and the same judgement; and verifyDirectorySecurity, given the same
// bytes in the extended attribute of a real directory, agrees. Input: the
// descriptor's bytes.
#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "fuzz_support.h"
#include "internal.h"
#include "security.h"
#include "storage/directory_security.h"

namespace {

using qm_platform::Bytes;

constexpr DirectoryTrust trusts[] = {cacheDirectoryTrust, cacheAncestorTrust, installDirectoryTrust};

struct Judgement {
    bool accepted[3];
    bool operator==(const Judgement&) const = default;
};

// The owner and DACL as the product takes them, and every ACE reachable.
Judgement judge(std::vector<BYTE>& descriptor, const qm_platform::SecurityParts& parts) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    FUZZ_CHECK(GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted), "no owner located");
    FUZZ_CHECK(GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted), "no DACL located");
    FUZZ_CHECK(owner == nullptr ? parts.owner == nullptr : parts.owner != nullptr, "owner presence");
    FUZZ_CHECK(present == ((parts.control & SE_DACL_PRESENT) != 0), "DACL presence");
    if (!present) dacl = nullptr;
    if (dacl != nullptr) {
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            LPVOID ace = nullptr;
            FUZZ_CHECK(GetAce(dacl, index, &ace), "ACE " + std::to_string(index) + " of a validated DACL");
            const BYTE* at = static_cast<const BYTE*>(ace);
            const BYTE* aclStart = reinterpret_cast<const BYTE*>(dacl);
            FUZZ_CHECK(at >= aclStart + sizeof(ACL) &&
                           at + static_cast<const ACE_HEADER*>(ace)->AceSize <= aclStart + dacl->AclSize,
                       "ACE outside its ACL");
        }
    }
    Judgement judgement{};
    for (size_t i = 0; i < std::size(trusts); ++i) judgement.accepted[i] = isAcceptableSecurity(owner, dacl, trusts[i]);
    return judgement;
}

std::string hex(const uint8_t* data, size_t size) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", data[i]);
        text += byte;
    }
    return text;
}

// The SDDL text of a descriptor, when it has one.
bool sddlOf(std::vector<BYTE>& descriptor, std::wstring& text) {
    LocalMemory<LPWSTR> written;
    constexpr SECURITY_INFORMATION everything = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, everything,
                                                              written.put(), nullptr)) {
        return false;
    }
    text = written.get();
    return true;
}

// verifyDirectorySecurity on a directory carrying the bytes: 0 when
// accepted, else the code of its Failure.
uint32_t verdictOnDisk(const uint8_t* data, size_t size, DirectoryTrust trust) {
    const FuzzMachine& machine = fuzzMachine();
    static const std::string directory = [&] {
        const std::string path = machine.driveC + "/scratch/judged";
        std::filesystem::create_directories(path);
        return path;
    }();
    FUZZ_CHECK(lsetxattr(directory.c_str(), qm_platform::securityAttributeName, data, size, 0) == 0,
               "descriptor not planted");
    try {
        verifyDirectorySecurity(machine.scratch + L"\\judged", trust);
        return 0;
    } catch (const Failure& failure) {
        return failure.code;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the bytes, in memory of their own, so a read past them is seen.
    const std::vector<BYTE> stored(data, data + size);
    qm_platform::SecurityParts parts;
    const bool readable = qm_platform::readSelfRelative(stored.data(), stored.size(), parts);
    const uint32_t onDisk = size == 0 ? 0 : verdictOnDisk(data, size, cacheAncestorTrust);
    if (!readable) {
        // An empty attribute value is no descriptor at all; the stand-in
        // derives one from the mode bits then, so it is not judged here.
        if (size != 0) {
            FUZZ_CHECK(onDisk == ERROR_INVALID_SECURITY_DESCR,
                       "unreadable bytes judged " + std::to_string(onDisk) + ": " + hex(data, size));
        }
        return 0;
    }
    std::vector<BYTE> descriptor = qm_platform::selfRelativeDescriptor(parts);
    FUZZ_CHECK(IsValidSecurityDescriptor(descriptor.data()), "laid-out descriptor invalid: " + hex(data, size));
    FUZZ_CHECK(GetSecurityDescriptorLength(descriptor.data()) == descriptor.size(), "length: " + hex(data, size));
    qm_platform::SecurityParts again;
    FUZZ_CHECK(qm_platform::readSelfRelative(descriptor.data(), descriptor.size(), again) &&
                   qm_platform::selfRelativeDescriptor(again) == descriptor,
               "laying out is not stable: " + hex(data, size));

    const Judgement judgement = judge(descriptor, parts);
    const uint32_t expected = judgement.accepted[1] ? 0 : ERROR_ACCESS_DENIED;
    FUZZ_CHECK(onDisk == expected, "on disk " + std::to_string(onDisk) + " in memory " + std::to_string(expected) +
                                       ": " + hex(data, size));

    std::wstring text;
    if (!sddlOf(descriptor, text)) return 0;
    LocalMemory<PSECURITY_DESCRIPTOR> parsed;
    ULONG parsedSize = 0;
    FUZZ_CHECK(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, parsed.put(),
                                                                     &parsedSize),
               "written text refused: " + printable(text) + " from " + hex(data, size));
    const BYTE* parsedStart = static_cast<const BYTE*>(parsed.get());
    std::vector<BYTE> fromText(parsedStart, parsedStart + parsedSize);
    std::wstring textAgain;
    FUZZ_CHECK(sddlOf(fromText, textAgain) && textAgain == text, "text changed: " + printable(text));
    qm_platform::SecurityParts parsedParts;
    FUZZ_CHECK(qm_platform::readSelfRelative(fromText.data(), fromText.size(), parsedParts), "parsed unreadable");
    FUZZ_CHECK(judge(fromText, parsedParts) == judgement, "judged otherwise through " + printable(text));
    return 0;
}
