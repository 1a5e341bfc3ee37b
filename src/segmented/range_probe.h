// Asks the server for byte 0 alone to learn whether the segmented path can be
// used: the server's validator when it serves ranges and names its version
// of the payload; none (nullopt) when it does not, or when WinHTTP cannot
// give the request a connection pool of its own. Throws Failure for every
// other answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

std::optional<std::string> probeRangeSupport(const std::wstring& url, uint64_t payloadSize);
