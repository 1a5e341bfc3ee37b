#include "storage/install_directory.h"

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "storage/directory_security.h"
#include "storage/file_primitives.h"
#include "storage/path_levels.h"

namespace {

// Leaves room under MAX_PATH for the deepest file the installer places.
constexpr size_t maxInstallPathUnits = 169;

bool liesInsideKnownFolder(const std::wstring& candidate, REFKNOWNFOLDERID id) {
    ShellString folder;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, folder.put()))) return false;
    const std::wstring_view text = folder.get();
    return candidate.size() > text.size() + 1 && startsWithIgnoringAsciiCase(candidate, text) &&
           candidate[text.size()] == L'\\';
}

void checkExistingLevel(const std::wstring& level) {
    if (!pathExists(level)) return;  // not created yet
    requireRealDirectory(level);
    verifyInstallDirectorySecurity(level);
}

}  // namespace

void validateInstallDirectory(const std::wstring& path) {
    std::wstring candidate = fullPathOf(path);
    while (candidate.size() > 3 && candidate.back() == L'\\') candidate.pop_back();

    if (utf16Length(candidate) > maxInstallPathUnits) raiseBadPath();
    if (namesAStream(candidate)) raiseBadPath();
    if (!liesInsideKnownFolder(candidate, FOLDERID_ProgramFilesX64) &&
        !liesInsideKnownFolder(candidate, FOLDERID_ProgramFilesX86)) {
        raiseBadPath();
    }
    requireFixedDriveRoot(candidate);

    // Every existing level from the Program Files folder down; a missing one
    // does not stop the check of deeper ones that exist.
    forEachLevel(candidate, checkExistingLevel);
}

void verifyInstallDirectorySecurity(const std::wstring& path) {
    verifyDirectorySecurity(path, installDirectoryTrust);
}
