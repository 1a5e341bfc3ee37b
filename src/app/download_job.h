// The download mode: prepares the cache, takes the run lock and fetches the
// payload. Returns 0 once "payload.7z" holds the verified payload.
#pragma once

#include <cstdint>

int32_t runDownloadJob();
