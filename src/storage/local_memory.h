// Owners for memory that Windows hands out: LocalAlloc'd descriptors and SIDs
// (freed with LocalFree) and shell strings (CoTaskMemFree).
#pragma once

#include "win32.h"

template <typename T>
class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() {
        if (memory_ != nullptr) LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    T get() const { return memory_; }
    // For the out parameter of the call that allocates.
    T* put() { return &memory_; }

private:
    T memory_ = nullptr;
};

class ShellString {
public:
    ShellString() = default;
    ~ShellString() {
        if (text_ != nullptr) CoTaskMemFree(text_);
    }
    ShellString(const ShellString&) = delete;
    ShellString& operator=(const ShellString&) = delete;

    PWSTR get() const { return text_; }
    PWSTR* put() { return &text_; }

private:
    PWSTR text_ = nullptr;
};
