// The downloader's progress line, ZTR_PROGRESS|phase|done|total|speed|attempt|code,
// read back into its fields. A pure function of the line's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class Phase { connecting, downloading, verifying, complete, retrying, cancelled, error };

struct ProgressLine {
    Phase phase = Phase::connecting;
    uint64_t done = 0;         // bytes of the payload present
    uint64_t total = 0;        // the payload's size
    uint64_t speed = 0;        // bytes per second, averaged over the attempt
    int32_t attempt = 0;       // 0 before the first attempt, then 1 to 3
    uint32_t code = 0;         // the failure's code in retrying, cancelled and error lines
};

// The fields of one line, given without its line feed; nothing for text that
// is not a progress line exactly as the downloader writes it (seven fields,
// a known phase, decimal numbers without signs or leading zeros that fit
// their types).
std::optional<ProgressLine> parseProgressLine(std::string_view line);

// The word of a phase as the line spells it.
const char* phaseWord(Phase phase);
