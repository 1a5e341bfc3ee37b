// The paths of the cache's own files, computed once from the checked cache
// directory. The segment files belong to the segmented download.
#pragma once

#include <string>

struct CachePaths {
    std::wstring dir;
    std::wstring status;
    std::wstring statusTemp;
    std::wstring lock;
    std::wstring part;
    std::wstring finalPayload;
    std::wstring legacyPayload;
    std::wstring validator;
};

CachePaths cachePathsIn(const std::wstring& dir);

// The status file's place is trusted only as "status.txt" in the checked
// cache directory (any ASCII case, any spelling of the same path); system
// 161 otherwise.
void requireStatusPath(const std::wstring& statusPath, const CachePaths& paths);
