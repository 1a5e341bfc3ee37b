// The folders of a default Windows installation on the stand-in's drive C:,
// with the descriptors of platform/common/default_folders.h (without them, an
// entry's owner comes from its POSIX owner).
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "default_folders.h"
#include "security.h"
#include "settings.h"

namespace qm_platform {
namespace {

bool layDown(const wchar_t* path, const wchar_t* sddl, DWORD& error) {
    std::string linuxPath;
    if (!linuxPathOf(path, linuxPath, error)) return false;
    if (mkdir(linuxPath.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errorForPath(errno, linuxPath);
        return false;
    }
    Bytes descriptor;
    return descriptorFromSddl(sddl, descriptor, error) && storeSecurityDescriptor(linuxPath, descriptor.data(), error);
}

}  // namespace

bool layDownDefaultFolders(DWORD& error) {
    const std::string driveC = driveCDirectory();
    if (driveC.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (mkdir(driveC.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errorForPath(errno, driveC);
        return false;
    }
    for (const auto& folder : qm_default_folders::defaultFolders) {
        if (!layDown(folder.path, folder.sddl, error)) return false;
    }
    return true;
}

}  // namespace qm_platform
