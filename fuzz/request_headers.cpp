// The validator's way into a request: toPrintableAscii of a server's header,
// or the bytes of a stored record; sanitizeValidator; requestHeaders. No
// CR, LF or anything else that could end, cut or bend a header line reaches
// the block, and the If-Range line carries the validator exactly. Input: a
// first line "FIRST-" or "FIRST-LAST" (the range, in decimal; anything else
// means no range), then the validator bytes.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"

namespace {

// The range text the program would send for the first line, or empty.
std::wstring rangeOf(std::string_view line) {
    uint64_t first = 0, last = 0;
    const char* end = line.data() + line.size();
    const auto [afterFirst, firstError] = std::from_chars(line.data(), end, first);
    if (firstError != std::errc() || afterFirst == end || *afterFirst != '-') return {};
    if (afterFirst + 1 == end) return formatDecimal(first) + L"-";
    const auto [afterLast, lastError] = std::from_chars(afterFirst + 1, end, last);
    if (lastError != std::errc() || afterLast != end) return {};
    return formatDecimal(first) + L"-" + formatDecimal(last);
}

void checkPrintableAscii(const std::wstring& wide) {
    const std::string narrow = toPrintableAscii(wide);
    bool allPrintable = true;
    for (wchar_t c : wide) allPrintable = allPrintable && c >= 0x20 && c <= 0x7E;
    FUZZ_CHECK(narrow.empty() == (!allPrintable || wide.empty()), "toPrintableAscii(" + printable(wide) + ")");
    if (!narrow.empty()) {
        FUZZ_CHECK(widenAscii(narrow) == wide, "widenAscii(toPrintableAscii(" + printable(wide) + "))");
    }
}

void checkWidenAscii(const std::string& bytes) {
    const std::wstring wide = widenAscii(bytes);
    FUZZ_CHECK(wide.size() == bytes.size(), "widenAscii changed the length of " + printable(bytes));
    for (size_t i = 0; i < bytes.size(); ++i) {
        FUZZ_CHECK(static_cast<unsigned>(wide[i]) == static_cast<uint8_t>(bytes[i]),
                   "widenAscii changed a byte of " + printable(bytes));
    }
}

void checkHeaders(const std::wstring& range, const std::string& validator) {
    const std::string sanitized = sanitizeValidator(validator);
    const auto shown = [&] { return printable(validator); };
    FUZZ_CHECK(sanitized.empty() || sanitized == validator, "sanitizeValidator changed " + shown());
    if (validator.size() > validatorLimit || validator.find_first_of("\r\n") != std::string::npos) {
        FUZZ_CHECK(sanitized.empty(), "sanitizeValidator kept " + shown());
    }

    const std::vector<std::wstring> lines = checkedHeaderLines(requestHeaders(range, sanitized));
    const bool ranged = !range.empty();
    const bool conditional = ranged && !sanitized.empty();
    FUZZ_CHECK(lines.size() == 2u + (ranged ? 1 : 0) + (conditional ? 1 : 0), "line count for " + shown());
    FUZZ_CHECK(lines[0] == L"Accept-Encoding: identity" && lines[1] == L"Cache-Control: no-cache",
               "fixed lines for " + shown());
    if (ranged) FUZZ_CHECK(lines[2] == L"Range: bytes=" + range, "range line " + printable(lines[2]));
    if (conditional) {
        FUZZ_CHECK(lines[3] == L"If-Range: " + widenAscii(sanitized), "If-Range line for " + shown());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::wstring range = rangeOf(input.substr(0, newline));
    const std::string validator(newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1));

    // As a server sends it: wide text, through toPrintableAscii.
    const std::wstring header = wideFromFuzzText(validator);
    checkPrintableAscii(header);
    checkHeaders(range, toPrintableAscii(header));
    // As a stored record holds it: any bytes.
    checkWidenAscii(validator);
    checkHeaders(range, validator);
    return 0;
}
