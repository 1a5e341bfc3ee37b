// The release description that the downloader's build writes beside it
// (quellmark-release.ini), read by the one rule of docs/integration.md ("The
// release description"): either every value, checked, or the first fault.
// Pure; asking the program beside it whether the URL is its own is the
// caller's step (downloader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

struct ReleaseDescription {
    std::string version;
    std::string host;
    std::string url;
    uint64_t size = 0;
    std::string sha256;
    std::string cacheDirInProgramData;
};

// The first fault: its line (counted from 1; 0 for the file as a whole) and
// what is wrong, in the words of tests/driver/release_descriptions.json.
struct DescriptionFault {
    size_t line = 0;
    std::string what;
};

constexpr size_t longestReleaseDescription = 16384;

std::variant<ReleaseDescription, DescriptionFault> readReleaseDescription(std::string_view text);

// "FILE: line N: WHAT", or "FILE: WHAT" for the file as a whole.
std::string describeFault(std::string_view file, const DescriptionFault& fault);

constexpr const wchar_t* releaseDescriptionName = L"quellmark-release.ini";
