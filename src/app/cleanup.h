// The cleanup mode: removes every file the download can leave in the cache
// directory (JobState.cacheDir), then the directory. Returns 0 when it is gone.
#pragma once

#include <cstdint>

int32_t runCleanup();
