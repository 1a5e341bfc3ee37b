// The progress line: written to standard output and, replaced atomically
// through "status.tmp", as the whole content of the status file. Unforced
// reports are throttled to one line per 250 ms.
#pragma once

#include <cstdint>
#include <string>

void reportProgress(const char* phase, uint32_t code, bool force);

// The line as it is printed, for the current JobState and the given speed.
std::string formatProgressLine(const char* phase, uint32_t code);
