// formatProgressLine, read back by a parser of the line's grammar: every
// field comes back as it went in, and a line too long for the buffer is a
// Failure, never a cut line. Input: a phase selector byte (one of the seven
// phase words, or a word of letters taken from the input), then the counts.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "core/win32.h"
#include "fuzz_support.h"
#include "report/progress.h"

namespace {

const char* const phases[] = {phase::connecting, phase::downloading, phase::verifying, phase::complete,
                              phase::retrying,   phase::cancelled,   phase::error};

template <typename Number>
bool parseField(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '+';
}

struct ParsedLine {
    std::string phase;
    uint64_t done = 0, total = 0, speed = 0;
    int32_t attempt = 0;
    uint32_t code = 0;
};

// "ZTR_PROGRESS|phase|done|total|bytes-per-second|attempt|code\n".
bool parseProgressLine(std::string_view line, ParsedLine& parsed) {
    if (!line.ends_with('\n')) return false;
    line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t bar = line.find('|');
        fields.push_back(line.substr(0, bar));
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    if (fields.size() != 7 || fields[0] != "ZTR_PROGRESS" || fields[1].empty()) return false;
    parsed.phase = fields[1];
    return parseField(fields[2], parsed.done) && parseField(fields[3], parsed.total) &&
           parseField(fields[4], parsed.speed) && parseField(fields[5], parsed.attempt) &&
           parseField(fields[6], parsed.code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t selector = input.ConsumeIntegral<uint8_t>();
    ProgressState state;
    state.bytesDone = input.ConsumeIntegral<uint64_t>();
    state.expectedSize = input.ConsumeIntegral<uint64_t>();
    state.speed = input.ConsumeIntegral<uint64_t>();
    state.attempt = input.ConsumeIntegral<int32_t>();
    const uint32_t code = input.ConsumeIntegral<uint32_t>();
    std::string word;
    if (selector < std::size(phases)) {
        word = phases[selector];
    } else {
        // A word of lowercase letters, as the phase words are; long ones
        // test the bound of the line's buffer.
        for (char c : input.ConsumeRemainingBytesAsString()) {
            word.push_back(static_cast<char>('a' + static_cast<uint8_t>(c) % 26));
        }
        if (word.empty()) word = "x";
    }

    // The line's length by the grammar: the tag, six bars, the fields, LF.
    const size_t modelLength = 12 + 6 + word.size() + std::to_string(state.bytesDone).size() +
                               std::to_string(state.expectedSize).size() + std::to_string(state.speed).size() +
                               std::to_string(state.attempt).size() + std::to_string(code).size() + 1;
    std::string line;
    try {
        line = formatProgressLine(word.c_str(), state, code);
    } catch (const Failure& failure) {
        FUZZ_CHECK(failure.kind == FailureKind::system && failure.code == ERROR_INSUFFICIENT_BUFFER,
                   "unexpected failure " + std::to_string(failure.code));
        // Only a line that cannot fit in the 512-byte buffer with its NUL fails.
        FUZZ_CHECK(modelLength >= 512, "a line of " + std::to_string(modelLength) + " characters failed");
        return 0;
    }
    FUZZ_CHECK(line.size() == modelLength && modelLength < 512, "a line of " + std::to_string(line.size()));
    ParsedLine parsed;
    FUZZ_CHECK(parseProgressLine(line, parsed), "unreadable line " + printable(line));
    FUZZ_CHECK(parsed.phase == word, "phase of " + printable(line));
    FUZZ_CHECK(parsed.done == state.bytesDone && parsed.total == state.expectedSize && parsed.speed == state.speed,
               "counts of " + printable(line));
    FUZZ_CHECK(parsed.attempt == state.attempt && parsed.code == code, "attempt or code of " + printable(line));
    return 0;
}
