// Shared plumbing of the stand-in: text conversion, the drive and path model,
// errno mapping and the kernel-object handles. Not seen by product code.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>

namespace qm_platform {

std::string toUtf8(std::wstring_view text);

// Equal but for the case of the ASCII letters: HTTP header names.
bool equalsAsciiNoCase(std::string_view a, std::string_view b);
std::wstring fromUtf8(std::string_view text);

// Names compare as NTFS compares them: each UTF-16 unit upper-cased through
// one fixed table (text.cpp). Units beyond the BMP (one wchar_t here) and
// surrogates never fold.
wchar_t upcaseUnit(wchar_t c);
bool equalIgnoringCase(std::wstring_view first, std::wstring_view second);

// Windows error code for an errno value of a file or directory call.
DWORD errorFromErrno(int error);
// As errorFromErrno, but a missing entry is ERROR_FILE_NOT_FOUND when only
// its last component is missing and ERROR_PATH_NOT_FOUND otherwise.
DWORD errorForPath(int error, const std::string& linuxPath);
// SetLastError(errorFromErrno(errno)); returns the code.
DWORD setLastErrorFromErrno();

// The failure return of a BOOL call: sets the thread's last error, gives FALSE.
inline BOOL failWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}
// As failWith, with the code for errno.
inline BOOL failWithErrno() {
    setLastErrorFromErrno();
    return FALSE;
}

// Absolute Windows form of a path, as GetFullPathNameW gives it.
bool fullWindowsPath(std::wstring_view path, std::wstring& full, DWORD& error);

// The Linux path for a Windows path (absolute or relative). Drive C: is
// QM_PLATFORM_DRIVE_C, Z: is "/"; every existing component is looked up
// ignoring case, as NTFS does. Missing trailing components are kept as
// written. False with a Windows error (3 for an unknown drive, 123 for a bad
// name) when the path has no Linux form.
struct LinuxPath {
    std::string path;                // never ends in a slash, except "/"
    bool trailingSeparator = false;  // the full Windows path ends in a backslash after a name
};
bool linuxPathOf(LPCWSTR path, LinuxPath& resolved, DWORD& error);
// As above, and a trailing backslash after an existing entry that is not a
// directory fails with 123, as every call but CreateDirectoryW says.
bool linuxPathOf(LPCWSTR path, std::string& linuxPath, DWORD& error);
// An existing entry that is not a directory (nor a link to one).
bool namesNonDirectory(const std::string& linuxPath);

// The Windows form (C:\... or Z:\...) of an absolute Linux path.
std::wstring windowsPathOf(const std::string& linuxPath);

// Security descriptors stored with files (security.cpp). The extended
// attribute holds a self-relative descriptor in Windows' binary layout.
inline constexpr const char* securityAttributeName = "user.qm.security";
// Stores a copy of the descriptor (absolute or self-relative) with the entry;
// false with a Windows error code.
bool storeSecurityDescriptor(const std::string& linuxPath, PSECURITY_DESCRIPTOR descriptor, DWORD& error);

// Makes the folders ProgramData, Program Files and Program Files (x86) of
// drive C: where missing, and gives them and the drive root the security
// descriptors of a default Windows installation (default_folders.cpp).
// False with a Windows error.
bool layDownDefaultFolders(DWORD& error);

// Kernel objects behind HANDLE values. One handle per object here, so the
// handle's flags (HANDLE_FLAG_*) live with the object.
struct KernelObject {
    virtual ~KernelObject() = default;
    std::atomic<DWORD> handleFlags{0};
};

}  // namespace qm_platform
