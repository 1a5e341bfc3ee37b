// Strict text rules of the HTTP exchange: decimal numbers, Content-Range,
// validators, and the narrow/wide crossings. Pure functions of their input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Plain unsigned decimal: digits only, no sign, space or separator, leading
// zeros allowed, at most 2^64 - 1. On false, value holds the digits so far.
bool parseDecimal(std::wstring_view text, uint64_t& value);
std::wstring formatDecimal(uint64_t value);

// "bytes FIRST-LAST/TOTAL" with FIRST the expected first byte, FIRST <= LAST <
// total and TOTAL the payload's size. last receives LAST once parsed.
bool parseContentRange(std::wstring_view text, uint64_t expectedFirst, uint64_t total, uint64_t& last);

// The same characters as bytes when all lie in 0x20..0x7E, else empty.
std::string toPrintableAscii(std::wstring_view text);
// Each byte becomes one wide character of the same value.
std::wstring widenAscii(std::string_view text);

inline constexpr size_t validatorLimit = 1024;
// A validator over 1,024 bytes or holding a byte outside printable ASCII
// (0x20..0x7E, all that toPrintableAscii lets through from a server) counts
// as none (empty): it could not have come from a well-behaved server, and it
// would break the If-Range line it is sent in: CR or LF would end the line,
// a NUL cut the block, and any other such byte makes WinHTTP refuse the
// request (the stand-in says 12153) on every attempt of every run.
std::string sanitizeValidator(std::string validator);
