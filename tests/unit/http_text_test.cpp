// The strict text rules of the HTTP exchange, with the edge of every rule.
#include <cstdint>
#include <string>

#include "test_machine.h"
#include "transfer/http_text.h"

namespace {

// Checks number parsing, Content-Range parsing and the ASCII filters against tables of accepted
// and refused text. The parsers answer with a bool and hand the number back through a reference,
// so the number is compared only where the row succeeds. The filters have no such flag: text they
// refuse comes back as an empty string.
TEST(HttpTextTest, ParseDecimalIsPlainAndBounded) {
    struct Row {
        const wchar_t* text;
        bool ok;
        uint64_t value;
    };
    // The upper edge is UINT64_MAX: the value ending in 615 parses, and the one ending in 616 must
    // be refused, not wrapped to 0. Both have 20 digits, so counting digits would not tell them
    // apart.
    const Row rows[] = {
        {L"0", true, 0},
        {L"007", true, 7},
        {L"61477609", true, 61477609},
        {L"18446744073709551615", true, UINT64_MAX},
        {L"18446744073709551616", false, 0},
        {L"99999999999999999999", false, 0},
        {L"", false, 0},
        {L"+1", false, 0},
        {L"-1", false, 0},
        {L" 1", false, 0},
        {L"1 ", false, 0},
        {L"1,000", false, 0},
        {L"12a", false, 0},
        {L"\u0661", false, 0},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.text));
        // Starts from a number that no row expects, so a parser that returns true without storing
        // anything is caught.
        uint64_t value = 12345;
        EXPECT_EQ(parseDecimal(row.text, value), row.ok);
        if (row.ok) {
            EXPECT_EQ(value, row.value);
        }
    }
}

TEST(HttpTextTest, FormatDecimalRoundTrips) {
    for (uint64_t value : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{61477608}, UINT64_MAX}) {
        const std::wstring text = formatDecimal(value);
        uint64_t back = 0;
        EXPECT_TRUE(parseDecimal(text, back)) << value;
        EXPECT_EQ(back, value);
        // parseDecimal also accepts "007", so the round trip alone would not notice a padded zero.
        EXPECT_TRUE(text == L"0" || text[0] != L'0') << value;
    }
    EXPECT_EQ(formatDecimal(18446744073709551615ULL), L"18446744073709551615");
}

TEST(ContentRangeTest, AcceptsOnlyTheAskedFirstByteAndTheTrueTotal) {
    constexpr uint64_t total = 1000;
    struct Row {
        const wchar_t* text;
        uint64_t first;
        bool ok;
        uint64_t last;
    };
    // With 500 asked, "bytes 500-700/1000" is accepted and gives 700, so a range may stop before
    // the end of the payload. The last byte is inclusive, which makes 999 the highest for a total
    // of 1000. Case and spacing have to match exactly.
    const Row rows[] = {
        {L"bytes 0-0/1000", 0, true, 0},
        {L"bytes 0-999/1000", 0, true, 999},
        {L"bytes 500-999/1000", 500, true, 999},
        {L"bytes 500-700/1000", 500, true, 700},
        {L"bytes 0-0/*", 0, false, 0},
        {L"Bytes 0-0/1000", 0, false, 0},
        {L"bytes  0-0/1000", 0, false, 0},
        {L"bytes 0-0/999", 0, false, 0},
        {L"bytes 0-0/1001", 0, false, 0},
        {L"bytes 1-0/1000", 1, false, 0},      // last below first
        {L"bytes 0-1000/1000", 0, false, 0},   // last byte past the payload
        {L"bytes 1-999/1000", 0, false, 0},    // not the asked first byte
        {L"bytes 0 -0/1000", 0, false, 0},
        {L"bytes 0-0 /1000", 0, false, 0},
        {L"bytes 0-0/1000 ", 0, false, 0},
        {L"bytes 0-0", 0, false, 0},
        {L"bytes 00", 0, false, 0},
        {L"bytes ", 0, false, 0},
        {L"bytes", 0, false, 0},
        {L"", 0, false, 0},
        {L"bytes -0/1000", 0, false, 0},
        {L"bytes 0-/1000", 0, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.text));
        uint64_t last = 0;
        EXPECT_EQ(parseContentRange(row.text, row.first, total, last), row.ok);
        if (row.ok) {
            EXPECT_EQ(last, row.last);
        }
    }
}

TEST(HttpTextTest, PrintableAsciiIsAllOrNothing) {
    EXPECT_EQ(toPrintableAscii(L"\"qm-1234\""), "\"qm-1234\"");
    EXPECT_EQ(toPrintableAscii(L" ~"), " ~");
    EXPECT_EQ(toPrintableAscii(L""), "");
    // One character outside space to tilde empties the whole result instead of being dropped, so a
    // tag is not passed on in altered form. An empty input gives the same answer as a refusal.
    EXPECT_EQ(toPrintableAscii(L"\"tag\u00e9\""), "");
    EXPECT_EQ(toPrintableAscii(L"tab\there"), "");
    EXPECT_EQ(toPrintableAscii(L"del\x7f"), "");
    EXPECT_EQ(widenAscii("\"W/x\""), L"\"W/x\"");
}

TEST(HttpTextTest, SanitizeValidatorDropsWhatCouldNotBeAHeaderValue) {
    struct Row {
        const char* label;
        // A std::string and not a plain pointer, because the NUL row needs all five of its bytes
        // to reach the function.
        std::string validator;
        bool kept;
    };
    const Row rows[] = {
        {"a strong tag", "\"qm-0123456789abcdef\"", true},
        {"a date", "Tue, 01 Dec 2026 10:00:00 GMT", true},
        {"empty", "", true},
        {"1,024 bytes", std::string(1024, 'a'), true},
        {"1,025 bytes", std::string(1025, 'a'), false},
        {"a line feed", "\"a\"\nInjected: 1", false},
        {"a carriage return", "\"a\"\r", false},
        {"space and tilde, the ends of printable ASCII", " ~", true},
        // What only a damaged record holds (found by fuzz/request_headers,
        // whose inputs keep them): a NUL cut the header block short, and the
        // other bytes made every request of every run fail.
        {"a NUL", std::string("\"a\0b\"", 5), false},
        {"a tab", "\"a\tb\"", false},
        {"DEL", "\"a\x7f\"", false},
        {"a byte above 0x7F", "\"\xfc\"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A refused validator is discarded whole: 1,025 bytes become an empty string, not the
        // first 1,024. The "empty" row expects the same text whether it is kept or dropped.
        EXPECT_EQ(sanitizeValidator(row.validator), row.kept ? row.validator : std::string());
    }
}

}  // namespace
