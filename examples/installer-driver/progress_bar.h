// The one-line console view of a download: a bar, percent, MiB done and
// total, speed, time left, attempt, and what is going on (retrying with its
// code, a stall, a cancel on its way). A pure function of what the installer
// knows at one moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "progress_line.h"

struct ProgressView {
    std::optional<ProgressLine> last;  // the latest line, none before the first
    uint64_t quietMs = 0;              // since the last line that told something new
    bool cancelling = false;           // the cancel event has been signalled
};

// The downloader reports at least every 250 ms while bytes arrive and
// waits at most 2 s between attempts, each time with a line; 3 s without
// news is a stall (the four segment workers' line repeats the same count,
// so a line that tells nothing new is no news).
inline constexpr uint64_t stallAfterMs = 3000;

// At most 79 characters, so it never wraps on an 80-column console.
std::string renderProgress(const ProgressView& view);
