#include "handles.h"

#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace qm_platform {
namespace {

std::mutex registryMutex;
std::unordered_set<KernelObject*>& registry() {
    static auto* objects = new std::unordered_set<KernelObject*>();
    return *objects;
}

}  // namespace

FileObject::~FileObject() {
    if (ownsDescriptor && fd >= 0) close(fd);
}

HANDLE registerObject(KernelObject* object) {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry().insert(object);
    return object;
}

KernelObject* lookupObject(HANDLE handle) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto* object = static_cast<KernelObject*>(handle);
    return registry().count(object) != 0 ? object : nullptr;
}

}  // namespace qm_platform

using namespace qm_platform;

extern "C" BOOL WINAPI CloseHandle(HANDLE handle) {
    KernelObject* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto* candidate = static_cast<KernelObject*>(handle);
        if (registry().erase(candidate) != 0) object = candidate;
    }
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete object;
    return TRUE;
}
