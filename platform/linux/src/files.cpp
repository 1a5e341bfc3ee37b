// Files and directories through descriptors. Symbolic links are reparse
// points, nNumberOfLinks is st_nlink, Windows' share modes hold between
// processes through open-file-description locks (the share markers below),
// and FIFOs, sockets and device nodes, which Windows has not, are refused.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "handles.h"
#include "internal.h"

namespace qm_platform {
namespace {

// Share modes as byte-range locks on marker bytes of the file: every handle
// with data access holds locks on the markers that say what it does and what
// it refuses to others; a new opener looks for conflicting markers of other
// handles. The locks are advisory, so they never get in the way of reads and
// writes. Linux grants a read lock only to a readable descriptor and a write
// lock only to a writable one, so each marker is a run of bytes: readable
// descriptors share a read lock on its first byte, and a descriptor that can
// only write holds a write lock on a byte of its own.
enum ShareMarker : off_t {
    markerReads = 0,
    markerWrites,
    markerDeletes,
    markerDeniesRead,
    markerDeniesWrite,
    markerDeniesDelete,
};
constexpr off_t markerBase = 0x7FFF0000;  // far beyond any real byte range in use
constexpr off_t markerSpan = 64;          // up to 63 write-only handles at once

off_t markerStart(ShareMarker marker) {
    return markerBase + marker * markerSpan;
}

// Whether a handle other than this descriptor's holds the marker; an answer
// the kernel will not give counts as held, so sharing never silently lapses.
bool markerHeldByOthers(int fd, ShareMarker marker) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = markerStart(marker);
    lock.l_len = markerSpan;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

bool lockByte(int fd, off_t offset, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A Windows error, or ERROR_SUCCESS once the marker is held.
DWORD takeMarker(int fd, ShareMarker marker, bool readable) {
    if (readable) return lockByte(fd, markerStart(marker), F_RDLCK) ? ERROR_SUCCESS : errorFromErrno(errno);
    for (off_t byte = 1; byte < markerSpan; ++byte) {
        if (lockByte(fd, markerStart(marker) + byte, F_WRLCK)) return ERROR_SUCCESS;
        if (errno != EAGAIN && errno != EACCES) return errorFromErrno(errno);
    }
    return ERROR_SHARING_VIOLATION;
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

// Takes the share markers for a new handle on a readable or writable
// descriptor; ERROR_SHARING_VIOLATION when an existing handle conflicts.
// Handles without data access take part in nothing, as on Windows.
DWORD takeShareMarkers(int fd, DWORD access, DWORD share, bool readable) {
    const bool read = wantsRead(access), write = wantsWrite(access), del = wantsDelete(access);
    if (!(read || write || del)) return ERROR_SUCCESS;
    // One opener at a time checks and takes; flock works whatever the
    // descriptor may do, and is independent of the byte locks.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errorFromErrno(errno);
    }
    const bool conflict = (read && markerHeldByOthers(fd, markerDeniesRead)) ||
                          (write && markerHeldByOthers(fd, markerDeniesWrite)) ||
                          (del && markerHeldByOthers(fd, markerDeniesDelete)) ||
                          (!(share & FILE_SHARE_READ) && markerHeldByOthers(fd, markerReads)) ||
                          (!(share & FILE_SHARE_WRITE) && markerHeldByOthers(fd, markerWrites)) ||
                          (!(share & FILE_SHARE_DELETE) && markerHeldByOthers(fd, markerDeletes));
    DWORD error = conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
    const std::pair<bool, ShareMarker> wanted[] = {
        {read, markerReads},
        {write, markerWrites},
        {del, markerDeletes},
        {!(share & FILE_SHARE_READ), markerDeniesRead},
        {!(share & FILE_SHARE_WRITE), markerDeniesWrite},
        {!(share & FILE_SHARE_DELETE), markerDeniesDelete},
    };
    for (const auto& [needed, marker] : wanted) {
        if (error == ERROR_SUCCESS && needed) error = takeMarker(fd, marker, readable);
    }
    flock(fd, LOCK_UN);
    return error;  // on failure the caller closes the descriptor, dropping what was taken
}

// Whether the kernel's list of locks shows another handle holding the marker
// on the entry: the judgement for an entry this process may neither read nor
// write. A list that cannot be read counts as held.
bool markerListedForEntry(const std::string& linuxPath, ShareMarker marker) {
    struct stat info{};
    if (lstat(linuxPath.c_str(), &info) != 0) return false;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return true;
    // "1: OFDLCK  ADVISORY  READ  -1 fd:01:1048603 2147418112 2147418112"
    char line[256];
    bool held = false;
    while (!held && std::fgets(line, sizeof(line), locks) != nullptr) {
        char kind[16] = {}, last[24] = {};
        unsigned deviceMajor = 0, deviceMinor = 0;
        unsigned long inode = 0;
        long long first = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%lu %lld %23s", kind, &deviceMajor, &deviceMinor, &inode,
                        &first, last) != 6) {
            continue;  // a waiter ("->") or a kind this does not read
        }
        if (std::strcmp(kind, "OFDLCK") != 0 || inode != info.st_ino || deviceMajor != major(info.st_dev) ||
            deviceMinor != minor(info.st_dev)) {
            continue;
        }
        const long long end = std::strcmp(last, "EOF") == 0 ? LLONG_MAX : std::atoll(last);
        held = first < markerStart(marker) + markerSpan && end >= markerStart(marker);
    }
    std::fclose(locks);
    return held;
}

// True when some open handle on a file or directory refuses deletion
// (DeleteFileW, RemoveDirectoryW, renaming it, or replacing it).
bool deletionRefused(const std::string& linuxPath) {
    constexpr int probe = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = open(linuxPath.c_str(), O_RDONLY | probe);
    if (fd < 0 && errno == EACCES) fd = open(linuxPath.c_str(), O_WRONLY | probe);
    if (fd < 0) return errno == EACCES && markerListedForEntry(linuxPath, markerDeniesDelete);
    const bool refused = markerHeldByOthers(fd, markerDeniesDelete);
    close(fd);
    return refused;
}

// Windows has no FIFOs, sockets or device nodes in a file system; such an
// entry cannot be opened as a file (5, as for a directory without backup
// semantics: an entry that is there but is not what was asked for).
bool isFileSystemObject(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode);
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

HANDLE failedOpen(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                     DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
    LinuxPath resolved;
    DWORD error = ERROR_SUCCESS;
    if (!linuxPathOf(name, resolved, error)) return failedOpen(error);
    const std::string& path = resolved.path;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failedOpen(ERROR_INVALID_PARAMETER);

    const bool openLinkItself = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    const bool backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    const bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    const bool dataAccess = wantsRead(access) || wantsWrite(access) || wantsDelete(access) ||
                            (access & (FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | WRITE_DAC | WRITE_OWNER)) != 0;

    struct stat before{};
    const bool existed = lstat(path.c_str(), &before) == 0;
    // "x\file\" names a directory: a file, or a file to be made, there is a
    // bad name (measured under Wine: 123; a missing one opened is still 2).
    if (resolved.trailingSeparator && (existed ? namesNonDirectory(path) : creates)) {
        return failedOpen(ERROR_INVALID_NAME);
    }
    if (existed && disposition == CREATE_NEW) return failedOpen(ERROR_FILE_EXISTS);
    if (existed) {
        // Refused before opening: opening a device node may act on the device.
        struct stat entry = before;
        if (!openLinkItself && S_ISLNK(before.st_mode) && stat(path.c_str(), &entry) != 0) entry = before;
        if (!isFileSystemObject(entry.st_mode)) return failedOpen(ERROR_ACCESS_DENIED);
    }

    int flags = O_CLOEXEC | O_NOCTTY | (openLinkItself ? O_NOFOLLOW : 0);
    if (creates) flags |= O_CREAT;
    if (disposition == CREATE_NEW) flags |= O_EXCL;

    int fd = -1;
    bool readable = true;
    bool pathOnly = false;  // a descriptor that can neither read nor write
    if (!dataAccess && !creates) {
        // Attribute-only handles open anything, a link or a directory too.
        fd = open(path.c_str(), O_PATH | flags);
        pathOnly = true;
    } else {
        // Read and write descriptors whatever the access asked, so that share
        // markers can be taken; ReadFile and WriteFile check the access.
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | flags, 0666);
        if (fd < 0 && errno == EISDIR) {
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | flags, 0666);  // directories open read-only
        } else if (fd < 0 && (errno == EACCES || errno == EROFS) && !(wantsRead(access) && wantsWrite(access))) {
            // Only what was asked for: a handle never claims a right its descriptor lacks.
            readable = !wantsWrite(access);
            fd = open(path.c_str(), (readable ? O_RDONLY : O_WRONLY) | O_NONBLOCK | flags, 0666);
        }
        if (fd < 0 && errno == ELOOP && openLinkItself) {
            // The entry is a symbolic link: the handle is the link itself.
            // Linux cannot open a link for reading or writing, so this handle
            // holds no share markers; no data passes through it either.
            if (disposition == CREATE_NEW) return failedOpen(ERROR_FILE_EXISTS);
            fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            pathOnly = true;
        }
    }
    if (fd < 0) return failedOpen(errorForPath(errno, path));
    if (!pathOnly) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    struct stat info{};
    fstat(fd, &info);
    // Checked again on the descriptor: the entry may have been replaced.
    if (!isFileSystemObject(info.st_mode) || (S_ISDIR(info.st_mode) && !backupSemantics)) {
        close(fd);
        return failedOpen(ERROR_ACCESS_DENIED);
    }
    if (!pathOnly) {
        error = takeShareMarkers(fd, access, share, readable);
        if (error != ERROR_SUCCESS) {
            close(fd);
            return failedOpen(error);
        }
    }
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(info.st_mode)) {
        if (ftruncate(fd, 0) != 0) {
            error = setLastErrorFromErrno();
            close(fd);
            return failedOpen(error);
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
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    struct stat st{};
    if (fstat(file->fd, &st) != 0) return failWithErrno();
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
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    struct stat st{};
    if (fstat(file->fd, &st) != 0) return failWithErrno();
    size->QuadPart = st.st_size;
    return TRUE;
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                                        DWORD method) {
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method > FILE_END) return failWith(ERROR_INVALID_PARAMETER);
    const off_t position = lseek(file->fd, distance.QuadPart, whence);
    if (position < 0) return failWith(errno == EINVAL ? ERROR_NEGATIVE_SEEK : errorFromErrno(errno));
    if (newPosition != nullptr) newPosition->QuadPart = position;
    return TRUE;
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE handle) {
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) return failWith(ERROR_ACCESS_DENIED);
    const off_t position = lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(file->fd, position) != 0) return failWithErrno();
    return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
    if (read != nullptr) *read = 0;
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsRead(file->access)) return failWith(ERROR_ACCESS_DENIED);
    ssize_t count;
    do {
        count = ::read(file->fd, buffer, toRead);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return failWithErrno();
    struct stat info{};
    if (count == 0 && toRead > 0 && fstat(file->fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
        SetLastError(ERROR_BROKEN_PIPE);  // Windows' end of a pipe whose writer has gone
        return FALSE;
    }
    if (read != nullptr) *read = static_cast<DWORD>(count);
    return TRUE;
}

namespace {

// Windows has no SIGPIPE: writing to a pipe whose reader has gone fails with
// 232 and the process lives on. Every process that links the stand-in
// ignores the signal from its start, before any code of its own runs, so
// WriteFile need not hold the signal back around each write (which cost two
// rt_sigprocmask and one rt_sigpending calls per write: 4,310 of the 21,351
// system calls of a download of the demo release).
[[gnu::constructor]] void ignoreBrokenPipeSignal() {
    signal(SIGPIPE, SIG_IGN);
}

// Windows' cache manager writes dirty pages behind within a second or so;
// Linux here keeps them for up to dirty_expire_centisecs (60000 on our
// machines), so the FlushFileBuffers at the end of a download had all 61 MB
// still to write (measured: a quarter of a second per flush of the payload).
// Starting write-back every few MiB, without waiting for it, gives the flush
// what Windows leaves it.
constexpr uint64_t writeBackStep = 4 << 20;

void startWriteBack(FileObject& file, DWORD written) {
    if (file.unwritten.fetch_add(written) + written < writeBackStep) return;
    file.unwritten.store(0);
    // Whole file, not waited on; a pipe or device refuses it, which is fine.
    sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

extern "C" BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
    if (written != nullptr) *written = 0;
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) return failWith(ERROR_ACCESS_DENIED);
    // WriteFile on a file writes everything or fails; write(2) may be short.
    // A pipe whose reader has gone gives EPIPE, which is 232, and no signal
    // (ignoreBrokenPipeSignal).
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    int error = 0;
    while (done < toWrite) {
        const ssize_t count = ::write(file->fd, bytes + done, toWrite - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<DWORD>(count);
    }
    if (written != nullptr) *written = done;
    if (error != 0) return failWith(errorFromErrno(error));
    startWriteBack(*file, done);
    return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE handle) {
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) return failWith(ERROR_ACCESS_DENIED);
    if (fsync(file->fd) != 0 && errno != EINVAL) return failWithErrno();
    return TRUE;
}

extern "C" BOOL WINAPI CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD) {
    int ends[2];
    if (readPipe == nullptr || writePipe == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    if (pipe2(ends, O_CLOEXEC) != 0) return failWithErrno();
    auto* reader = new FileObject();
    reader->fd = ends[0];
    reader->access = GENERIC_READ;
    auto* writer = new FileObject();
    writer->fd = ends[1];
    writer->access = GENERIC_WRITE;
    *readPipe = registerObject(reader);
    *writePipe = registerObject(writer);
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
    if (slot < 0) return failedOpen(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(standardHandlesMutex);
    createStandardHandles();
    return standardHandles[slot];
}

extern "C" BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle) {
    const int slot = standardSlot(which);
    if (slot < 0) return failWith(ERROR_INVALID_HANDLE);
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
    if (lstat(path.c_str(), &info) != 0) return failWith(errorForPath(errno, path));
    if (S_ISDIR(info.st_mode)) return failWith(ERROR_ACCESS_DENIED);
    if (S_ISLNK(info.st_mode)) {
        struct stat target{};
        if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);  // a directory link goes with RemoveDirectoryW
            return FALSE;
        }
    } else if (S_ISREG(info.st_mode) && deletionRefused(path)) {
        return failWith(ERROR_SHARING_VIOLATION);
    }
    if (unlink(path.c_str()) != 0) return failWith(errorForPath(errno, path));
    return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
    // A trailing backslash is no fault here: "x\file\" exists (183, measured under Wine).
    LinuxPath resolved;
    DWORD error = ERROR_SUCCESS;
    if (!linuxPathOf(name, resolved, error)) return failWith(error);
    const std::string& path = resolved.path;
    if (mkdir(path.c_str(), 0777) != 0) return failWith(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorFromErrno(errno));
    if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
        if (!storeSecurityDescriptor(path, security->lpSecurityDescriptor, error)) {
            rmdir(path.c_str());
            return failWith(error);
        }
    }
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR name) {
    std::string path;
    if (!resolve(name, path)) return FALSE;
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) return failWith(errorForPath(errno, path));
    if (S_ISLNK(info.st_mode)) {
        // RemoveDirectoryW on a directory link removes the link, not the target.
        struct stat target{};
        if (stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return failWith(ERROR_DIRECTORY);
        if (unlink(path.c_str()) != 0) return failWithErrno();
        return TRUE;
    }
    if (!S_ISDIR(info.st_mode)) return failWith(ERROR_DIRECTORY);
    if (deletionRefused(path)) return failWith(ERROR_SHARING_VIOLATION);
    if (rmdir(path.c_str()) != 0) return failWith(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : errorFromErrno(errno));
    return TRUE;
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
    std::string from, to;
    LinuxPath target;
    DWORD error = ERROR_SUCCESS;
    if (!resolve(existing, from)) return FALSE;
    if (!linuxPathOf(replacement, target, error)) return failWith(error);
    to = target.path;
    struct stat source{};
    if (lstat(from.c_str(), &source) != 0) return failWith(errorForPath(errno, from));
    if (target.trailingSeparator && !S_ISDIR(source.st_mode)) {
        // A file moved to "x\", whatever is there, is 267 (measured under Wine).
        return failWith(ERROR_DIRECTORY);
    }
    if ((S_ISREG(source.st_mode) || S_ISDIR(source.st_mode)) && deletionRefused(from)) {
        return failWith(ERROR_SHARING_VIOLATION);
    }
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        struct stat target{};
        if (lstat(to.c_str(), &target) == 0) {
            // Windows refuses to replace a directory, or a file that an open
            // handle keeps from being deleted.
            if (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && deletionRefused(to))) {
                return failWith(ERROR_ACCESS_DENIED);
            }
        }
        if (rename(from.c_str(), to.c_str()) != 0) {
            return failWith(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : errorForPath(errno, to));
        }
    } else if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return failWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : errorForPath(errno, to));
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
    if (::link(target.c_str(), link.c_str()) != 0) return failWith(errorForPath(errno, link));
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
        SetLastError(errorForPath(errno, link));  // BOOLEAN, not BOOL: failWith does not fit
        return FALSE;
    }
    return TRUE;
}
