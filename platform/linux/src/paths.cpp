// The drive and path model: C: is QM_PLATFORM_DRIVE_C, Z: is "/", lookups
// ignore case as NTFS does, and full paths follow GetFullPathNameW.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "internal.h"
#include "settings.h"

namespace qm_platform {
namespace {

wchar_t upperAscii(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool isDriveLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// An entry whose name is not valid UTF-8 has no Windows name to match.
bool sameNameIgnoringCase(const char* entry, std::wstring_view component) {
    const std::wstring wide = fromUtf8(entry);
    // Converting back must give the same bytes; if decoding changed anything, the entry is passed
    // over.
    return toUtf8(wide) == entry && equalIgnoringCase(wide, component);
}

// A lone "/" is kept: "/tmp//" gives "/tmp", but "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The current directory's Windows form.
std::wstring currentDirectory() {
    std::vector<char> buffer(4096);
    // When getcwd fails, for instance because the directory was deleted or its path does not fit
    // the buffer, the root of Z: stands in. Callers can therefore take the first three characters
    // as a drive root without a check.
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return L"Z:\\";
    return windowsPathOf(buffer.data());
}

// Also true for an empty segment, so normalise tests for that first.
bool allDots(std::wstring_view segment) {
    return segment.find_first_not_of(L'.') == std::wstring_view::npos;
}

// Joins root (e.g. "C:\") and a relative rest, resolving "." and "..", and
// trims as Windows does (measured under Wine: "C:\pa \x. \y. . " gives
// "C:\pa \x. \y"; "C:\a..\b" gives "C:\a.\b"): a segment followed by a
// separator loses one trailing period, and the last segment, unless the path
// ends in a separator, loses all its trailing periods and spaces. A segment of
// three or more periods is a name and keeps them, except at the very end.
std::wstring normalise(const std::wstring& root, std::wstring_view rest) {
    std::vector<std::wstring> parts;
    bool trailingSeparator = false;  // decided by the last segment alone
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        std::wstring segment(rest.substr(start, end - start));
        const bool last = end == rest.size();
        if (segment == L"..") {
            // At the root there is nothing to drop, so "C:\..\a" gives "C:\a".
            if (!parts.empty()) parts.pop_back();
        } else if (!segment.empty() && segment != L".") {
            if (!last) {
                if (segment.back() == L'.' && !allDots(segment)) segment.pop_back();
            } else {
                while (!segment.empty() && (segment.back() == L'.' || segment.back() == L' ')) segment.pop_back();
            }
            // A last segment of only periods and spaces is trimmed to nothing and must not become
            // a part. "C:\a\..." leaves just "a", and the separator before the periods is kept:
            // "C:\a\".
            if (!segment.empty()) parts.push_back(segment);
        }
        if (last) {
            // "x\" and a last segment trimmed away keep the separator; "x\." does not.
            trailingSeparator = segment.empty() && !rest.empty();
            break;
        }
        start = end + 1;
    }

    std::wstring full = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The root brings its own separator, so one is added only between parts.
        if (i > 0) full.push_back(L'\\');
        full += parts[i];
    }
    // With no parts left the root already ends the path: "C:\a\..\" gives "C:\", not a doubled
    // backslash.
    if (trailingSeparator && !parts.empty()) full.push_back(L'\\');
    return full;
}

}  // namespace

// Works on the text and the current directory alone; whether the path exists is not looked at, and
// only an empty path fails. The order of the cases matters: a device path also begins with two
// separators, so it must be tested before UNC, and a drive prefix before the path is taken as
// relative.
bool fullWindowsPath(std::wstring_view path, std::wstring& full, DWORD& error) {
    if (path.empty()) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    // Device and UNC paths keep their prefix; only the rest is normalised.
    if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
        isSeparator(path[3])) {
        // Only the separators change here: "//?/C:/a/.." becomes "\\?\C:\a\..", with the ".."
        // still in it.
        full.assign(path);
        for (wchar_t& c : full) c = (c == L'/') ? L'\\' : c;
        return true;
    }
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        size_t index = 2;
        std::wstring root = L"\\\\";
        // Server and share become part of the root, so ".." cannot climb above them:
        // "\\srv\share\..\a" gives "\\srv\share\a".
        for (int segment = 0; segment < 2 && index < path.size(); ++segment) {
            while (index < path.size() && !isSeparator(path[index])) root.push_back(path[index++]);
            if (index < path.size()) {
                root.push_back(L'\\');
                ++index;
            }
        }
        full = normalise(root, path.substr(index));
        return true;
    }
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':') {
        if (path.size() >= 3 && isSeparator(path[2])) {
            full = normalise(std::wstring(path.substr(0, 2)) + L"\\", path.substr(3));
            return true;
        }
        // "X:relative": relative to the current directory if it is on X:.
        const std::wstring current = currentDirectory();
        if (upperAscii(current[0]) == upperAscii(path[0])) {
            // In "C:\a", "C:b" gives "C:\a\b". If the current directory is the root, the joined
            // text starts with a backslash, and normalise drops the empty segment before it.
            full = normalise(current.substr(0, 3), current.substr(3) + L"\\" + std::wstring(path.substr(2)));
        } else {
            // No current directory is kept for each drive, so on another drive the path counts
            // from its root: "D:b" gives "D:\b".
            full = normalise(std::wstring(path.substr(0, 2)) + L"\\", path.substr(2));
        }
        return true;
    }
    const std::wstring current = currentDirectory();
    if (isSeparator(path[0])) {
        // A path that starts with one separator takes only the drive from the current directory:
        // in "Z:\home", "\a" gives "Z:\a".
        full = normalise(current.substr(0, 3), path.substr(1));
        return true;
    }
    full = normalise(current.substr(0, 3), current.substr(3) + L"\\" + std::wstring(path));
    return true;
}

std::wstring windowsPathOf(const std::string& linuxPath) {
    const std::string driveC = driveCDirectory();
    std::wstring windows;
    std::string rest;
    // Comparing with the slash included keeps siblings out. With drive C: at "/q/c", "/q/c/x"
    // becomes "C:\x", but "/q/cd" becomes "Z:\q\cd".
    if (!driveC.empty() && (linuxPath == driveC || linuxPath.compare(0, driveC.size() + 1, driveC + "/") == 0)) {
        windows = L"C:\\";
        rest = linuxPath.substr(driveC.size());
    } else {
        windows = L"Z:\\";
        rest = linuxPath;
    }
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    for (wchar_t c : fromUtf8(rest)) windows.push_back(c == L'/' ? L'\\' : c);
    return windows;
}

// The path is made full first, so ".." is resolved as text before any link is followed. The result
// is written only on success, the error only on failure.
bool linuxPathOf(LPCWSTR path, LinuxPath& resolved, DWORD& error) {
    if (path == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::wstring full;
    if (!fullWindowsPath(path, full, error)) return false;
    // The walk below relies on this layout: the letter at index 0 and the first component at index
    // 3.
    if (full.size() < 3 || !isDriveLetter(full[0]) || full[1] != L':' || full[2] != L'\\') {
        error = ERROR_PATH_NOT_FOUND;  // UNC and device paths have no Linux form here
        return false;
    }
    std::string current;
    switch (upperAscii(full[0])) {
    case L'C':
        current = driveCDirectory();
        if (current.empty()) {
            error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        break;
    case L'Z':
        // Left empty because each component adds its own slash; if none follows, the end of the
        // function turns it into "/".
        current = "";
        break;
    default:
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }

    // Each existing component is found ignoring case; once one is missing,
    // the rest is kept as written.
    bool resolving = true;
    size_t start = 3;
    // For "C:\a\B", of length 6, start goes from 3 to 5 to 7 and the loop ends. A trailing
    // backslash gives one empty component, which is skipped.
    while (start <= full.size()) {
        size_t end = full.find(L'\\', start);
        if (end == std::wstring::npos) end = full.size();
        const std::wstring_view componentView = std::wstring_view(full).substr(start, end - start);
        start = end + 1;
        if (componentView.empty()) continue;
        for (wchar_t c : componentView) {
            // Missing components are checked too, so "C:\none\a*b" fails instead of giving a path
            // that a caller might create.
            if (c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*') {
                error = ERROR_INVALID_NAME;
                return false;
            }
        }
        const std::string candidate = current + "/" + toUtf8(componentView);
        struct stat info{};
        // The name as written is tried first. This saves reading the directory, and lets an exact
        // match win where two entries differ only in case. lstat does not follow links, so a
        // dangling link counts as existing.
        if (resolving && lstat(candidate.c_str(), &info) != 0) {
            std::string match;
            // If the directory cannot be opened, match stays empty and the component is treated as
            // missing.
            if (DIR* dir = opendir(current.empty() ? "/" : current.c_str())) {
                while (dirent* entry = readdir(dir)) {
                    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                    if (sameNameIgnoringCase(entry->d_name, componentView)) {
                        match = entry->d_name;
                        break;
                    }
                }
                closedir(dir);
            }
            if (match.empty()) {
                // Nothing can exist below a missing entry, so later components skip the lookup.
                resolving = false;
                current = candidate;
            } else {
                // The spelling on disk is used: a request for "data" that finds "Data" continues
                // in "Data", as Linux calls need.
                current += "/" + match;
            }
        } else {
            current = candidate;
        }
    }
    resolved.path = current.empty() ? "/" : current;
    // At length 3 the backslash belongs to the drive root and does not count as trailing.
    resolved.trailingSeparator = full.size() > 3 && full.back() == L'\\';
    return true;
}

bool namesNonDirectory(const std::string& linuxPath) {
    struct stat info{};
    // A missing entry gives false as well, so a trailing backslash on a name that does not exist
    // yet is accepted.
    if (lstat(linuxPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    // A link to a directory is a directory reparse point.
    return !(S_ISLNK(info.st_mode) && stat(linuxPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

bool linuxPathOf(LPCWSTR path, std::string& linuxPath, DWORD& error) {
    LinuxPath resolved;
    if (!linuxPathOf(path, resolved, error)) return false;
    // "C:\x\file\" names no file (measured under Wine: CreateFileW,
    // DeleteFileW, RemoveDirectoryW and MoveFileExW say 123).
    if (resolved.trailingSeparator && namesNonDirectory(resolved.path)) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    linuxPath = std::move(resolved.path);
    return true;
}

}  // namespace qm_platform

using namespace qm_platform;

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring full;
    DWORD error = 0;
    if (!fullWindowsPath(name, full, error)) {
        SetLastError(error);
        return 0;
    }
    // The return value tells the outcomes apart: the size needed, with the terminating null, or
    // the length written, without it. "C:\a" has 4 characters, so a buffer of 4 returns 5 and
    // stays untouched, while a buffer of 5 is filled and returns 4.
    if (bufferLength < full.size() + 1 || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
    std::copy(full.begin(), full.end(), buffer);
    buffer[full.size()] = L'\0';
    // The pointer goes into the caller's buffer: for "C:\a\b" it points at "b", and for a path
    // ending in a backslash it is null.
    if (filePart != nullptr) {
        const size_t slash = full.rfind(L'\\');
        *filePart = (slash == std::wstring::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
    }
    return static_cast<DWORD>(full.size());
}

extern "C" DWORD WINAPI GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    const std::wstring current = currentDirectory();
    if (bufferLength < current.size() + 1 || buffer == nullptr) return static_cast<DWORD>(current.size() + 1);
    std::copy(current.begin(), current.end(), buffer);
    buffer[current.size()] = L'\0';
    return static_cast<DWORD>(current.size());
}

extern "C" BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
    std::string linux;
    DWORD error = 0;
    if (!linuxPathOf(path, linux, error)) return failWith(error);
    // chdir acts on the whole process, and currentDirectory reads the result back through getcwd,
    // so no separate copy has to be kept in step.
    if (chdir(linux.c_str()) != 0) return failWithErrno();
    return TRUE;
}

extern "C" DWORD WINAPI GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. Slashes come off first so that the result ends in exactly
    // one backslash; a drive root already has its own.
    std::wstring temp = windowsPathOf(withoutTrailingSlashes(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"));
    if (temp.back() != L'\\') temp.push_back(L'\\');
    if (bufferLength < temp.size() + 1 || buffer == nullptr) return static_cast<DWORD>(temp.size() + 1);
    std::copy(temp.begin(), temp.end(), buffer);
    buffer[temp.size()] = L'\0';
    return static_cast<DWORD>(temp.size());
}

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeBytesAvailableToCaller,
                                           PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
    std::string linux;
    DWORD error = ERROR_SUCCESS;
    // A null directory means the current one.
    if (!linuxPathOf(directory != nullptr ? directory : L".", linux, error)) return failWith(error);
    struct statvfs volume {};
    if (statvfs(linux.c_str(), &volume) != 0) return failWithErrno();
    // f_bavail is what an unprivileged caller may use, as Windows' figure for
    // the caller is after quotas; f_bfree includes the root reserve.
    unsigned long long available = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    // Block counts are in units of f_frsize and are widened before multiplying, so the product is
    // not cut to a narrower type: 1000 blocks of 4096 give 4096000 bytes.
    unsigned long long free = static_cast<unsigned long long>(volume.f_bfree) * volume.f_frsize;
    if (const std::optional<unsigned long long> cap = diskFreeBytesSetting()) {
        // The setting can only lower the two free figures; the total stays that of the volume.
        available = std::min(available, *cap);
        free = std::min(free, *cap);
    }
    if (freeBytesAvailableToCaller != nullptr) freeBytesAvailableToCaller->QuadPart = available;
    if (totalNumberOfBytes != nullptr) {
        totalNumberOfBytes->QuadPart = static_cast<unsigned long long>(volume.f_blocks) * volume.f_frsize;
    }
    if (totalNumberOfFreeBytes != nullptr) totalNumberOfFreeBytes->QuadPart = free;
    return TRUE;
}

// The cluster is the file system's fragment (f_frsize: 4096 on ext4, as
// NTFS's default), in sectors of 512 bytes. Cluster counts above 32 bits are
// capped, as Windows caps them for this older call; the free clusters follow
// QM_PLATFORM_DISK_FREE_BYTES as GetDiskFreeSpaceExW does.
extern "C" BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                         LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters) {
    std::string linux;
    DWORD error = ERROR_SUCCESS;
    if (!linuxPathOf(root != nullptr ? root : L".", linux, error)) return failWith(error);
    struct statvfs volume {};
    if (statvfs(linux.c_str(), &volume) != 0) return failWithErrno();
    constexpr unsigned long long sector = 512;
    const unsigned long long cluster = std::max<unsigned long long>(volume.f_frsize, sector);
    unsigned long long available = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    if (const std::optional<unsigned long long> cap = diskFreeBytesSetting()) available = std::min(available, *cap);
    const unsigned long long total = static_cast<unsigned long long>(volume.f_blocks) * volume.f_frsize;
    constexpr unsigned long long most = 0xFFFFFFFFull;
    if (sectorsPerCluster != nullptr) *sectorsPerCluster = static_cast<DWORD>(cluster / sector);
    if (bytesPerSector != nullptr) *bytesPerSector = static_cast<DWORD>(sector);
    if (numberOfFreeClusters != nullptr) *numberOfFreeClusters = static_cast<DWORD>(std::min(available / cluster, most));
    if (totalNumberOfClusters != nullptr) *totalNumberOfClusters = static_cast<DWORD>(std::min(total / cluster, most));
    return TRUE;
}

extern "C" UINT WINAPI GetDriveTypeW(LPCWSTR root) {
    std::wstring text = root != nullptr ? std::wstring(root) : currentDirectory().substr(0, 3);
    // "C:" is accepted as "C:\", but a longer path such as "C:\a" is no root and gives
    // DRIVE_NO_ROOT_DIR.
    if (text.size() == 2) text.push_back(L'\\');
    if (text.size() != 3 || !isDriveLetter(text[0]) || text[1] != L':' || !isSeparator(text[2])) {
        return DRIVE_NO_ROOT_DIR;
    }
    const wchar_t letter = upperAscii(text[0]);

    // The setting is asked first, so it overrides the answers for C: and Z: and can give a type to
    // a letter that has no directory here.
    if (const std::optional<UINT> type = driveTypeSetting(letter)) return *type;
    if (letter == L'Z') return DRIVE_FIXED;
    if (letter == L'C' && !driveCDirectory().empty()) return DRIVE_FIXED;
    return DRIVE_NO_ROOT_DIR;
}
