/*
 * Gives the folders and files of a Wine prefix their security descriptors, checks that they stick,
 * and writes proxy settings to its registry. Descriptors go in through setSecurityBytes, which
 * setSecurity calls after parsing SDDL, and come back as text through sddlOf.
 * layDownDefaultFolders compares that text with the wanted SDDL put through the same converter.
 * The machine's proxy is one binary value built byte by byte, the user's a set of separate values.
 * No state is kept between calls.
 */
#include "wine_machine.h"

#include <sddl.h>

#include "default_folders.h"

namespace qm_wine_machine {
namespace {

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
    // The converter allocates the text, so it is copied out and then released with LocalFree.
    sddl = text;
    LocalFree(text);
    return ERROR_SUCCESS;
}

// Parses the SDDL and writes it out again, so that an equivalent spelling in the folder table does
// not count as a difference when compared with what getSecurity returns.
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
    // The getters below point these into the given descriptor, so neither is freed here.
    PSID sid = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    SECURITY_INFORMATION parts = 0;
    // The call also succeeds for a descriptor without an owner and then yields a null SID, hence
    // both tests.
    if (GetSecurityDescriptorOwner(given, &sid, &defaulted) && sid != nullptr) parts |= OWNER_SECURITY_INFORMATION;
    if (GetSecurityDescriptorGroup(given, &sid, &defaulted) && sid != nullptr) parts |= GROUP_SECURITY_INFORMATION;
    // Here the flag decides, not the pointer: a DACL can be present and null, which grants
    // everyone full access and differs from having none.
    if (GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted) && present) parts |= DACL_SECURITY_INFORMATION;
    if (!SetFileSecurityW(path.c_str(), parts, given)) return GetLastError();
    return ERROR_SUCCESS;
}

DWORD getSecurity(const std::wstring& path, std::wstring& sddl) {
    DWORD needed = 0;
    // Called without a buffer only to learn the size. If the size stays 0, the call failed for
    // another reason, such as a missing path, and the last error still tells which.
    GetFileSecurityW(path.c_str(), ownerGroupDacl, nullptr, 0, &needed);
    if (needed == 0) return GetLastError();
    std::basic_string<BYTE> buffer(needed, 0);
    if (!GetFileSecurityW(path.c_str(), ownerGroupDacl, buffer.data(), needed, &needed)) return GetLastError();
    return sddlOf(buffer.data(), sddl);
}

DWORD layDownDefaultFolders(std::wstring& failedPath) {
    for (const auto& folder : qm_default_folders::defaultFolders) {
        // Set before the first step so that each error return below names its folder; only full
        // success clears it.
        failedPath = folder.path;
        // CreateDirectoryW makes one level only, so the table must list a parent before its
        // children unless the parent already exists. A folder that is already there still gets its
        // descriptor below.
        if (!CreateDirectoryW(folder.path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED) {  // the drive root answers 5
            return GetLastError();
        }
        std::wstring wanted;
        std::wstring found;
        DWORD error = setSecurity(folder.path, folder.sddl);
        if (error == ERROR_SUCCESS) error = canonicalSddl(folder.sddl, wanted);
        if (error == ERROR_SUCCESS) error = getSecurity(folder.path, found);
        if (error != ERROR_SUCCESS) return error;
        // Setting can report success and yet store something else, so only the text read back
        // decides.
        if (found != wanted) return ERROR_INVALID_SECURITY_DESCR;
    }
    failedPath.clear();
    return ERROR_SUCCESS;
}

bool keepsSecurity() {
    wchar_t temp[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, temp) == 0) return false;
    // The process id keeps probes running at the same time apart. If the directory already exists,
    // creation fails and the answer is false.
    const std::wstring probe =
        std::wstring(temp) + L"qm-keeps-security-" + std::to_wstring(GetCurrentProcessId());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "O:SYG:SY..." passes, "O:BAG:SY..." does not. The DACL is not compared.
    const bool kept = getSecurity(probe, found) == ERROR_SUCCESS && found.rfind(L"O:SY", 0) == 0;
    RemoveDirectoryW(probe.c_str());
    return kept;
}

namespace {

constexpr wchar_t internetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t connections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
// What netsh on Windows 10 writes first: the size of its header and strings'
// lengths (Wine's own writer uses 0x18), then a counter of changes.
constexpr DWORD winHttpSettingsVersion = 0x28;
constexpr DWORD settingsDirect = 1;
constexpr DWORD settingsNamedProxy = 2;

// Least significant byte first: 0x28 becomes 28 00 00 00.
void appendDword(std::basic_string<BYTE>& bytes, DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(value >> shift));
}

// The text as netsh stores it: ASCII bytes after their count, no NUL.
bool appendText(std::basic_string<BYTE>& bytes, const std::wstring& text) {
    // The count of characters is also the count of bytes, since each accepted character takes one.
    // On a refusal the buffer already holds the count and perhaps some text, so the caller must
    // drop it.
    appendDword(bytes, static_cast<DWORD>(text.size()));
    for (wchar_t c : text) {
        if (c < 0x20 || c > 0x7e) return false;
        bytes.push_back(static_cast<BYTE>(c));
    }
    return true;
}

// Builds the whole value anew: version, counter, flags, then both texts with their counts. Proxy
// "p:80" without a bypass gives 4 + 4 + 4 + (4 + 4) + (4 + 0) = 24 bytes.
DWORD writeWinHttpSettings(DWORD flags, const std::wstring& proxy, const std::wstring& bypass) {
    HKEY key = nullptr;
    DWORD error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, connections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                                  nullptr);
    if (error != ERROR_SUCCESS) return error;
    // Each write counts one more change, as netsh's does.
    DWORD size = 0;
    DWORD type = 0;
    DWORD counter = 0;
    // The counter sits in bytes 4 to 7, so at least 8 are needed. A value that is missing, shorter
    // or of another type leaves it at 0, and this write stores 1.
    if (RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size >= 8) {
        std::basic_string<BYTE> old(size, 0);
        // The value may have changed since its size was read, so the size is tested again after
        // this call.
        if (RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type, old.data(), &size) == ERROR_SUCCESS &&
            size >= 8) {
            counter = static_cast<DWORD>(old[4]) | static_cast<DWORD>(old[5]) << 8 |
                      static_cast<DWORD>(old[6]) << 16 | static_cast<DWORD>(old[7]) << 24;
        }
    }
    std::basic_string<BYTE> bytes;
    appendDword(bytes, winHttpSettingsVersion);
    appendDword(bytes, counter + 1);
    appendDword(bytes, flags);
    // Text outside printable ASCII is refused before anything is written, so the previous settings
    // stay.
    if (!appendText(bytes, proxy) || !appendText(bytes, bypass)) {
        RegCloseKey(key);
        return ERROR_INVALID_PARAMETER;
    }
    error = RegSetValueExW(key, L"WinHttpSettings", 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return error;
}

DWORD setString(HKEY key, const wchar_t* name, const std::wstring& value) {
    // The registry wants the size in bytes with the final NUL: "a:1" takes (3 + 1) * 2 = 8.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

DWORD setProxyEnable(HKEY key, DWORD enable) {
    return RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof(enable));
}

}  // namespace

DWORD setMachineProxy(const std::wstring& proxy, const std::wstring& bypass) {
    // Both bits are set, giving flags of 3; a reset leaves only the direct bit, 1, and two empty
    // texts.
    return writeWinHttpSettings(settingsDirect | settingsNamedProxy, proxy, bypass);
}

DWORD resetMachineProxy() { return writeWinHttpSettings(settingsDirect, L"", L""); }

DWORD setUserProxy(const std::wstring& proxy, const std::wstring& bypass) {
    HKEY key = nullptr;
    DWORD error =
        RegCreateKeyExW(HKEY_CURRENT_USER, internetSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return error;
    // The server and bypass go in before ProxyEnable, so a failure on the way does not switch on a
    // half-written proxy.
    error = setString(key, L"ProxyServer", proxy);
    if (error == ERROR_SUCCESS) {
        if (bypass.empty()) {
            // An old bypass list would otherwise apply to the new proxy. A value that was not
            // there counts as removed.
            const LONG removed = RegDeleteValueW(key, L"ProxyOverride");
            if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) error = removed;
        } else {
            error = setString(key, L"ProxyOverride", bypass);
        }
    }
    if (error == ERROR_SUCCESS) error = setProxyEnable(key, 1);
    RegCloseKey(key);
    return error;
}

DWORD resetUserProxy() {
    HKEY key = nullptr;
    DWORD error =
        RegCreateKeyExW(HKEY_CURRENT_USER, internetSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return error;
    error = setProxyEnable(key, 0);
    // Both removals are tried even after a failure, and the first error is the one returned.
    for (const wchar_t* name : {L"ProxyServer", L"ProxyOverride"}) {
        const LONG removed = RegDeleteValueW(key, name);
        if (error == ERROR_SUCCESS && removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) error = removed;
    }
    RegCloseKey(key);
    return error;
}

}  // namespace qm_wine_machine
