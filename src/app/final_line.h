// The download mode's last word: once the cache is checked and its lock is
// held, a failure that ends the job is reported as "cancelled" or "error"
// through the job's own reporter before it travels on to the entry point.
#pragma once

#include <functional>

#include "report/progress.h"

// Runs body; if it throws, writes the final line for what it threw and
// rethrows it unchanged. A final line that cannot be written is dropped: the
// exit code still tells the failure, and the installer sees the line before.
void withFinalLine(ProgressReporter& progress, const std::function<void()>& body);
