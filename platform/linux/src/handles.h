// Kernel objects behind HANDLE values (files, events), closed by CloseHandle.
// WinHTTP and CNG handles live in tables of their own (handle_table.h), so
// CloseHandle refuses them with ERROR_INVALID_HANDLE, as Windows does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal.h"

namespace qm_platform {

struct FileObject : KernelObject {
    int fd = -1;
    DWORD access = 0;
    std::string path;  // the Linux path it was opened by
    bool ownsDescriptor = true;
    // Bytes written since write-back was last started (see WriteFile).
    std::atomic<uint64_t> unwritten{0};
    ~FileObject() override;
};

struct EventObject : KernelObject {
    // Named: the event file, open for the handle's life, so that a wait
    // reads its state with one pread (events.cpp); unnamed: -1.
    int stateFd = -1;
    bool manualReset = true;
    // Unnamed events only. Atomic: one thread sets what another waits on.
    std::atomic<bool> signalled{false};
    DWORD access = 0;
    ~EventObject() override;
};

// Takes ownership of a new object and returns its handle.
HANDLE registerObject(std::unique_ptr<KernelObject> object);

// Where this process's file handles are, by the Linux path each was opened
// by (kept up to date by MoveFileExW): Windows refuses to rename a
// directory with an open handle anywhere below it. Handles of other
// processes are not seen.
void noteOpenPath(const FileObject* file, const std::string& path);
bool anyOpenBelow(const std::string& directory);
// After a rename: what was open at or below `from` is now at or below `to`.
void moveOpenPaths(const std::string& from, const std::string& to);

// A reference to the object behind a handle if it is live and of type T, so
// that a CloseHandle on another thread cannot free it during the call;
// otherwise null with ERROR_INVALID_HANDLE set.
std::shared_ptr<KernelObject> acquireObject(HANDLE handle);

// The descriptors of the file handles marked inheritable.
std::vector<int> inheritableDescriptors();

template <typename T>
std::shared_ptr<T> acquire(HANDLE handle) {
    std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(acquireObject(handle));
    if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace qm_platform
