// HANDLE values are pointers to registered kernel objects, so a stale or
// made-up handle is refused with ERROR_INVALID_HANDLE instead of crashing.
#pragma once

#include "internal.h"

namespace qm_platform {

struct FileObject : KernelObject {
    int fd = -1;
    DWORD access = 0;
    std::string path;  // the Linux path it was opened by
    bool ownsDescriptor = true;
    ~FileObject() override;
};

struct EventObject : KernelObject {
    std::string statePath;  // named: the event file; unnamed: empty
    bool manualReset = true;
    bool signalled = false;  // unnamed events only
    DWORD access = 0;
};

HANDLE registerObject(KernelObject* object);

// The object behind a handle if it is live and of type T; otherwise null
// with ERROR_INVALID_HANDLE set.
KernelObject* lookupObject(HANDLE handle);

template <typename T>
T* lookup(HANDLE handle) {
    T* object = dynamic_cast<T*>(lookupObject(handle));
    if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace qm_platform
