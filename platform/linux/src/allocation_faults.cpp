// The throwing forms of operator new and new[] of the Linux build's programs,
// which fail for the size that QM_PLATFORM_FAIL_ALLOCATION_OF names, as an
// exhausted heap fails them: std::bad_alloc. Every other request goes on to
// the definition this one stands in front of (the sanitizer's or the C++
// library's), which also frees what it gave: delete is not replaced.
// Linked into programs only (qm_platform_main), never into test binaries.
#include <dlfcn.h>

#include <cstddef>
#include <new>

#include "resource_faults.h"
#include "settings.h"

namespace qm_platform {
namespace {

using Allocate = void* (*)(std::size_t);

std::size_t failingSize() {
    static const std::size_t size = failingAllocationSizeSetting();
    return size;
}

// dlsym allocates with malloc only, so resolving cannot come back here.
Allocate nextDefinition(const char* symbol) {
    return reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, symbol));
}

void* allocate(std::size_t size, Allocate next) {
    if (size != 0 && size == failingSize()) throw std::bad_alloc();
    if (next == nullptr) throw std::bad_alloc();
    return next(size);
}

}  // namespace

void readAllocationFaultSetting() {
    failingSize();
}

}  // namespace qm_platform

void* operator new(std::size_t size) {
    static const qm_platform::Allocate next = qm_platform::nextDefinition("_Znwm");
    return qm_platform::allocate(size, next);
}

void* operator new[](std::size_t size) {
    static const qm_platform::Allocate next = qm_platform::nextDefinition("_Znam");
    return qm_platform::allocate(size, next);
}
