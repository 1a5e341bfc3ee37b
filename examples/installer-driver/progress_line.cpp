/*
 * Turns a line into a ProgressLine by splitting it at the bars, then checking the tag, the phase
 * word and five numbers; one bad field makes the whole result nullopt. The same table of words
 * serves phaseOf for reading and phaseWord for spelling. The number readers take a single spelling
 * for each value, so "007" and "+7" are refused.
 */
#include "progress_line.h"

#include <array>
#include <limits>

namespace {

// phaseWord returns data() of these views as C strings, so each must view a whole string literal,
// with its NUL behind it.
constexpr std::array<std::pair<Phase, std::string_view>, 7> phaseWords = {{
    {Phase::connecting, "connecting"},
    {Phase::downloading, "downloading"},
    {Phase::verifying, "verifying"},
    {Phase::complete, "complete"},
    {Phase::retrying, "retrying"},
    {Phase::cancelled, "cancelled"},
    {Phase::error, "error"},
}};

std::optional<Phase> phaseOf(std::string_view word) {
    for (const auto& [phase, spelled] : phaseWords) {
        if (spelled == word) return phase;
    }
    return std::nullopt;
}

// Decimal digits as printf's %llu writes them: no sign, no leading zero
// (but "0" itself), no more than the largest value.
std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t largest) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so value never passes largest or wraps. With largest
        // 2147483647 and value 214748364, a digit 7 passes because the bound is 214748364; a digit
        // 8 lowers it to 214748363 and is refused.
        if (value > (largest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// As %d writes it: a minus sign for a negative value only, never "-0".
std::optional<int32_t> parseSigned(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    // The negative side reaches one further: -2147483648 is taken, 2147483648 is not.
    const uint64_t largest = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()};
    const std::optional<uint64_t> magnitude = parseUnsigned(text, largest);
    if (!magnitude || (negative && *magnitude == 0)) return std::nullopt;
    // Negated in 64 bits, since a magnitude of 2147483648 does not fit in int32_t before the sign
    // is applied.
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude)) : static_cast<int32_t>(*magnitude);
}

}  // namespace

std::optional<ProgressLine> parseProgressLine(std::string_view line) {
    std::array<std::string_view, 7> fields;
    size_t count = 0;
    for (;;) {
        const size_t bar = line.find('|');
        // Reached with seven fields stored only when a seventh bar followed, so an eighth field is
        // refused before it could be written past the array.
        if (count == fields.size()) return std::nullopt;
        fields[count++] = line.substr(0, bar);
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    if (count != fields.size() || fields[0] != "ZTR_PROGRESS") return std::nullopt;
    const std::optional<Phase> phase = phaseOf(fields[1]);
    const uint64_t anyU64 = std::numeric_limits<uint64_t>::max();
    const std::optional<uint64_t> done = parseUnsigned(fields[2], anyU64);
    const std::optional<uint64_t> total = parseUnsigned(fields[3], anyU64);
    const std::optional<uint64_t> speed = parseUnsigned(fields[4], anyU64);
    const std::optional<int32_t> attempt = parseSigned(fields[5]);
    const std::optional<uint64_t> code = parseUnsigned(fields[6], std::numeric_limits<uint32_t>::max());
    if (!phase || !done || !total || !speed || !attempt || !code) return std::nullopt;
    return ProgressLine{*phase, *done, *total, *speed, *attempt, static_cast<uint32_t>(*code)};
}

const char* phaseWord(Phase phase) {
    for (const auto& [known, spelled] : phaseWords) {
        if (known == phase) return spelled.data();
    }
    return "?";
}
