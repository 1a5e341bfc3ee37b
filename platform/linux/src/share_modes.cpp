// Share modes as byte-range locks on marker bytes far beyond any data: each
// marker says one thing a handle does or refuses, and a new opener looks for
// the markers of other handles that conflict with it. What the program
// relies on, and the tests that show each piece:
//   - share mode 0 makes a second open fail with 32: the download's lock
//     (cli test_cleanup_lock, StandInFiles.ShareModeZeroHoldsAgainstAnother
//     Process, FileNames.AnOpenHandleRefusesWhatItsShareModeDoesNotShare);
//     the reads and writes markers and the two that deny them.
//   - a handle without FILE_SHARE_DELETE blocks deleting, renaming and
//     replacing the file (32, replacing it 5: the status file and its
//     temporary under an installer's reader or a scanner;
//     FileNames.AnOpenHandleRefuses..., StandInFiles.DirectoryHandlesTake
//     PartInSharing for a directory); the marker that denies deletion.
// Windows' DELETE access, which refuses an opener that does not share
// deletion, is left out: the program never asks for it.
#include "share_modes.h"

#include <fcntl.h>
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
#include <utility>

#include "internal.h"

namespace qm_platform {
namespace {

enum ShareMarker : off_t {
    markerReads = 0,
    markerWrites,
    markerDeniesRead,
    markerDeniesWrite,
    markerDeniesDelete,
};
constexpr off_t markerBase = 0x7FFF0000;  // far beyond any real byte range in use
// Linux grants a read lock only to a readable descriptor and a write lock
// only to a writable one, and a file the program may only read or only
// write must share all the same (NarrowDescriptors.ReadOnlyHandlesShareAs
// OthersDo, ...WriteOnlyHandlesShareAsOthersDo). So each marker is a run of
// bytes: readable descriptors share a read lock on its first byte, and a
// descriptor that can only write holds a write lock on a byte of its own.
constexpr off_t markerSpan = 64;  // up to 63 write-only handles at once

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

// Whether the kernel's list of locks shows a handle holding the marker on
// the entry: the judgement for a file this process may neither read nor
// write, so it has no descriptor to ask through (NarrowDescriptors.AHandle
// OnAFileTheDeleterCannotOpenStillRefusesDeletion). A list that cannot be
// read counts as held.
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

}  // namespace

bool wantsRead(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE)) != 0;
}

bool wantsWrite(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

DWORD takeShareLocks(int fd, DWORD access, DWORD share, bool readable) {
    const bool read = wantsRead(access), write = wantsWrite(access);
    if (!(read || write)) return ERROR_SUCCESS;
    // One opener at a time checks and takes, or two could each find the
    // other's markers absent; flock works whatever the descriptor may do,
    // and is independent of the byte locks.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errorFromErrno(errno);
    }
    const bool conflict = (read && markerHeldByOthers(fd, markerDeniesRead)) ||
                          (write && markerHeldByOthers(fd, markerDeniesWrite)) ||
                          (!(share & FILE_SHARE_READ) && markerHeldByOthers(fd, markerReads)) ||
                          (!(share & FILE_SHARE_WRITE) && markerHeldByOthers(fd, markerWrites));
    DWORD error = conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
    const std::pair<bool, ShareMarker> wanted[] = {
        {read, markerReads},
        {write, markerWrites},
        {!(share & FILE_SHARE_READ), markerDeniesRead},
        {!(share & FILE_SHARE_WRITE), markerDeniesWrite},
        {!(share & FILE_SHARE_DELETE), markerDeniesDelete},
    };
    for (const auto& [needed, marker] : wanted) {
        if (error == ERROR_SUCCESS && needed) error = takeMarker(fd, marker, readable);
    }
    flock(fd, LOCK_UN);
    return error;
}

bool deletionRefused(const std::string& linuxPath) {
    constexpr int probe = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = open(linuxPath.c_str(), O_RDONLY | probe);
    if (fd < 0 && errno == EACCES) fd = open(linuxPath.c_str(), O_WRONLY | probe);
    if (fd < 0) return errno == EACCES && markerListedForEntry(linuxPath, markerDeniesDelete);
    const bool refused = markerHeldByOthers(fd, markerDeniesDelete);
    close(fd);
    return refused;
}

}  // namespace qm_platform
