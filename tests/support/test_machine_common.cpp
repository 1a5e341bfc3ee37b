/*
 * Gives tests small file, text and directory helpers built on Win32 calls, and makes directories
 * whose security descriptors need parts that are put together by hand. An SDDL text is parsed into
 * a descriptor, which is laid out anew if an extra ACE, such as the callback ACE built here, has
 * to join its DACL, and the result goes to CreateDirectoryW. Problems are mostly reported as test
 * failures at the point where they happen, so a caller sees no error value and a helper may return
 * early.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cancel_probe.h"
#include "core/owner.h"
#include "test_machine.h"

std::string narrowForTrace(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            // Four digits are a minimum, not a limit: a 32-bit wchar_t can need eight, which with
            // the prefix and terminator makes 11 characters.
            char escaped[16];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

void resetCancelProbe() {
    installCancelEvent(EventHandle());
}

void writeTestFile(const std::wstring& path, const std::string& bytes) {
    // An existing file is emptied first, and with no sharing the call fails if another handle
    // holds the file open for reading or writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "create failed: " << GetLastError();
    DWORD written = 0;
    // These two checks do not return on failure, so the handle below is still closed.
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    CloseHandle(file);
}

std::string readTestFile(const std::wstring& path) {
    // Sharing has to allow writing, because a file may be read here while its writer still has it
    // open, as with caught standard output.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Stands for any failed open, not just an absent file, and lets a test compare the result
    // without a separate check; an empty file gives an empty string.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

bool testPathExists(const std::wstring& path) {
    // True for directories as well as files; any error in the query counts as absent.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeTestDirectory(const std::wstring& path) {
    // A directory that is already there is accepted and keeps its contents and descriptor. The
    // parent must exist, since one level is made.
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << "mkdir failed: " << GetLastError();
}

std::wstring knownFolderPath(REFKNOWNFOLDERID id) {
    ShellString folder;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, folder.put()))) {
        ADD_FAILURE() << "the shell names no such known folder";
        // The failure is already recorded; a usable path lets the caller run on.
        return L"C:\\";
    }
    return folder.get();
}

namespace {

// The descriptor with one more ACE at the end of its DACL, laid out again as
// a self-relative descriptor: header, SACL, DACL, owner, group.
std::vector<BYTE> withExtraAce(const BYTE* descriptor, const std::vector<BYTE>& ace) {
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, descriptor, sizeof(header));
    std::vector<BYTE> body;
    // Appends one part and records where it went. Offsets count from the start of the descriptor,
    // so the header's size is added: the first part lands at 20, just behind the 20-byte header.
    auto place = [&](const BYTE* part, size_t length, DWORD& offset) {
        offset = static_cast<DWORD>(sizeof(header) + body.size());
        body.insert(body.end(), part, part + length);
    };
    auto aclLength = [](const BYTE* acl) {
        ACL fixed;
        std::memcpy(&fixed, acl, sizeof(fixed));
        return static_cast<size_t>(fixed.AclSize);
    };
    // The old offset is read to find the source before place overwrites the same field with the
    // new one. A zero offset means the part is absent and stays zero.
    if (header.Sacl != 0) place(descriptor + header.Sacl, aclLength(descriptor + header.Sacl), header.Sacl);
    EXPECT_NE(header.Dacl, 0u) << "the SDDL text needs a DACL for the extra ACE";
    if (header.Dacl != 0) {
        const BYTE* dacl = descriptor + header.Dacl;
        std::vector<BYTE> grown(dacl, dacl + aclLength(dacl));
        grown.insert(grown.end(), ace.begin(), ace.end());
        ACL fixed;
        std::memcpy(&fixed, grown.data(), sizeof(fixed));
        // Size and count must grow together: the count tells readers that there is one more ACE,
        // and the size tells them how far the ACL's bytes reach. The size is a WORD, so the grown
        // ACL must stay below 64 KiB.
        fixed.AclSize = static_cast<WORD>(grown.size());
        ++fixed.AceCount;
        std::memcpy(grown.data(), &fixed, sizeof(fixed));
        place(grown.data(), grown.size(), header.Dacl);
    }
    auto sidLength = [](const BYTE* sid) { return static_cast<size_t>(GetLengthSid(const_cast<BYTE*>(sid))); };
    if (header.Owner != 0) place(descriptor + header.Owner, sidLength(descriptor + header.Owner), header.Owner);
    if (header.Group != 0) place(descriptor + header.Group, sidLength(descriptor + header.Group), header.Group);
    // The header is copied out last, once every part has been placed and its offsets are final.
    std::vector<BYTE> out(sizeof(header));
    std::memcpy(out.data(), &header, sizeof(header));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

void makeTestDirectoryWithSddl(const std::wstring& path, const wchar_t* sddl, const std::vector<BYTE>& extraAce) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr))
        << narrowForTrace(sddl) << ": " << GetLastError();
    // The attributes hold a bare pointer into this buffer, so it has to live until
    // CreateDirectoryW has run.
    std::vector<BYTE> extended;
    if (!extraAce.empty()) extended = withExtraAce(static_cast<const BYTE*>(descriptor.get()), extraAce);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = extended.empty() ? descriptor.get() : extended.data();
    // Wine 8.0's parser makes an empty DACL of "D:NO_ACCESS_CONTROL"; with
    // the DACL present at offset 0 the descriptor has the null DACL the text
    // means.
    std::vector<BYTE> nullDacl;
    if (!TestMachine::standIn() && std::wstring_view(sddl).find(L"D:NO_ACCESS_CONTROL") != std::wstring_view::npos) {
        const auto* bytes = static_cast<const BYTE*>(descriptor.get());
        nullDacl.assign(bytes, bytes + GetSecurityDescriptorLength(descriptor.get()));
        SECURITY_DESCRIPTOR_RELATIVE header;
        std::memcpy(&header, nullDacl.data(), sizeof(header));
        // Only the offset changes: the control bits still say that a DACL is present, and the old
        // ACL's bytes stay in the buffer with nothing pointing to them.
        header.Dacl = 0;
        std::memcpy(nullDacl.data(), &header, sizeof(header));
        attributes.lpSecurityDescriptor = nullDacl.data();
    }
    // An existing directory is a failure here, unlike in makeTestDirectory, because it would not
    // take on the descriptor.
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), &attributes)) << narrowForTrace(path) << ": " << GetLastError();
}

std::vector<BYTE> callbackAceForAdministrators() {
    const std::vector<BYTE> administrators = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                              0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
    // "artx", a composite of one SID token, Member_of, padding to 4 bytes.
    std::vector<BYTE> condition = {'a', 'r', 't', 'x', 0x50, 0x15, 0x00, 0x00, 0x00, 0x51, 0x10, 0x00, 0x00, 0x00};
    condition.insert(condition.end(), administrators.begin(), administrators.end());
    condition.insert(condition.end(), {0x89, 0x00});
    const ACCESS_MASK mask = FILE_ALL_ACCESS;
    // Header 4, mask 4, SID 16 and condition 32 bytes make 56, a multiple of 4 as ACEs need; the
    // size is then stored low byte first as 0x38, 0x00.
    const WORD size = static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(mask) + administrators.size() + condition.size());
    std::vector<BYTE> ace = {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, static_cast<BYTE>(size & 0xFF),
                             static_cast<BYTE>(size >> 8)};
    // Low byte first as well: 0x001F01FF is stored as FF 01 1F 00.
    for (int shift = 0; shift < 32; shift += 8) ace.push_back(static_cast<BYTE>(mask >> shift));
    ace.insert(ace.end(), administrators.begin(), administrators.end());
    ace.insert(ace.end(), condition.begin(), condition.end());
    return ace;
}

// The current directory belongs to the whole process, so nested scopes must end in reverse order
// for the first one to be restored.
ScopedCurrentDirectory::ScopedCurrentDirectory(const std::wstring& path) {
    GetCurrentDirectoryW(MAX_PATH + 1, saved_);
    EXPECT_TRUE(SetCurrentDirectoryW(path.c_str())) << narrowForTrace(path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
    SetCurrentDirectoryW(saved_);
}
