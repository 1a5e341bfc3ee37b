// Named events as small files in QM_PLATFORM_EVENT_DIR, so that the
// installer's side (qm-platform event) and the program share them across
// processes. The file holds two bytes: 'm' or 'a' (manual or auto reset) and
// '1' or '0' (signalled or not); it is replaced by rename, never rewritten.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "handles.h"
#include "internal.h"
#include "child_processes.h"
#include "settings.h"

namespace qm_platform {
namespace {

// Kernel object names are case-sensitive, as CreateEventW documents and Wine
// shows (OpenEventW of "...-00ff" does not find "...-00fF": 2). The file name
// keeps letters, digits, '-' and '_' as they are and escapes every other byte
// (names hold a backslash), so no two names share a file.
bool eventFilePath(LPCWSTR name, std::string& path) {
    const std::string dir = eventDirectory();
    if (dir.empty()) return false;
    path = dir + "/event-";
    for (unsigned char c : toUtf8(name)) {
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

bool readState(const std::string& path, bool& manual, bool& signalled) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char bytes[2] = {};
    const ssize_t count = read(fd, bytes, 2);
    close(fd);
    if (count != 2) return false;
    manual = bytes[0] == 'm';
    signalled = bytes[1] == '1';
    return true;
}

bool writeState(const std::string& path, bool manual, bool signalled) {
    const std::string temp = path + ".tmp-" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char bytes[2] = {manual ? 'm' : 'a', signalled ? '1' : '0'};
    const bool written = write(fd, bytes, 2) == 2;
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool setSignalled(EventObject* event, bool signalled) {
    if (event->statePath.empty()) {
        event->signalled = signalled;
        return true;
    }
    bool manual = true, current = false;
    if (!readState(event->statePath, manual, current)) manual = event->manualReset;
    return writeState(event->statePath, manual, signalled);
}

HANDLE newEvent(const std::string& path, bool manual, bool signalled, DWORD access) {
    auto* event = new EventObject();
    event->statePath = path;
    event->manualReset = manual;
    event->signalled = signalled;
    event->access = access;
    return registerObject(event);
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_SUCCESS);
        return newEvent({}, manualReset != FALSE, initialState != FALSE, EVENT_ALL_ACCESS);
    }
    std::string path;
    if (!eventFilePath(name, path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    bool manual = true, signalled = false;
    if (readState(path, manual, signalled)) {
        HANDLE handle = newEvent(path, manual, signalled, EVENT_ALL_ACCESS);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    if (!writeState(path, manualReset != FALSE, initialState != FALSE)) {
        setLastErrorFromErrno();
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return newEvent(path, manualReset != FALSE, initialState != FALSE, EVENT_ALL_ACCESS);
}

extern "C" HANDLE WINAPI OpenEventW(DWORD access, BOOL, LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path;
    bool manual = true, signalled = false;
    if (!eventFilePath(name, path) || !readState(path, manual, signalled)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return newEvent(path, manual, signalled, access);
}

extern "C" BOOL WINAPI SetEvent(HANDLE handle) {
    const std::shared_ptr<EventObject> event = acquire<EventObject>(handle);
    if (event == nullptr) return FALSE;
    if ((event->access & EVENT_MODIFY_STATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return setSignalled(event.get(), true) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE handle) {
    const std::shared_ptr<EventObject> event = acquire<EventObject>(handle);
    if (event == nullptr) return FALSE;
    if ((event->access & EVENT_MODIFY_STATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return setSignalled(event.get(), false) ? TRUE : FALSE;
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
        if (!event->statePath.empty() && !readState(event->statePath, manual, signalled)) {
            SetLastError(ERROR_INVALID_HANDLE);  // the event file vanished
            return WAIT_FAILED;
        }
        if (signalled) {
            // A successful wait on an auto-reset event consumes the signal;
            // of two threads waiting on an unnamed one, only one gets it.
            if (manual) return WAIT_OBJECT_0;
            if (!event->statePath.empty()) {
                setSignalled(event.get(), false);
                return WAIT_OBJECT_0;
            }
            if (event->signalled.exchange(false)) return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE && GetTickCount64() >= deadline) return WAIT_TIMEOUT;
        Sleep(5);
    }
}
