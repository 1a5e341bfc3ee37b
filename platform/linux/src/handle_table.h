// One table of live objects per API family (kernel objects, WinHTTP handles,
// CNG handles), each with its own close call. A handle value is the address
// of its object, but it is only ever looked up, never dereferenced blindly,
// so a value of another family, a stale or a made-up one is refused instead
// of crashing. Lookups hand out shared references: an object closed on one
// thread lives until every call that found it on another thread has returned.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace qm_platform {

template <typename Base>
class HandleTable {
public:
    void* add(std::shared_ptr<Base> object) {
        void* handle = object.get();
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    std::shared_ptr<Base> find(const void* handle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = objects_.find(handle);
        return found == objects_.end() ? nullptr : found->second;
    }

    // The object of the right type behind a handle, else null.
    template <typename T>
    std::shared_ptr<T> find(const void* handle) const {
        return std::dynamic_pointer_cast<T>(find(handle));
    }

    // Takes the handle out of the table; the object dies with its last user.
    std::shared_ptr<Base> remove(const void* handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = objects_.find(handle);
        if (found == objects_.end()) return nullptr;
        std::shared_ptr<Base> object = std::move(found->second);
        objects_.erase(found);
        return object;
    }

    // As remove, only if the object is of type T.
    template <typename T>
    std::shared_ptr<T> remove(const void* handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = objects_.find(handle);
        if (found == objects_.end()) return nullptr;
        std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(found->second);
        if (object != nullptr) objects_.erase(found);
        return object;
    }

    // Calls visit(object) for every live object, with the table locked:
    // visit must not call back into the table.
    template <typename Visit>
    void forEach(Visit visit) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : objects_) visit(entry.second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<Base>> objects_;
};

}  // namespace qm_platform
