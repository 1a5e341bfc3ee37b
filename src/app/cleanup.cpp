#include "app/cleanup.h"

#include "core/cache_files.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "core/win32.h"
#include "storage/cache_directory.h"
#include "storage/file_primitives.h"

int32_t runCleanup() {
    jobState.statusPath = joinPath(jobState.cacheDir, cacheFile::status);
    prepareCacheDirectory();
    const std::wstring& cacheDir = jobState.cacheDir;
    const std::wstring lockPath = joinPath(cacheDir, cacheFile::lock);

    {
        // The download's own lock: nothing is removed under a running download.
        ScopedHandle lock = openCheckedFile(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
        removeSegmentFiles();
        for (const wchar_t* name : {cacheFile::finalPayload, cacheFile::legacyPayload, cacheFile::partialPayload,
                                    cacheFile::validator, cacheFile::status, cacheFile::statusTemp,
                                    cacheFile::cancelFlag}) {
            deleteFileIfPresent(joinPath(cacheDir, name));
        }
    }
    deleteFileIfPresent(lockPath);
    if (!RemoveDirectoryW(cacheDir.c_str())) raiseLastError();
    jobState.cacheReady = false;
    return 0;
}
