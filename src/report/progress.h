// The progress line: written to standard output and, replaced atomically
// through "status.tmp", as the whole content of the status file. Unforced
// reports are throttled to one line per 250 ms.
#pragma once

#include <cstdint>
#include <string>

// The phase words of the line.
namespace phase {
inline constexpr const char* connecting = "connecting";
inline constexpr const char* downloading = "downloading";
inline constexpr const char* verifying = "verifying";
inline constexpr const char* complete = "complete";
inline constexpr const char* retrying = "retrying";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* error = "error";
}  // namespace phase

void reportProgress(const char* phase, uint32_t code, bool force);

// The line as it is printed, for the current JobState and the given speed.
std::string formatProgressLine(const char* phase, uint32_t code);
