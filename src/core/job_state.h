// The process-wide job record. Written by the main thread only; segment
// workers read cacheDir, sourceUrl, expectedSize and cancelEvent, which do
// not change while they run.
#pragma once

#include <cstdint>
#include <string>

#include "core/owner.h"
#include "core/release_info.h"
#include "core/win32.h"

struct JobState {
    std::wstring cacheDir;
    std::wstring statusPath;
    std::wstring partPath;
    std::wstring finalPath;
    std::wstring legacyPath;
    std::wstring validatorPath;
    std::wstring cancelEventName;
    // The installer's event and the run lock stay open until the process
    // ends; the owners only matter when a test resets the record.
    EventHandle cancelEvent;
    ScopedHandle lockFile;
    uint64_t expectedSize = releaseInfo.expectedSize;
    std::wstring expectedSha256{releaseInfo.expectedSha256};
    std::wstring sourceUrl{releaseInfo.sourceUrl};
    bool cacheReady = false;
    bool lockHeld = false;
    uint64_t bytesDone = 0;
    uint64_t speed = 0;
    uint64_t speedBaseBytes = 0;
    uint64_t speedBaseTick = 0;
    uint64_t lastReportTick = 0;
    int32_t attempt = 0;
};

extern JobState jobState;
