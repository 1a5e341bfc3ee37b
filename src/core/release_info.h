// The compiled-in description of the one payload this program fetches. The
// values come from the build (QUELLMARK_RELEASE_* in CMake).
#pragma once

#include <cstdint>
#include <string_view>

#include "release_config.h"

struct ReleaseInfo {
    std::wstring_view releaseHost;
    std::wstring_view expectedSha256;
    std::wstring_view releasePath;
    std::wstring_view sourceUrl;
    uint64_t expectedSize;
    std::wstring_view userAgent;
};

#define QM_RELEASE_PATH L"/releases/Quellmark/" QM_PRODUCT_VERSION L"/" QM_RELEASE_SHA256 L".7z"

inline constexpr ReleaseInfo releaseInfo{
    QM_RELEASE_HOST,
    QM_RELEASE_SHA256,
    QM_RELEASE_PATH,
    L"https://" QM_RELEASE_HOST QM_RELEASE_PATH,
    QM_RELEASE_SIZE,
    L"Quellmark-Setup/" QM_PRODUCT_VERSION,
};
