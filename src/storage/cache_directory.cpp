#include "storage/cache_directory.h"

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "storage/directory_security.h"
#include "storage/file_primitives.h"
#include "storage/path_levels.h"

namespace {

// Owner and group Administrators; a protected DACL, so nothing loose is
// inherited from ProgramData, giving SYSTEM and Administrators full control.
constexpr const wchar_t* cacheDescriptorSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring programDataFolder() {
    ShellString folder;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, folder.put()))) {
        raiseSystemFailure(ERROR_PATH_NOT_FOUND);
    }
    return folder.get();
}

}  // namespace

void requireFixedDrivePath(const std::wstring& path) {
    if (path.size() < 4) raiseBadPath();
    if (namesAStream(path)) raiseBadPath();
    requireFixedDriveRoot(path);
    forEachLevel(path, requireRealDirectory);
}

void createSecureDirectory(const std::wstring& path) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(cacheDescriptorSddl, SDDL_REVISION_1,
                                                              descriptor.put(), nullptr)) {
        raiseLastError();
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    // The descriptor goes in with the creation itself, so a new folder never exists with inherited
    // rights.
    if (!CreateDirectoryW(path.c_str(), &attributes)) {
        // An existing level keeps its own descriptor; it is judged below.
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) raiseSystemFailure(error);
    }

    requireRealDirectory(path);
    verifyCacheDirectorySecurity(path);
}

void verifyAncestorSecurity(const std::wstring& path) {
    const auto verify = [](const std::wstring& level) { verifyDirectorySecurity(level, cacheAncestorTrust); };
    verify(path.substr(0, 3));
    forEachLevel(path, verify);
}

void verifyCacheDirectorySecurity(const std::wstring& path) {
    verifyDirectorySecurity(path, cacheDirectoryTrust);
}

CachePaths prepareCacheDirectory(const std::wstring& requestedDir, const std::wstring& expectedSha256) {
    const std::wstring cacheDir = fullPathOf(requestedDir);

    const std::wstring programData = programDataFolder();
    const std::wstring productFolder = joinPath(programData, L"Quellmark");
    const std::wstring cacheRoot = joinPath(productFolder, L"InstallerCache");
    const std::wstring expected = joinPath(cacheRoot, expectedSha256);
    if (!equalIgnoringAsciiCase(cacheDir, expected)) raiseBadPath();

    requireFixedDrivePath(programData);
    verifyAncestorSecurity(programData);
    createSecureDirectory(productFolder);
    createSecureDirectory(cacheRoot);
    createSecureDirectory(cacheDir);
    requireFixedDrivePath(cacheDir);
    return cachePathsIn(cacheDir);
}
