// The folders of a default Windows installation on drive C:, with the
// security descriptors Windows gives them. A test machine lays them down, so
// that what the program trusts there does not depend on the Linux user who
// runs the tests (without them, an entry's owner comes from its POSIX owner).
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "security.h"
#include "settings.h"

namespace qm_platform {
namespace {

const std::wstring trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Authenticated Users may add folders to the root (0x4, container inherit)
// and modify what lies below them (inherit-only); Users may create files and
// folders in ProgramData (0x116); Program Files is TrustedInstaller's.
const std::wstring rootSddl = L"O:" + trustedInstaller + L"G:" + trustedInstaller +
                              L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CI;0x4;;;AU)"
                              L"(A;OICIIO;SDGXGWGR;;;AU)";
const std::wstring programDataSddl =
    L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
const std::wstring programFilesSddl = L"O:" + trustedInstaller + L"G:" + trustedInstaller + L"D:P(A;;FA;;;" +
                                      trustedInstaller + L")(A;CIIO;GA;;;" + trustedInstaller +
                                      L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                                      L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";

bool layDown(const wchar_t* path, const std::wstring& sddl, DWORD& error) {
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
    return layDown(L"C:\\", rootSddl, error) && layDown(L"C:\\ProgramData", programDataSddl, error) &&
           layDown(L"C:\\Program Files", programFilesSddl, error) &&
           layDown(L"C:\\Program Files (x86)", programFilesSddl, error);
}

}  // namespace qm_platform
