// The download mode: prepares the cache, takes the run lock, finishes a
// payload already on disk or runs up to three attempts, and names the file
// "payload.7z" only once its digest matches. Returns once it does; throws
// Failure otherwise.
#pragma once

#include <cstdint>

#include "core/job_config.h"
#include "core/win32.h"

void runDownloadJob(const JobConfig& config);

// Payloads smaller than this always take the single stream.
inline constexpr uint64_t segmentedThreshold = 8388608;
// A retryable failure in the last attempt is final.
inline constexpr int32_t attemptLimit = 3;
// The wait before attempt n+1 is n * 10 slices; a cancellation ends it
// within one slice.
inline constexpr DWORD waitSliceMs = 100;
