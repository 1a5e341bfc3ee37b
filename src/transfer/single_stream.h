// Fetches the payload, or its missing tail, over one HTTPS request into
// "payload.part", resuming from the file's size when "validator.txt" holds
// the validator of the earlier transfer. Returns only when the file holds
// expectedSize bytes, flushed; throws Failure otherwise.
#pragma once

#include <cstdint>

void downloadSingleStream();

// A transfer that runs longer than this fails with ERROR_TIMEOUT (retryable):
// a stalled trickle must not hold the installer for ever.
inline constexpr uint64_t transferLimitMs = 1800000;
