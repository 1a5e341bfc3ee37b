#include <cstdio>
#include <vector>

#include "core/job_state.h"
#include "core/owner.h"
#include "test_machine.h"

std::string narrowForTrace(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

void resetJobState() {
    jobState = JobState{};
}

void writeTestFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "create failed: " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    CloseHandle(file);
}

std::string readTestFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

bool testPathExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeTestDirectory(const std::wstring& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << "mkdir failed: " << GetLastError();
}

std::wstring knownFolderPath(REFKNOWNFOLDERID id) {
    ShellString folder;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, folder.put()))) {
        ADD_FAILURE() << "the shell names no such known folder";
        return L"C:\\";
    }
    return folder.get();
}

void makeTestDirectoryWithSddl(const std::wstring& path, const wchar_t* sddl) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr))
        << narrowForTrace(sddl) << ": " << GetLastError();
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), &attributes)) << narrowForTrace(path) << ": " << GetLastError();
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::wstring& path) {
    GetCurrentDirectoryW(MAX_PATH + 1, saved_);
    EXPECT_TRUE(SetCurrentDirectoryW(path.c_str())) << narrowForTrace(path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
    SetCurrentDirectoryW(saved_);
}
