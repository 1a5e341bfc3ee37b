#include "handles.h"

#include <unistd.h>

#include "handle_table.h"

namespace qm_platform {
namespace {

// Never destroyed: handles may still be closed while the process exits.
HandleTable<KernelObject>& kernelObjects() {
    static auto* table = new HandleTable<KernelObject>();
    return *table;
}

}  // namespace

FileObject::~FileObject() {
    if (ownsDescriptor && fd >= 0) close(fd);
}

EventObject::~EventObject() {
    if (stateFd >= 0) close(stateFd);
}

HANDLE registerObject(KernelObject* object) {
    return kernelObjects().add(std::shared_ptr<KernelObject>(object));
}

std::shared_ptr<KernelObject> acquireObject(HANDLE handle) {
    return kernelObjects().find(handle);
}

}  // namespace qm_platform

using namespace qm_platform;

extern "C" BOOL WINAPI CloseHandle(HANDLE handle) {
    if (kernelObjects().remove(handle) == nullptr) return failWith(ERROR_INVALID_HANDLE);
    return TRUE;
}
