// Asks the server for byte 0 alone to learn whether the segmented path can be
// used: true, with the server's validator in validator, when it serves ranges
// and names its version of the payload; false when it does not, or when
// WinHTTP cannot give the request a connection pool of its own. Throws
// Failure for every other answer.
#pragma once

#include <string>

bool probeRangeSupport(std::string& validator);
