// Named events as small files in QM_PLATFORM_EVENT_DIR, so that the
// installer's side (qm-platform event) and the program share them across
// processes. The file holds two bytes: 'm' or 'a' (manual or auto reset),
// fixed when the event is made, and '1' or '0' (signalled or not), which
// SetEvent and ResetEvent overwrite in place. A handle keeps the file open:
// the program's cancellation probe waits with a zero timeout before every
// chunk, and opening the file for each wait cost 1,925 of the 2,078 openat
// calls of a demo download (strace -c -f). The state is one byte, written
// and read whole, so a reader never sees half a change.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "handles.h"
#include "internal.h"
#include "child_processes.h"
#include "settings.h"

namespace qm_platform {
namespace {

constexpr off_t stateOffset = 1;

// Kernel object names are case-sensitive, as CreateEventW documents and Wine
// shows (OpenEventW of "...-00ff" does not find "...-00fF": 2). The file name
// keeps letters, digits, '-' and '_' as they are and escapes every other byte
// (names hold a backslash), so no two names share a file.
bool eventFilePath(LPCWSTR name, std::string& path) {
    const std::string dir = eventDirectory();
    if (dir.empty()) return false;
    path = dir + "/event-";
    for (const char byte : toUtf8(name)) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            path.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            path += escaped;
        }
    }
    return true;
}

bool readState(int fd, bool& manual, bool& signalled) {
    char bytes[2] = {};
    ssize_t count;
    do {
        count = pread(fd, bytes, 2, 0);
    } while (count < 0 && errno == EINTR);
    if (count != 2) return false;
    manual = bytes[0] == 'm';
    signalled = bytes[1] == '1';
    return true;
}

bool writeSignalled(int fd, bool signalled) {
    const char byte = signalled ? '1' : '0';
    ssize_t count;
    do {
        count = pwrite(fd, &byte, 1, stateOffset);
    } while (count < 0 && errno == EINTR);
    return count == 1;
}

// The event file of an existing event, open for the handle; -1 if there is
// none (or it is not yet whole: it appears only once written).
int openEventFile(const std::string& path, bool& manual, bool& signalled) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // may wait, not set
    if (fd < 0) return -1;
    if (!readState(fd, manual, signalled)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes the event file whole under another name and moves it into place
// unless one is there already: two creators never overwrite each other, and
// nobody opens a file without its two bytes. EEXIST when another was first.
int createEventFile(const std::string& path, bool manual, bool signalled) {
    const std::string temp = path + ".tmp-" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const char bytes[2] = {manual ? 'm' : 'a', signalled ? '1' : '0'};
    if (write(fd, bytes, 2) != 2 || renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

// A successful wait on an auto-reset event consumes the signal; of two
// waiters (in any processes), only one gets it.
bool consumeSignal(EventObject& event) {
    if (event.stateFd < 0) return event.signalled.exchange(false);
    while (flock(event.stateFd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    bool manual = false, signalled = false;
    const bool consumed =
        readState(event.stateFd, manual, signalled) && signalled && writeSignalled(event.stateFd, false);
    flock(event.stateFd, LOCK_UN);
    return consumed;
}

HANDLE newEvent(int fd, bool manual, bool signalled, DWORD access) {
    auto event = std::make_unique<EventObject>();
    event->stateFd = fd;
    event->manualReset = manual;
    event->signalled = signalled;
    event->access = access;
    return registerObject(std::move(event));
}

BOOL setSignalled(HANDLE handle, bool signalled) {
    const std::shared_ptr<EventObject> event = acquire<EventObject>(handle);
    if (event == nullptr) return FALSE;
    if ((event->access & EVENT_MODIFY_STATE) == 0) return failWith(ERROR_ACCESS_DENIED);
    if (event->stateFd < 0) {
        event->signalled = signalled;
        return TRUE;
    }
    if (!writeSignalled(event->stateFd, signalled)) return failWithErrno();
    return TRUE;
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_SUCCESS);
        return newEvent(-1, manualReset != FALSE, initialState != FALSE, EVENT_ALL_ACCESS);
    }
    std::string path;
    if (!eventFilePath(name, path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    for (;;) {
        bool manual = true, signalled = false;
        int fd = openEventFile(path, manual, signalled);
        if (fd >= 0) {
            HANDLE handle = newEvent(fd, manual, signalled, EVENT_ALL_ACCESS);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
        fd = createEventFile(path, manualReset != FALSE, initialState != FALSE);
        if (fd >= 0) {
            SetLastError(ERROR_SUCCESS);
            return newEvent(fd, manualReset != FALSE, initialState != FALSE, EVENT_ALL_ACCESS);
        }
        if (errno != EEXIST) {
            setLastErrorFromErrno();
            return nullptr;
        }
        // Another creator was first: open its event.
    }
}

extern "C" HANDLE WINAPI OpenEventW(DWORD access, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path;
    bool manual = true, signalled = false;
    const int fd = eventFilePath(name, path) ? openEventFile(path, manual, signalled) : -1;
    if (fd < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return newEvent(fd, manual, signalled, access);
}

extern "C" BOOL WINAPI SetEvent(HANDLE handle) {
    return setSignalled(handle, true);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE handle) {
    return setSignalled(handle, false);
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const std::shared_ptr<KernelObject> object = acquireObject(handle);
    if (const auto child = std::dynamic_pointer_cast<ChildObject>(object)) return child->child->wait(milliseconds);
    const std::shared_ptr<EventObject> event = std::dynamic_pointer_cast<EventObject>(object);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if ((event->access & SYNCHRONIZE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return WAIT_FAILED;
    }
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        bool manual = event->manualReset, signalled = event->signalled.load();
        if (event->stateFd >= 0 && !readState(event->stateFd, manual, signalled)) {
            SetLastError(ERROR_INVALID_HANDLE);  // the event file was cut short behind the stand-in's back
            return WAIT_FAILED;
        }
        if (signalled && (manual || consumeSignal(*event))) return WAIT_OBJECT_0;
        if (milliseconds != INFINITE && GetTickCount64() >= deadline) return WAIT_TIMEOUT;
        Sleep(5);
    }
}
