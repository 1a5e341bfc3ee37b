// SHA-256 of a payload file with CNG, as 64 lowercase hex digits. A file
// whose size is not expectedSize gives empty text without being read.
// Probes for cancellation before every read; throws Failure.
#pragma once

#include <cstdint>
#include <string>

std::wstring sha256File(const std::wstring& path, uint64_t expectedSize);

// 128 KiB a read: at most that much is hashed between two cancellation probes.
inline constexpr unsigned long digestReadSize = 131072;
