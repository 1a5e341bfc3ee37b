// One move-only owner for every kind of resource the program holds. A traits
// type names the held value, the value that means "nothing held" and the call
// that releases it. Releasing keeps the last error, because a failure that is
// about to be raised reads it after the owner has gone out of scope.
#pragma once

#include "core/win32.h"

template <typename Traits>
class Owner {
public:
    using Value = typename Traits::Value;

    Owner() = default;
    explicit Owner(Value value) : value_(value) {}
    ~Owner() { reset(); }

    Owner(Owner&& other) noexcept : value_(other.release()) {}
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    Value get() const { return value_; }
    bool valid() const { return value_ != Traits::empty(); }

    // Gives up ownership without releasing.
    Value release() {
        Value value = value_;
        value_ = Traits::empty();
        return value;
    }

    void reset(Value value = Traits::empty()) {
        if (value_ != Traits::empty()) {
            const DWORD lastError = GetLastError();
            Traits::close(value_);
            SetLastError(lastError);
        }
        value_ = value;
    }

    // For the out parameter of the call that allocates: releases what was
    // held first, so a reused owner never leaks.
    Value* put() {
        reset();
        return &value_;
    }

private:
    Value value_ = Traits::empty();
};

struct FileHandleTraits {
    using Value = HANDLE;
    static Value empty() { return INVALID_HANDLE_VALUE; }
    static void close(Value value) { CloseHandle(value); }
};

// OpenEventW and CreateEventW report failure as null, not INVALID_HANDLE_VALUE.
struct EventHandleTraits {
    using Value = HANDLE;
    static Value empty() { return nullptr; }
    static void close(Value value) { CloseHandle(value); }
};

struct WinHttpHandleTraits {
    using Value = HINTERNET;
    static Value empty() { return nullptr; }
    static void close(Value value) { WinHttpCloseHandle(value); }
};

struct AlgorithmHandleTraits {
    using Value = BCRYPT_ALG_HANDLE;
    static Value empty() { return nullptr; }
    static void close(Value value) { BCryptCloseAlgorithmProvider(value, 0); }
};

struct HashHandleTraits {
    using Value = BCRYPT_HASH_HANDLE;
    static Value empty() { return nullptr; }
    static void close(Value value) { BCryptDestroyHash(value); }
};

template <typename Pointer>
struct LocalMemoryTraits {
    using Value = Pointer;
    static Value empty() { return nullptr; }
    static void close(Value value) { LocalFree(value); }
};

template <typename Pointer>
struct CoTaskMemoryTraits {
    using Value = Pointer;
    static Value empty() { return nullptr; }
    static void close(Value value) { CoTaskMemFree(value); }
};

using ScopedHandle = Owner<FileHandleTraits>;
using EventHandle = Owner<EventHandleTraits>;
using WinHttpHandle = Owner<WinHttpHandleTraits>;
using AlgorithmHandle = Owner<AlgorithmHandleTraits>;
using HashHandle = Owner<HashHandleTraits>;
template <typename Pointer>
using LocalMemory = Owner<LocalMemoryTraits<Pointer>>;
using ShellString = Owner<CoTaskMemoryTraits<PWSTR>>;
