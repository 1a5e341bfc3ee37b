/*
 * Accepts a requested cache directory when it equals the path built here, then secures the chain
 * of folders from the top down. prepareCacheDirectory drives the rest: ProgramData and its
 * ancestors are checked but not changed, and the three levels below are created or accepted in
 * turn. The order matters, because checking a level means little while somebody else could still
 * replace its parent.
 */
#include "storage/cache_directory.h"

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "storage/directory_security.h"
#include "storage/file_primitives.h"

namespace {

// Owner and group Administrators; a protected DACL, so nothing loose is
// inherited from ProgramData, giving SYSTEM and Administrators full control.
constexpr const wchar_t* cacheDescriptorSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

[[noreturn]] void raiseBadPath() {
    raiseSystemFailure(ERROR_BAD_PATHNAME);
}

std::wstring programDataFolder() {
    ShellString folder;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, folder.put()))) {
        raiseSystemFailure(ERROR_PATH_NOT_FOUND);
    }
    return folder.get();
}

}  // namespace

void requireFixedDrivePath(const std::wstring& path) {
    // A bare root such as "C:\" has 3 characters and is refused too.
    if (path.size() < 4 || path[1] != L':' || path[2] != L'\\') raiseBadPath();
    // The search starts past the drive's own colon, so "C:\a:b" is refused.
    if (path.find(L':', 2) != std::wstring::npos) raiseBadPath();
    const std::wstring root{path[0], L':', L'\\'};
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) raiseBadPath();

    // Goes from the top down: "C:\a\b" checks "C:\a" here and "C:\a\b" after the loop.
    for (size_t slash = path.find(L'\\', 3); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
        requireRealDirectory(path.substr(0, slash));
    }
    requireRealDirectory(path);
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
    // Three characters keep the backslash of "C:\"; "C:" alone would mean the current directory on
    // that drive. The path must already have that form.
    verifyDirectorySecurity(path.substr(0, 3), cacheAncestorTrust);
    for (size_t slash = path.find(L'\\', 3); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
        verifyDirectorySecurity(path.substr(0, slash), cacheAncestorTrust);
    }
    verifyDirectorySecurity(path, cacheAncestorTrust);
}

void verifyCacheDirectorySecurity(const std::wstring& path) {
    verifyDirectorySecurity(path, cacheDirectoryTrust);
}

CachePaths prepareCacheDirectory(const std::wstring& requestedDir, const std::wstring& expectedSha256) {
    const std::wstring cacheDir = fullPathOf(requestedDir);

    const std::wstring productFolder = joinPath(programDataFolder(), L"Quellmark");
    const std::wstring cacheRoot = joinPath(productFolder, L"InstallerCache");
    const std::wstring expected = joinPath(cacheRoot, expectedSha256);
    if (!equalIgnoringAsciiCase(cacheDir, expected)) raiseBadPath();

    const std::wstring programData = productFolder.substr(0, productFolder.rfind(L'\\'));
    requireFixedDrivePath(programData);
    verifyAncestorSecurity(programData);
    createSecureDirectory(productFolder);
    createSecureDirectory(cacheRoot);
    createSecureDirectory(cacheDir);
    // The first call stopped at ProgramData; this one covers the finished chain down to the digest
    // folder.
    requireFixedDrivePath(cacheDir);
    return cachePathsIn(cacheDir);
}
