// What the end of a download means to the person running the installer,
// from the downloader's exit code and its final progress line; and the
// installer's own exit code for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "progress_line.h"

struct Outcome {
    std::string message;
    // The downloader's exit code where it kept its contract (0, 2 to 6);
    // 1 for an end the contract has no code for (a crash, a kill, exit 0
    // without "complete").
    int exitCode = 1;
};

// terminatedAfterCancel: the installer ended a downloader that had not
// stopped within the grace after a cancel; the end is still the cancel.
Outcome outcomeOf(uint32_t downloaderExitCode, const std::optional<ProgressLine>& last,
                  bool terminatedAfterCancel = false);
