// The one process-wide record of a download run. The entry point writes the
// final line after the job's own frames have unwound, so the reporter it
// writes through and the lock, which together allow writing at all, live
// here.
#pragma once

#include <optional>

#include "core/owner.h"
#include "report/progress.h"

struct JobState {
    // Held until the process ends: only one download or cleanup works on a
    // cache at a time.
    ScopedHandle lockFile;
    // Set once the cache directory and the status path are checked.
    std::optional<ProgressReporter> progress;
};

extern JobState jobState;
