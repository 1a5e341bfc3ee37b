#include "handles.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "handle_table.h"

namespace qm_platform {
namespace {

// Never destroyed: handles may still be closed while the process exits.
HandleTable<KernelObject>& kernelObjects() {
    static auto* table = new HandleTable<KernelObject>();
    return *table;
}

struct OpenPaths {
    std::mutex mutex;
    std::map<const FileObject*, std::string> paths;
};

OpenPaths& openPaths() {
    static auto* paths = new OpenPaths();
    return *paths;
}

// `path` is `directory` or lies below it.
bool atOrBelow(const std::string& path, const std::string& directory) {
    if (path.compare(0, directory.size(), directory) != 0) return false;
    // A matching prefix is not enough: for directory "/a/b", "/a/bc" has 'c' at index 4 and is
    // refused, while "/a/b/c" has '/' there. The root ends in its own slash, so it needs a
    // separate case.
    return path.size() == directory.size() || path[directory.size()] == '/' || directory == "/";
}

}  // namespace

FileObject::~FileObject() {
    if (ownsDescriptor && fd >= 0) close(fd);
    std::lock_guard<std::mutex> lock(openPaths().mutex);
    openPaths().paths.erase(this);
}

void noteOpenPath(const FileObject* file, const std::string& path) {
    std::lock_guard<std::mutex> lock(openPaths().mutex);
    openPaths().paths[file] = path;
}

bool anyOpenBelow(const std::string& directory) {
    std::lock_guard<std::mutex> lock(openPaths().mutex);
    for (const auto& [file, path] : openPaths().paths) {
        // The size test leaves out handles to the directory itself, which atOrBelow would accept.
        if (path.size() > directory.size() && atOrBelow(path, directory)) return true;
    }
    return false;
}

void moveOpenPaths(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(openPaths().mutex);
    for (auto& [file, path] : openPaths().paths) {
        if (atOrBelow(path, from)) path = to + path.substr(from.size());
    }
}

EventObject::~EventObject() {
    if (stateFd >= 0) close(stateFd);
}

HANDLE registerObject(std::unique_ptr<KernelObject> object) {
    return kernelObjects().add(std::shared_ptr<KernelObject>(std::move(object)));
}

std::shared_ptr<KernelObject> acquireObject(HANDLE handle) {
    return kernelObjects().find(handle);
}

std::vector<int> inheritableDescriptors() {
    std::vector<int> descriptors;
    kernelObjects().forEach([&](const std::shared_ptr<KernelObject>& object) {
        const auto* file = dynamic_cast<const FileObject*>(object.get());
        if (file != nullptr && file->fd >= 0 && (file->handleFlags.load() & HANDLE_FLAG_INHERIT) != 0) {
            descriptors.push_back(file->fd);
        }
    });
    return descriptors;
}

}  // namespace qm_platform

using namespace qm_platform;

extern "C" BOOL WINAPI CloseHandle(HANDLE handle) {
    // The removed reference dies at the end of this condition, after the table's lock is released,
    // so no destructor runs under that lock.
    if (kernelObjects().remove(handle) == nullptr) return failWith(ERROR_INVALID_HANDLE);
    return TRUE;
}

extern "C" BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags) {
    const std::shared_ptr<KernelObject> object = acquireObject(handle);
    if (object == nullptr || flags == nullptr) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *flags = object->handleFlags.load();
    return TRUE;
}

extern "C" BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    const std::shared_ptr<KernelObject> object = acquireObject(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((mask & ~HANDLE_FLAG_INHERIT) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD current = object->handleFlags.load();
    // A failed exchange reloads current, so the new value is worked out again from what another
    // thread stored, and bits outside mask survive.
    while (!object->handleFlags.compare_exchange_weak(current, (current & ~mask) | (flags & mask))) {
    }
    return TRUE;
}
