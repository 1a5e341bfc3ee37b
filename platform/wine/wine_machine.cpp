/*
 * Sets and reads the security descriptors of files and folders through the Win32 file-security
 * calls, with SDDL as the text form. Setting from SDDL converts the text and hands the result to
 * the setter for binary descriptors. Laying down the default folders joins both directions: each
 * descriptor is set, read back and compared with the wanted one after both went through the same
 * converter. A separate probe finds out whether descriptors are kept at all. Descriptors that the
 * converters allocate are freed with LocalFree in the function that asked for them.
 */
#include "wine_machine.h"

#include <sddl.h>

#include "default_folders.h"

namespace qm_wine_machine {
namespace {

// The SACL is left out: reading or setting it takes a privilege that ordinary processes lack.
constexpr SECURITY_INFORMATION ownerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The SDDL text of a descriptor, as Wine's advapi32 writes it, so that two
// descriptors compare through one converter.
DWORD sddlOf(PSECURITY_DESCRIPTOR descriptor, std::wstring& sddl) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, ownerGroupDacl, &text,
                                                              nullptr)) {
        return GetLastError();
    }
    sddl = text;
    LocalFree(text);
    return ERROR_SUCCESS;
}

// Sends SDDL to binary and back, so that a different spelling of the same descriptor does not
// count as a difference when it is compared with text read from disk.
DWORD canonicalSddl(const wchar_t* sddl, std::wstring& canonical) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        return GetLastError();
    }
    const DWORD error = sddlOf(descriptor, canonical);
    LocalFree(descriptor);
    return error;
}

}  // namespace

DWORD setSecurity(const std::wstring& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        return GetLastError();
    }
    const DWORD error = setSecurityBytes(path, descriptor);
    LocalFree(descriptor);
    return error;
}

DWORD setSecurityBytes(const std::wstring& path, const void* descriptor) {
    // Only the parts the descriptor has: asking to set one it lacks fails
    // with ERROR_INVALID_SECURITY_DESCR.
    auto* given = const_cast<void*>(descriptor);
    PSID sid = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    SECURITY_INFORMATION parts = 0;
    // The getter also succeeds when the descriptor has no owner and then yields a null SID, hence
    // the second test. The group works the same way.
    if (GetSecurityDescriptorOwner(given, &sid, &defaulted) && sid != nullptr) parts |= OWNER_SECURITY_INFORMATION;
    if (GetSecurityDescriptorGroup(given, &sid, &defaulted) && sid != nullptr) parts |= GROUP_SECURITY_INFORMATION;
    // Presence alone decides here: a DACL that is present but null is still set, and it means
    // access for everyone, unlike a missing one.
    if (GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted) && present) parts |= DACL_SECURITY_INFORMATION;
    if (!SetFileSecurityW(path.c_str(), parts, given)) return GetLastError();
    return ERROR_SUCCESS;
}

DWORD getSecurity(const std::wstring& path, std::wstring& sddl) {
    DWORD needed = 0;
    // This call is expected to fail for lack of a buffer; it is made for the size it leaves in
    // needed. A size still at zero means a real error, such as a missing path.
    GetFileSecurityW(path.c_str(), ownerGroupDacl, nullptr, 0, &needed);
    if (needed == 0) return GetLastError();
    std::basic_string<BYTE> buffer(needed, 0);
    if (!GetFileSecurityW(path.c_str(), ownerGroupDacl, buffer.data(), needed, &needed)) return GetLastError();
    return sddlOf(buffer.data(), sddl);
}

// Stops at the first folder that fails and leaves its path in failedPath; folders before it stay
// as they were set.
DWORD layDownDefaultFolders(std::wstring& failedPath) {
    for (const auto& folder : qm_default_folders::defaultFolders) {
        failedPath = folder.path;
        if (!CreateDirectoryW(folder.path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED) {  // the drive root answers 5
            return GetLastError();
        }
        std::wstring wanted;
        std::wstring found;
        DWORD error = setSecurity(folder.path, folder.sddl);
        // Each step runs only if the one before succeeded, so error holds the first failure.
        if (error == ERROR_SUCCESS) error = canonicalSddl(folder.sddl, wanted);
        if (error == ERROR_SUCCESS) error = getSecurity(folder.path, found);
        if (error != ERROR_SUCCESS) return error;
        if (found != wanted) return ERROR_INVALID_SECURITY_DESCR;
    }
    failedPath.clear();
    return ERROR_SUCCESS;
}

// Creates a directory with a descriptor in the temporary folder, reads it back and removes it. Any
// failure on the way counts as not kept.
bool keepsSecurity() {
    wchar_t temp[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, temp) == 0) return false;
    // GetTempPathW ends its result with a backslash, so the name follows directly. The process id
    // keeps probes of concurrent processes apart.
    const std::wstring probe =
        std::wstring(temp) + L"qm-keeps-security-" + std::to_wstring(GetCurrentProcessId());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // SYSTEM as owner tells a stored descriptor from one derived from the user who runs the probe.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:P(A;;FA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    const bool created = CreateDirectoryW(probe.c_str(), &attributes) != FALSE;
    LocalFree(descriptor);
    if (!created) return false;
    std::wstring found;
    // rfind with position 0 is a prefix test, so only the owner is compared and differences in
    // group or DACL do not matter.
    const bool kept = getSecurity(probe, found) == ERROR_SUCCESS && found.rfind(L"O:SY", 0) == 0;
    RemoveDirectoryW(probe.c_str());
    return kept;
}

}  // namespace qm_wine_machine
