// Files and directories through descriptors. Symbolic links are reparse
// points, nNumberOfLinks is st_nlink, Windows' share modes hold between
// processes (share_modes.cpp), and FIFOs, sockets and device nodes, which
// Windows has not, are refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "call_counts.h"
#include "descriptor.h"
#include "handles.h"
#include "internal.h"
#include "power_cut.h"
#include "resource_faults.h"
#include "share_modes.h"

namespace qm_platform {
namespace {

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

// One CreateFileW call: what was asked, then what opening it found.
struct FileOpen {
    std::string path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    bool trailingSeparator = false;
    bool openLinkItself = false;
    bool backupSemantics = false;
    bool creates = false;
    bool dataAccess = false;
    bool existed = false;
    bool readable = true;
    bool pathOnly = false;  // a descriptor that can neither read nor write
    Descriptor fd;
};

FileOpen describeOpen(LinuxPath resolved, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes) {
    FileOpen open;
    open.path = std::move(resolved.path);
    open.trailingSeparator = resolved.trailingSeparator;
    open.access = access;
    open.share = share;
    open.disposition = disposition;
    open.openLinkItself = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    open.backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    open.creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    open.dataAccess = wantsRead(access) || wantsWrite(access) ||
                      (access & (DELETE | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | WRITE_DAC | WRITE_OWNER)) != 0;
    return open;
}

// What the entry at the path rules out before anything is opened.
DWORD checkEntry(FileOpen& open) {
    struct stat before{};
    open.existed = lstat(open.path.c_str(), &before) == 0;
    // "x\file\" names a directory: a file, or a file to be made, there is a
    // bad name (measured under Wine: 123; a missing one opened is still 2).
    if (open.trailingSeparator && (open.existed ? namesNonDirectory(open.path) : open.creates)) {
        return ERROR_INVALID_NAME;
    }
    if (!open.existed) return ERROR_SUCCESS;
    if (open.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    // Refused before opening: opening a device node may act on the device.
    struct stat entry = before;
    if (!open.openLinkItself && S_ISLNK(before.st_mode) && stat(open.path.c_str(), &entry) != 0) entry = before;
    return isFileSystemObject(entry.st_mode) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD openDescriptor(FileOpen& open) {
    // Where open(2) would fail with EMFILE: after the checks of the name.
    if (handlesRunOut()) return ERROR_TOO_MANY_OPEN_FILES;
    int flags = O_CLOEXEC | O_NOCTTY | (open.openLinkItself ? O_NOFOLLOW : 0);
    if (open.creates) flags |= O_CREAT;
    if (open.disposition == CREATE_NEW) flags |= O_EXCL;
    const char* path = open.path.c_str();
    if (!open.dataAccess && !open.creates) {
        // Attribute-only handles open anything, a link or a directory too.
        open.fd.reset(::open(path, O_PATH | flags));
        open.pathOnly = true;
    } else {
        // Read and write descriptors whatever the access asked, so that share
        // markers can be taken; ReadFile and WriteFile check the access.
        open.fd.reset(::open(path, O_RDWR | O_NONBLOCK | flags, 0666));
        if (!open.fd.valid() && errno == EISDIR) {
            open.fd.reset(::open(path, O_RDONLY | O_NONBLOCK | flags, 0666));  // directories open read-only
        } else if (!open.fd.valid() && (errno == EACCES || errno == EROFS) &&
                   !(wantsRead(open.access) && wantsWrite(open.access))) {
            // Only what was asked for: a handle never claims a right its descriptor lacks.
            open.readable = !wantsWrite(open.access);
            open.fd.reset(::open(path, (open.readable ? O_RDONLY : O_WRONLY) | O_NONBLOCK | flags, 0666));
        }
        if (!open.fd.valid() && errno == ELOOP && open.openLinkItself) {
            // The entry is a symbolic link: the handle is the link itself.
            // Linux cannot open a link for reading or writing, so this handle
            // holds no share markers; no data passes through it either.
            if (open.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
            open.fd.reset(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            open.pathOnly = true;
        }
    }
    if (!open.fd.valid()) return errorForPath(errno, open.path);
    if (!open.pathOnly) fcntl(open.fd.get(), F_SETFL, fcntl(open.fd.get(), F_GETFL) & ~O_NONBLOCK);
    return ERROR_SUCCESS;
}

// What the opened descriptor rules out, then the share markers and the
// truncation the disposition asks for.
DWORD checkOpened(FileOpen& open) {
    struct stat info{};
    fstat(open.fd.get(), &info);
    // Checked again on the descriptor: the entry may have been replaced.
    if (!isFileSystemObject(info.st_mode) || (S_ISDIR(info.st_mode) && !open.backupSemantics)) {
        return ERROR_ACCESS_DENIED;
    }
    if (!open.pathOnly) {
        const DWORD error = takeShareLocks(open.fd.get(), open.access, open.share, open.readable);
        if (error != ERROR_SUCCESS) return error;
    }
    const bool truncates = open.disposition == CREATE_ALWAYS || open.disposition == TRUNCATE_EXISTING;
    if (truncates && S_ISREG(info.st_mode)) {
        const std::unique_lock<std::mutex> journal = powerCutJournalLock();
        noteTruncation(open.fd.get(), open.path, 0);
        if (ftruncate(open.fd.get(), 0) != 0) return setLastErrorFromErrno();
    }
    return ERROR_SUCCESS;
}

HANDLE registerFile(FileOpen& open) {
    auto file = std::make_unique<FileObject>();
    file->fd = open.fd.release();
    file->access = open.access;
    file->path = open.path;
    noteOpenPath(file.get(), open.path);
    HANDLE handle = registerObject(std::move(file));
    const bool reopened = open.disposition == CREATE_ALWAYS || open.disposition == OPEN_ALWAYS;
    SetLastError(open.existed && reopened ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                     DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
    LinuxPath resolved;
    DWORD error = ERROR_SUCCESS;
    if (!linuxPathOf(name, resolved, error)) return failedOpen(error);
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failedOpen(ERROR_INVALID_PARAMETER);
    FileOpen open = describeOpen(std::move(resolved), access, share, disposition, flagsAndAttributes);
    for (DWORD (*step)(FileOpen&) : {checkEntry, openDescriptor, checkOpened}) {
        error = step(open);
        if (error != ERROR_SUCCESS) return failedOpen(error);
    }
    return registerFile(open);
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
    const std::unique_lock<std::mutex> journal = powerCutJournalLock();
    powerCutPoint("SetEndOfFile", file->path);
    const off_t position = lseek(file->fd, 0, SEEK_CUR);
    if (position >= 0) noteTruncation(file->fd, file->path, static_cast<uint64_t>(position));
    if (position < 0 || ftruncate(file->fd, position) != 0) return failWithErrno();
    return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
    if (read != nullptr) *read = 0;
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsRead(file->access)) return failWith(ERROR_ACCESS_DENIED);
    delayReadOf(file->path);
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
    // A file opened by name is on a disk, which may be full; a standard
    // handle or a pipe is not.
    if (!file->path.empty() && !takeDiskSpace(toWrite)) return failWith(ERROR_DISK_FULL);
    // Held to the end of the write: a cut on another thread restores this
    // file before or after it, never in the middle.
    std::unique_lock<std::mutex> journal;
    if (!file->path.empty()) {
        journal = powerCutJournalLock();
        powerCutPoint("WriteFile", file->path);
        const off_t position = lseek(file->fd, 0, SEEK_CUR);
        if (position >= 0) noteWrite(file->fd, file->path, static_cast<uint64_t>(position), toWrite);
    }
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
    if (!file->path.empty()) countBytesWritten(done);
    if (error != 0) return failWith(errorFromErrno(error));
    startWriteBack(*file, done);
    return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE handle) {
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    if (!wantsWrite(file->access)) return failWith(ERROR_ACCESS_DENIED);
    const std::unique_lock<std::mutex> journal = powerCutJournalLock();
    powerCutPoint("FlushFileBuffers", file->path);
    if (const uint32_t fault = flushFaultFor(file->path)) return failWith(fault);
    if (fsync(file->fd) != 0 && errno != EINVAL) return failWithErrno();
    noteFlushed(file->path);
    return TRUE;
}

// The descriptors are close-on-exec whatever the handles' inheritance:
// CreateProcessW hands a child only the inheritable ones it was asked to.
extern "C" BOOL WINAPI CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES security, DWORD) {
    int ends[2];
    if (readPipe == nullptr || writePipe == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    if (pipe2(ends, O_CLOEXEC) != 0) return failWithErrno();
    auto reader = std::make_unique<FileObject>();
    reader->fd = ends[0];
    reader->access = GENERIC_READ;
    auto writer = std::make_unique<FileObject>();
    writer->fd = ends[1];
    writer->access = GENERIC_WRITE;
    if (security != nullptr && security->bInheritHandle) {
        reader->handleFlags = HANDLE_FLAG_INHERIT;
        writer->handleFlags = HANDLE_FLAG_INHERIT;
    }
    *readPipe = registerObject(std::move(reader));
    *writePipe = registerObject(std::move(writer));
    return TRUE;
}

// What a reader that must not block asks: the bytes the pipe holds, or 109
// once it has ended (nothing left, no write end open), as Windows says for
// an anonymous pipe whose writers have all closed.
extern "C" BOOL WINAPI PeekNamedPipe(HANDLE handle, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                                     LPDWORD totalBytesAvail, LPDWORD bytesLeftThisMessage) {
    const std::shared_ptr<FileObject> file = acquire<FileObject>(handle);
    if (file == nullptr) return FALSE;
    struct stat info{};
    if (fstat(file->fd, &info) != 0) return failWithErrno();
    if (!S_ISFIFO(info.st_mode)) return failWith(ERROR_INVALID_FUNCTION);
    if (buffer != nullptr || bufferSize != 0) return failWith(ERROR_INVALID_PARAMETER);
    int available = 0;
    if (ioctl(file->fd, FIONREAD, &available) != 0) return failWithErrno();
    if (available == 0) {
        pollfd ready{file->fd, POLLIN, 0};
        if (poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0) return failWith(ERROR_BROKEN_PIPE);
    }
    if (bytesRead != nullptr) *bytesRead = 0;
    if (totalBytesAvail != nullptr) *totalBytesAvail = static_cast<DWORD>(available);
    if (bytesLeftThisMessage != nullptr) *bytesLeftThisMessage = 0;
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
    const std::unique_lock<std::mutex> journal = powerCutJournalLock();
    powerCutPoint("DeleteFileW", path);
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
    noteDeleted(path);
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
    countMoveFileCall();
    std::string from, to;
    LinuxPath target;
    DWORD error = ERROR_SUCCESS;
    if (!resolve(existing, from)) return FALSE;
    if (!linuxPathOf(replacement, target, error)) return failWith(error);
    to = target.path;
    const std::unique_lock<std::mutex> journal = powerCutJournalLock();
    powerCutPoint("MoveFileExW", from);
    struct stat source{};
    if (lstat(from.c_str(), &source) != 0) return failWith(errorForPath(errno, from));
    if (target.trailingSeparator && !S_ISDIR(source.st_mode)) {
        // A file moved to "x\", whatever is there, is 267 (measured under Wine).
        return failWith(ERROR_DIRECTORY);
    }
    if ((S_ISREG(source.st_mode) || S_ISDIR(source.st_mode)) && deletionRefused(from)) {
        return failWith(ERROR_SHARING_VIOLATION);
    }
    // Windows refuses to rename a directory with an open handle anywhere
    // below it, whatever the handle shares (Wine 8.0 renames it: StandInFiles.
    // ADirectoryWithAnOpenFileBelowItCannotBeRenamed).
    if (S_ISDIR(source.st_mode) && anyOpenBelow(from)) return failWith(ERROR_ACCESS_DENIED);
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        struct stat target{};
        if (lstat(to.c_str(), &target) == 0) {
            // Windows refuses to replace a directory (5), or a file that is
            // open: STATUS_ACCESS_DENIED, "the target file was open and
            // ReplaceIfExists is nonzero" ([MS-FSCC] 2.4.42, FileRenameInformation),
            // so 5 and not the 32 of a held source; Wine says 5 as well
            // (FileNames.AnOpenHandleRefuses...). Only a handle without delete
            // sharing is seen here: one that shares it does not hold off the
            // replacement, as it would on Windows.
            if (S_ISDIR(target.st_mode)) return failWith(ERROR_ACCESS_DENIED);
            if (S_ISREG(target.st_mode) && deletionRefused(to)) return failWith(ERROR_ACCESS_DENIED);
        }
        if (rename(from.c_str(), to.c_str()) != 0) {
            return failWith(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : errorForPath(errno, to));
        }
    } else if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return failWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : errorForPath(errno, to));
    }
    moveOpenPaths(from, to);
    noteMoved(from, to);
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        noteFlushed(to);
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
