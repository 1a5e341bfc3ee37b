// What a download run is told, read-only once the command line is parsed:
// the installer's three options and the release this build fetches (tests
// put the size and digest of their own payload in its place).
#pragma once

#include <cstdint>
#include <string>

#include "core/release_info.h"

struct JobConfig {
    std::wstring cacheDir;
    std::wstring statusPath;
    std::wstring cancelEventName;
    std::wstring sourceUrl{releaseInfo.sourceUrl};
    uint64_t expectedSize = releaseInfo.expectedSize;
    std::wstring expectedSha256{releaseInfo.expectedSha256};
};
