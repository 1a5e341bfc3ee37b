/*
 * Maps segment indexes to paths in the cache directory and deletes the whole set.
 */
#include "segmented/segment_files.h"

#include "core/cache_files.h"
#include "storage/file_primitives.h"

// segmentPath indexes the name array unchecked, so every index below segmentCount needs a name.
static_assert(std::size(cacheFile::segments) == segmentCount);

std::wstring segmentPath(const std::wstring& cacheDir, unsigned index) {
    return joinPath(cacheDir, cacheFile::segments[index]);
}

std::wstring segmentsValidatorPath(const std::wstring& cacheDir) {
    return joinPath(cacheDir, cacheFile::segmentValidator);
}

void removeSegmentFiles(const std::wstring& cacheDir) {
    for (unsigned index = 0; index < segmentCount; ++index) deleteFileIfPresent(segmentPath(cacheDir, index));
    deleteFileIfPresent(segmentsValidatorPath(cacheDir));
}
