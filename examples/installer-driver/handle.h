// One move-only owner of a kernel handle. Calls that fail with null
// (events, processes) and those that fail with INVALID_HANDLE_VALUE (files,
// pipes) both leave it empty.
#pragma once

#include <windows.h>

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE value) : value_(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.value_;
            other.value_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return value_; }
    bool valid() const { return value_ != nullptr; }

    // Closing keeps the last error for the caller about to report it.
    void reset() {
        if (value_ == nullptr) return;
        const DWORD error = GetLastError();
        CloseHandle(value_);
        SetLastError(error);
        value_ = nullptr;
    }

private:
    HANDLE value_ = nullptr;
};
