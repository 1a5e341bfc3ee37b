// The cleanup mode: removes every file the download can leave in the cache
// directory, then the directory. Returns 0 when it is gone.
#pragma once

#include <cstdint>
#include <string>

int32_t runCleanup(const std::wstring& cacheDir);
