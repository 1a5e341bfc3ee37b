// parseDecimal, formatDecimal and parseContentRange against a model of their
// grammar. Input: a first line "FIRST TOTAL" (the byte asked for and the
// payload's size, in decimal; missing or malformed numbers are 0), then the
// header text as UTF-8 (see wideFromFuzzText).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "transfer/http_text.h"

namespace {

// from_chars leaves value alone when there is no digit at the start or the number overflows, so
// both give 0. It stops at the first other character: "12x" gives 12.
uint64_t numberOr0(std::string_view text) {
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The model: one or more ASCII digits whose value fits in 64 bits.
std::optional<uint64_t> modelDecimal(std::wstring_view text) {
    if (text.empty()) return std::nullopt;
    // The wider type lets the sum pass 64 bits before it is compared. 18446744073709551615 is
    // taken; with a last digit of 6 the value is one too large and is refused. Leading zeros add
    // nothing, so their number is not limited.
    unsigned __int128 value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

// The model of a Content-Range the program takes: "bytes A-B/C" with three
// decimals; the digits cannot hold '-' or '/', so the first of each splits.
struct ModelRange {
    // These are the numbers as written, not yet compared with each other; checkContentRange
    // applies the order and the limits.
    uint64_t first, last, total;
};
std::optional<ModelRange> modelContentRange(std::wstring_view text) {
    if (!text.starts_with(L"bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const size_t dash = text.find(L'-');
    // Without a dash, slash becomes npos too, so the next test covers both. In "0-9/10" the dash
    // is at 1 and the slash at 3, which gives "0", "9" and "10". A slash ahead of the dash stays
    // in the first part, where modelDecimal refuses it.
    const size_t slash = dash == std::wstring_view::npos ? dash : text.find(L'/', dash);
    if (slash == std::wstring_view::npos) return std::nullopt;
    const auto first = modelDecimal(text.substr(0, dash));
    const auto last = modelDecimal(text.substr(dash + 1, slash - dash - 1));
    const auto total = modelDecimal(text.substr(slash + 1));
    if (!first || !last || !total) return std::nullopt;
    return ModelRange{*first, *last, *total};
}

void checkDecimal(const std::wstring& text) {
    uint64_t value = 0;
    const bool parsed = parseDecimal(text, value);
    const std::optional<uint64_t> model = modelDecimal(text);
    FUZZ_CHECK(parsed == model.has_value(), "parseDecimal(" + printable(text) + ") = " + std::to_string(parsed));
    if (!parsed) return;
    FUZZ_CHECK(value == *model, printable(text) + " gave " + std::to_string(value));
    // formatDecimal must give the text without its leading zeros: "007" comes back as "7". Text of
    // zeros alone has no significant digit and comes back as "0".
    const size_t significant = text.find_first_not_of(L'0');
    const std::wstring canonical = significant == std::wstring::npos ? L"0" : text.substr(significant);
    FUZZ_CHECK(formatDecimal(value) == canonical, "formatDecimal(" + std::to_string(value) + ")");
}

// Starts from a number instead of text, so formatDecimal is exercised even when the header text is
// no decimal and checkDecimal returns early.
void checkRoundTrip(uint64_t value) {
    const std::wstring text = formatDecimal(value);
    uint64_t back = 0;
    FUZZ_CHECK(parseDecimal(text, back) && back == value, "round trip of " + std::to_string(value));
    FUZZ_CHECK(text == L"0" || text[0] != L'0', "leading zero in " + printable(text));
}

void checkContentRange(const std::wstring& text, uint64_t expectedFirst, uint64_t total) {
    uint64_t last = 0;
    const bool accepted = parseContentRange(text, expectedFirst, total, last);
    const std::optional<ModelRange> model = modelContentRange(text);
    // The last byte is inclusive, so it must lie below total: for first 5 and total 10, "bytes
    // 5-9/10" is accepted and "bytes 5-10/10" is not. A total of 0 accepts nothing. The test of
    // model comes first because the others read through it.
    const bool modelAccepts = model && model->first == expectedFirst && model->first <= model->last &&
                              model->last < total && model->total == total;
    const auto shown = [&] {
        return printable(text) + " first " + std::to_string(expectedFirst) + " total " + std::to_string(total);
    };
    FUZZ_CHECK(accepted == modelAccepts, "parseContentRange(" + shown() + ") = " + std::to_string(accepted));
    if (!accepted) return;
    FUZZ_CHECK(last == model->last, shown() + " gave last " + std::to_string(last));
    FUZZ_CHECK(expectedFirst <= last && last < total, shown() + " gave last " + std::to_string(last));
    // The canonical spelling of an accepted range is accepted alike.
    const std::wstring canonical = L"bytes " + formatDecimal(expectedFirst) + L"-" + formatDecimal(last) + L"/" +
                                   formatDecimal(total);
    uint64_t canonicalLast = 0;
    // Leading zeros must make no difference: "bytes 005-9/010" is respelled as "bytes 5-9/10" and
    // has to give the same last byte, 9.
    FUZZ_CHECK(parseContentRange(canonical, expectedFirst, total, canonicalLast) && canonicalLast == last,
               "canonical form of " + shown());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view head = input.substr(0, newline);
    // Without a line feed the whole input is the first line. The case needs its own test, because
    // npos + 1 wraps to 0 and would hand the first line over again as the header text.
    const std::string_view body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
    const size_t space = head.find(' ');
    const uint64_t expectedFirst = numberOr0(head.substr(0, space));
    // A first line without a space has no total, and npos + 1 would likewise read its first number
    // twice.
    const uint64_t total = space == std::string_view::npos ? 0 : numberOr0(head.substr(space + 1));

    const std::wstring text = wideFromFuzzText(body);
    // The same text goes to both parsers, once as a bare decimal and once as a Content-Range.
    checkDecimal(text);
    checkRoundTrip(expectedFirst);
    checkRoundTrip(total);
    checkContentRange(text, expectedFirst, total);
    return 0;
}
