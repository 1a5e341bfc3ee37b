#include <filesystem>
#include <string>

#include "core/owner.h"
#include "test_machine.h"
#include "wine_machine.h"

namespace {

// The prefix's ProgramData is shared by every test of a run.
void removeProductFolder() {
    removeTestTree(knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark");
}

}  // namespace

bool TestMachine::standIn() {
    return false;
}

bool TestMachine::keepsSecurity() {
    static const bool kept = qm_wine_machine::keepsSecurity();
    return kept;
}

bool TestMachine::privatePools() {
    // The lambda runs on the first call and its result is kept. False means that either the
    // session did not open or the option was refused.
    static const bool taken = [] {
        const WinHttpHandle session(WinHttpOpen(L"qm-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                WINHTTP_NO_PROXY_BYPASS, 0));
        DWORD disable = 1;
        return session.valid() && WinHttpSetOption(session.get(), 195, &disable, sizeof(disable));
    }();
    return taken;
}

TestMachine::TestMachine() {
    static unsigned counter = 0;
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    // The process id keeps concurrent test binaries apart and the counter keeps machines within
    // one process apart: the second machine of process 812 gets a name ending in qm-test-812-2.
    scratch_ = std::wstring(temp) + L"qm-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++counter);
    // Process ids are reused, so a killed run may have left a tree of this very name.
    removeTestTree(scratch_);
    makeTestDirectory(scratch_);
    removeProductFolder();
    restoreDefaultFolders();
}

TestMachine::~TestMachine() {
    removeTestTree(scratch_);
    removeProductFolder();
}

void TestMachine::restoreDefaultFolders() {
    if (!keepsSecurity()) {
        for (REFKNOWNFOLDERID id : {FOLDERID_ProgramData, FOLDERID_ProgramFilesX64, FOLDERID_ProgramFilesX86}) {
            makeTestDirectory(knownFolderPath(id));
        }
        return;
    }
    std::wstring failedPath;
    const DWORD error = qm_wine_machine::layDownDefaultFolders(failedPath);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << "default descriptor of " << narrowForTrace(failedPath);
}

void TestMachine::setSetting(const char* name, const char*) {
    ADD_FAILURE() << "stand-in setting " << name << " used under Wine";
}

void TestMachine::plantSecurity(const std::wstring& path, const wchar_t* sddl) {
    // A failed ASSERT returns from this function alone; the calling test carries on.
    ASSERT_TRUE(keepsSecurity()) << "plantSecurity where descriptors are not kept";
    EXPECT_EQ(qm_wine_machine::setSecurity(path, sddl), static_cast<DWORD>(ERROR_SUCCESS))
        << narrowForTrace(path) << ": " << narrowForTrace(sddl);
}

std::string TestMachine::linuxPath(const std::wstring&) {
    ADD_FAILURE() << "linuxPath used under Wine";
    return {};
}

unsigned long TestMachine::moveFileCalls() {
    ADD_FAILURE() << "moveFileCalls used under Wine";
    return 0;
}

void removeTestTree(const std::wstring& path) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, so the destructor can call
    // this. A missing path is no error.
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long) {
    ADD_FAILURE() << "ScopedFileSizeLimit used under Wine";
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() = default;

ScopedRefusedConnections::ScopedRefusedConnections() {
    ADD_FAILURE() << "ScopedRefusedConnections used under Wine";
}

ScopedRefusedConnections::~ScopedRefusedConnections() = default;

double hostMonotonicSeconds() {
    return -1;
}
