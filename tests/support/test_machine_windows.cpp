#include <filesystem>
#include <string>

#include "test_machine.h"

bool TestMachine::standIn() {
    return false;
}

TestMachine::TestMachine() {
    static unsigned counter = 0;
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    scratch_ = std::wstring(temp) + L"qm-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++counter);
    removeTestTree(scratch_);
    makeTestDirectory(scratch_);
}

TestMachine::~TestMachine() {
    removeTestTree(scratch_);
}

void TestMachine::restoreDefaultFolders() {
    for (REFKNOWNFOLDERID id : {FOLDERID_ProgramData, FOLDERID_ProgramFilesX64, FOLDERID_ProgramFilesX86}) {
        makeTestDirectory(knownFolderPath(id));
    }
}

void TestMachine::setSetting(const char* name, const char*) {
    ADD_FAILURE() << "stand-in setting " << name << " used under Wine";
}

void TestMachine::plantSecurity(const std::wstring&, const wchar_t*) {
    ADD_FAILURE() << "plantSecurity used under Wine";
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
