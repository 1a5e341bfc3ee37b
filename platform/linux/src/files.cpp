// Files and directories through descriptors. Symbolic links are reparse
// points, nNumberOfLinks is st_nlink, and Windows' share modes hold between
// processes through open-file-description locks (see ShareLocks).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "handles.h"
#include "internal.h"

namespace qm_platform {
namespace {

// Share modes as byte-range locks on marker bytes of the file: every handle
// with data access takes a shared lock on the bytes that say what it does
// and what it refuses to others; a new opener looks for conflicting markers.
// The locks are advisory, so they never get in the way of reads and writes.
enum ShareMarker : off_t {
    markerReads = 0,
    markerWrites,
    markerDeletes,
    markerDeniesRead,
    markerDeniesWrite,
    markerDeniesDelete,
    markerGuard,  // held exclusively while a handle checks and takes markers
};
constexpr off_t markerBase = 0x7FFF0000;  // far beyond any real byte range in use

bool markerHeldByOthers(int fd, off_t marker) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = markerBase + marker;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

bool setMarker(int fd, off_t marker, short type, bool wait) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = markerBase + marker;
    lock.l_len = 1;
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

bool wantsRead(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE)) != 0;
}
bool wantsWrite(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
bool wantsDelete(DWORD access) {
    return (access & (DELETE | GENERIC_ALL)) != 0;
}

// Takes the share markers for a new handle; false (sharing violation) when an
// existing handle conflicts. Handles without data access take part in
// nothing, as on Windows.
bool takeShareMarkers(int fd, DWORD access, DWORD share, bool canLock) {
    const bool read = wantsRead(access), write = wantsWrite(access), del = wantsDelete(access);
    if (!(read || write || del) || !canLock) return true;
    const bool guarded = setMarker(fd, markerGuard, F_WRLCK, true);
    const bool conflict = (read && markerHeldByOthers(fd, markerDeniesRead)) ||
                          (write && markerHeldByOthers(fd, markerDeniesWrite)) ||
                          (del && markerHeldByOthers(fd, markerDeniesDelete)) ||
                          (!(share & FILE_SHARE_READ) && markerHeldByOthers(fd, markerReads)) ||
                          (!(share & FILE_SHARE_WRITE) && markerHeldByOthers(fd, markerWrites)) ||
                          (!(share & FILE_SHARE_DELETE) && markerHeldByOthers(fd, markerDeletes));
    if (!conflict) {
        if (read) setMarker(fd, markerReads, F_RDLCK, false);
        if (write) setMarker(fd, markerWrites, F_RDLCK, false);
        if (del) setMarker(fd, markerDeletes, F_RDLCK, false);
        if (!(share & FILE_SHARE_READ)) setMarker(fd, markerDeniesRead, F_RDLCK, false);
        if (!(share & FILE_SHARE_WRITE)) setMarker(fd, markerDeniesWrite, F_RDLCK, false);
        if (!(share & FILE_SHARE_DELETE)) setMarker(fd, markerDeniesDelete, F_RDLCK, false);
    }
    if (guarded) setMarker(fd, markerGuard, F_UNLCK, false);
    return !conflict;
}

// True when some open handle on the file refuses deletion (DeleteFileW,
// renaming the file, or replacing it).
bool deletionRefused(const std::string& linuxPath) {
    const int fd = open(linuxPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool refused = markerHeldByOthers(fd, markerDeniesDelete);
    close(fd);
    return refused;
}

bool resolve(LPCWSTR path, std::string& linuxPath) {
    DWORD error = 0;
    if (!linuxPathOf(path, linuxPath, error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

DWORD attributesOf(const struct stat& info, bool isLink, bool targetIsDirectory) {
    DWORD attributes = 0;
    if (isLink) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        if (targetIsDirectory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(info.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    if (!S_ISDIR(info.st_mode) && !isLink) attributes |= FILE_ATTRIBUTE_ARCHIVE;
    if ((info.st_mode & 0222) == 0 && !isLink) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

void syncParentDirectory(const std::string& linuxPath) {
    const size_t slash = linuxPath.rfind('/');
    const std::string parent = slash == 0 ? "/" : linuxPath.substr(0, slash);
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

HANDLE failWith(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                     DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
    std::string path;
    if (!resolve(name, path)) return INVALID_HANDLE_VALUE;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failWith(ERROR_INVALID_PARAMETER);

    const bool openLinkItself = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    const bool backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    const bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    const bool dataAccess = wantsRead(access) || wantsWrite(access) || wantsDelete(access) ||
                            (access & (FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | WRITE_DAC | WRITE_OWNER)) != 0;

    struct stat before{};
    const bool existed = lstat(path.c_str(), &before) == 0;
    if (existed && disposition == CREATE_NEW) return failWith(ERROR_FILE_EXISTS);

    int flags = O_CLOEXEC | (openLinkItself ? O_NOFOLLOW : 0);
    if (creates) flags |= O_CREAT;
    if (disposition == CREATE_NEW) flags |= O_EXCL;

    int fd = -1;
    bool canLock = true;
    if (!dataAccess && !creates) {
        // Attribute-only handles open anything, a link or a directory too.
        fd = open(path.c_str(), O_PATH | flags);
        canLock = false;
    } else {
        // Read and write descriptors whatever the access asked, so that share
        // markers can be taken; ReadFile and WriteFile check the access.
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | flags, 0666);
        if (fd < 0 && (errno == EACCES || errno == EISDIR || errno == EROFS)) {
            const int narrow = wantsWrite(access) && !wantsRead(access) ? O_WRONLY : O_RDONLY;
            fd = open(path.c_str(), narrow | O_NONBLOCK | flags, 0666);
            canLock = narrow == O_RDONLY;
        }
        if (fd < 0 && errno == ELOOP && openLinkItself) {
            // The entry is a symbolic link: the handle is the link itself.
            if (disposition == CREATE_NEW) return failWith(ERROR_FILE_EXISTS);
            fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            canLock = false;
        }
    }
    if (fd < 0) return failWith(errorForPath(errno, path));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    struct stat info{};
    fstat(fd, &info);
    if (S_ISDIR(info.st_mode) && !backupSemantics) {
        close(fd);
        return failWith(ERROR_ACCESS_DENIED);
    }
    if (!takeShareMarkers(fd, access, share, canLock && S_ISREG(info.st_mode))) {
        close(fd);
        return failWith(ERROR_SHARING_VIOLATION);
    }
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(info.st_mode)) {
        if (ftruncate(fd, 0) != 0) {
            const DWORD error = setLastErrorFromErrno();
            close(fd);
            return failWith(error);
        }
    }

    auto* file = new FileObject();
    file->fd = fd;
    file->access = access;
    file->path = path;
    HANDLE handle = registerObject(file);
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return handle;
}

extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    struct stat st{};
    if (fstat(file->fd, &st) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    bool targetIsDirectory = false;
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        targetIsDirectory = stat(file->path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->dwFileAttributes = attributesOf(st, S_ISLNK(st.st_mode), targetIsDirectory);
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    info->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    info->nFileSizeLow = static_cast<DWORD>(st.st_size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
    return TRUE;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    struct stat st{};
    if (fstat(file->fd, &st) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                                        DWORD method) {
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const off_t position = lseek(file->fd, distance.QuadPart, whence);
    if (position < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : errorFromErrno(errno));
        return FALSE;
    }
    if (newPosition != nullptr) newPosition->QuadPart = position;
    return TRUE;
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE handle) {
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const off_t position = lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(file->fd, position) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
    if (read != nullptr) *read = 0;
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsRead(file->access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    ssize_t count;
    do {
        count = ::read(file->fd, buffer, toRead);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    if (read != nullptr) *read = static_cast<DWORD>(count);
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
    if (written != nullptr) *written = 0;
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // WriteFile on a file writes everything or fails; write(2) may be short.
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
        const ssize_t count = ::write(file->fd, bytes + done, toWrite - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            setLastErrorFromErrno();
            if (written != nullptr) *written = done;
            return FALSE;
        }
        done += static_cast<DWORD>(count);
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE handle) {
    FileObject* file = lookup<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (fsync(file->fd) != 0 && errno != EINVAL) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

namespace {

// The standard handles start as wrappers of descriptors 0 to 2, which they do
// not own; SetStdHandle replaces one, as on Windows.
std::mutex standardHandlesMutex;
HANDLE standardHandles[3] = {nullptr, nullptr, nullptr};

int standardSlot(DWORD which) {
    return which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
}

void createStandardHandles() {
    if (standardHandles[0] != nullptr) return;
    for (int i = 0; i < 3; ++i) {
        auto* file = new FileObject();
        file->fd = i;
        file->access = GENERIC_READ | GENERIC_WRITE;
        file->ownsDescriptor = false;
        standardHandles[i] = registerObject(file);
    }
}

}  // namespace

extern "C" HANDLE WINAPI GetStdHandle(DWORD which) {
    const int slot = standardSlot(which);
    if (slot < 0) return failWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(standardHandlesMutex);
    createStandardHandles();
    return standardHandles[slot];
}

extern "C" BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle) {
    const int slot = standardSlot(which);
    if (slot < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(standardHandlesMutex);
    createStandardHandles();
    standardHandles[slot] = handle;
    return TRUE;
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
    std::string path;
    if (!resolve(name, path)) return INVALID_FILE_ATTRIBUTES;
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) {
        SetLastError(errorForPath(errno, path));
        return INVALID_FILE_ATTRIBUTES;
    }
    bool targetIsDirectory = false;
    if (S_ISLNK(info.st_mode)) {
        struct stat target{};
        targetIsDirectory = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    return attributesOf(info, S_ISLNK(info.st_mode), targetIsDirectory);
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR name) {
    std::string path;
    if (!resolve(name, path)) return FALSE;
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) {
        SetLastError(errorForPath(errno, path));
        return FALSE;
    }
    if (S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (S_ISLNK(info.st_mode)) {
        struct stat target{};
        if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);  // a directory link goes with RemoveDirectoryW
            return FALSE;
        }
    } else if (deletionRefused(path)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) {
        SetLastError(errorForPath(errno, path));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
    std::string path;
    if (!resolve(name, path)) return FALSE;
    if (mkdir(path.c_str(), 0777) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorFromErrno(errno));
        return FALSE;
    }
    if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
        DWORD error = 0;
        if (!storeSecurityDescriptor(path, security->lpSecurityDescriptor, error)) {
            rmdir(path.c_str());
            SetLastError(error);
            return FALSE;
        }
    }
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR name) {
    std::string path;
    if (!resolve(name, path)) return FALSE;
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) {
        SetLastError(errorForPath(errno, path));
        return FALSE;
    }
    if (S_ISLNK(info.st_mode)) {
        // RemoveDirectoryW on a directory link removes the link, not the target.
        struct stat target{};
        if (stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        if (unlink(path.c_str()) != 0) {
            setLastErrorFromErrno();
            return FALSE;
        }
        return TRUE;
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (rmdir(path.c_str()) != 0) {
        SetLastError(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : errorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
    std::string from, to;
    if (!resolve(existing, from) || !resolve(replacement, to)) return FALSE;
    struct stat source{};
    if (lstat(from.c_str(), &source) != 0) {
        SetLastError(errorForPath(errno, from));
        return FALSE;
    }
    if (S_ISREG(source.st_mode) && deletionRefused(from)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        struct stat target{};
        if (lstat(to.c_str(), &target) == 0) {
            // Windows refuses to replace a directory, or a file that an open
            // handle keeps from being deleted.
            if (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && deletionRefused(to))) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
        }
        if (rename(from.c_str(), to.c_str()) != 0) {
            SetLastError(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : errorForPath(errno, to));
            return FALSE;
        }
    } else if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : errorForPath(errno, to));
        return FALSE;
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        const int fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        syncParentDirectory(to);
        if (from.substr(0, from.rfind('/')) != to.substr(0, to.rfind('/'))) syncParentDirectory(from);
    }
    return TRUE;
}

extern "C" BOOL WINAPI CreateHardLinkW(LPCWSTR linkName, LPCWSTR existing, LPSECURITY_ATTRIBUTES) {
    std::string link, target;
    if (!resolve(linkName, link) || !resolve(existing, target)) return FALSE;
    if (::link(target.c_str(), link.c_str()) != 0) {
        SetLastError(errorForPath(errno, link));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR linkName, LPCWSTR target, DWORD) {
    std::string link;
    if (!resolve(linkName, link) || target == nullptr) return FALSE;
    std::wstring_view text = target;
    std::string linuxTarget;
    const bool absolute = text.size() >= 3 && text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
    if (absolute) {
        if (!resolve(target, linuxTarget)) return FALSE;
    } else {
        linuxTarget = toUtf8(text);
        for (char& c : linuxTarget) c = c == '\\' ? '/' : c;
    }
    if (symlink(linuxTarget.c_str(), link.c_str()) != 0) {
        SetLastError(errorForPath(errno, link));
        return FALSE;
    }
    return TRUE;
}
