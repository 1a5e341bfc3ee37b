/*
 * Empties a download's cache directory under the download's lock, then removes the lock file and
 * the directory itself.
 */
#include "app/cleanup.h"

#include "core/cache_files.h"
#include "core/failure.h"
#include "core/release_info.h"
#include "core/win32.h"
#include "segmented/segment_files.h"
#include "storage/cache_directory.h"
#include "storage/file_primitives.h"

void runCleanup(const std::wstring& cacheDir) {
    const CachePaths paths = prepareCacheDirectory(cacheDir, std::wstring(releaseInfo.expectedSha256));
    {
        // The download's own lock: nothing is removed under a running download.
        ScopedHandle lock = openCheckedFile(paths.lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
        removeSegmentFiles(paths.dir);
        for (const std::wstring* path : {&paths.finalPayload, &paths.legacyPayload, &paths.part, &paths.validator,
                                         &paths.status, &paths.statusTemp}) {
            deleteFileIfPresent(*path);
        }
        deleteFileIfPresent(joinPath(paths.dir, cacheFile::cancelFlag));
    }
    // Share mode 0 bars deleting the lock file while it is open, so this waits until the block has
    // closed the handle.
    deleteFileIfPresent(paths.lock);
    // Only an empty directory can be removed, so an unexpected file makes the cleanup fail.
    if (!RemoveDirectoryW(paths.dir.c_str())) raiseLastError();
}
