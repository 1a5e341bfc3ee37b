// The thread's last error, and errno translated to the codes the program expects.
#include <errno.h>
#include <sys/stat.h>

#include "internal.h"

namespace {
// Translates errno values to Windows error codes and keeps one such code per thread, so a failure
// on one thread never overwrites what another is about to read. errorFromErrno is the plain table,
// errorForPath refines it for a missing path, and setLastErrorFromErrno also stores the result.
// Reading the code does not reset it.
thread_local DWORD lastError = ERROR_SUCCESS;
}

extern "C" DWORD WINAPI GetLastError(void) {
    return lastError;
}

extern "C" void WINAPI SetLastError(DWORD code) {
    lastError = code;
}

namespace qm_platform {

DWORD errorFromErrno(int error) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_BUSY;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_READ_FAULT;
    // A pipe whose reader has gone: WriteFile says 232 (measured under Wine).
    case EPIPE: return ERROR_NO_DATA;
    case ENOLCK: return ERROR_NOT_ENOUGH_MEMORY;
    // An errno not listed still gives a nonzero code, so a failure cannot pass for ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
    }
}

// The stat below may change errno, so the caller passes the value it saved.
DWORD errorForPath(int error, const std::string& linuxPath) {
    if (error != ENOENT) return errorFromErrno(error);
    // Windows says "file" when only the last component is missing.
    const size_t slash = linuxPath.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives the current directory.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : linuxPath.substr(0, slash);
    struct stat info{};
    // With "/a" present, a missing "/a/b" is file not found; without it, path not found. stat
    // follows links, so a parent that links to a directory counts.
    return stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Call it before any cleanup that could change errno; the returned code outlasts a later close.
DWORD setLastErrorFromErrno() {
    const DWORD code = errorFromErrno(errno);
    SetLastError(code);
    return code;
}

}  // namespace qm_platform
