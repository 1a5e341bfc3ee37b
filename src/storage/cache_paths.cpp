/*
 * Joins fixed file names to one directory and compares a given status path with the result,
 * working on path text without opening a file.
 */
#include "storage/cache_paths.h"

#include "core/ascii_text.h"
#include "core/cache_files.h"
#include "core/failure.h"
#include "core/win32.h"
#include "storage/file_primitives.h"

CachePaths cachePathsIn(const std::wstring& dir) {
    return CachePaths{
        .dir = dir,
        .status = joinPath(dir, cacheFile::status),
        .statusTemp = joinPath(dir, cacheFile::statusTemp),
        .lock = joinPath(dir, cacheFile::lock),
        .part = joinPath(dir, cacheFile::partialPayload),
        .finalPayload = joinPath(dir, cacheFile::finalPayload),
        .legacyPayload = joinPath(dir, cacheFile::legacyPayload),
        .validator = joinPath(dir, cacheFile::validator),
    };
}

void requireStatusPath(const std::wstring& statusPath, const CachePaths& paths) {
    // Only statusPath is resolved here, so paths must come from a full directory path, as
    // prepareCacheDirectory supplies.
    if (!equalIgnoringAsciiCase(fullPathOf(statusPath), paths.status)) raiseSystemFailure(ERROR_BAD_PATHNAME);
}
