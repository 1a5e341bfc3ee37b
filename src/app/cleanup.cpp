#include "app/cleanup.h"

#include "app/failure.h"
#include "app/job_state.h"
#include "storage/cache_directory.h"
#include "storage/file_primitives.h"
#include "win32.h"

int32_t runCleanup() {
    jobState.statusPath = joinPath(jobState.cacheDir, L"status.txt");
    prepareCacheDirectory();
    const std::wstring& cacheDir = jobState.cacheDir;
    const std::wstring lockPath = joinPath(cacheDir, L"download.lock");

    {
        // The download's own lock: nothing is removed under a running download.
        ScopedHandle lock = openCheckedFile(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
        removeSegmentFiles();
        for (const wchar_t* name : {L"payload.7z", L"payload.bin", L"payload.part", L"validator.txt", L"status.txt",
                                    L"status.tmp", L"cancel.flag"}) {
            deleteFileIfPresent(joinPath(cacheDir, name));
        }
    }
    deleteFileIfPresent(lockPath);
    if (!RemoveDirectoryW(cacheDir.c_str())) raiseLastError();
    jobState.cacheReady = false;
    return 0;
}
