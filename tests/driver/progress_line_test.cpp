// The example installer's reading of the downloader's progress line: every
// field, the bounds of each number, and text that is not such a line.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress_line.h"

namespace {

using namespace std::string_literals;

// The first rows must parse, with every phase word and the ends of the number ranges among them;
// the others must be refused whole.
TEST(ProgressLineParsing, ReadsEveryFieldAndRefusesWhatTheDownloaderNeverWrites) {
    struct Row {
        const char* label;
        // A std::string and not a char pointer, so that the row with a NUL inside keeps the bytes
        // after it. Cut at the NUL, that line would be refused for having too few fields and the
        // row would test nothing new.
        std::string line;
        // nullopt stands for a refused line. The parser gives no reason and no partial result.
        std::optional<ProgressLine> expected;
    };
    // A line is seven fields between single bars: the tag, the phase word, then done, total,
    // speed, attempt and code, the order of ProgressLine's members. Numbers must be written as
    // printf writes them, so a plus sign, a leading zero, a space and -0 are refused, and only the
    // attempt may be negative. Each limit is tested from both sides: 18446744073709551615 is taken
    // and 18446744073709551616 is not, and likewise 2147483647 for the attempt and 4294967295 for
    // the code. Fields are not checked against each other: the row with the largest numbers has
    // done far above its total of 1 and still parses.
    const std::vector<Row> rows = {
        {.label = "connecting", .line = "ZTR_PROGRESS|connecting|0|61477609|0|1|0",
         .expected = ProgressLine{Phase::connecting, 0, 61477609, 0, 1, 0}},
        {.label = "downloading", .line = "ZTR_PROGRESS|downloading|26214400|61477609|11534336|1|0",
         .expected = ProgressLine{Phase::downloading, 26214400, 61477609, 11534336, 1, 0}},
        {.label = "verifying before any attempt", .line = "ZTR_PROGRESS|verifying|61477609|61477609|0|0|0",
         .expected = ProgressLine{Phase::verifying, 61477609, 61477609, 0, 0, 0}},
        {.label = "complete", .line = "ZTR_PROGRESS|complete|61477609|61477609|9000000|2|0",
         .expected = ProgressLine{Phase::complete, 61477609, 61477609, 9000000, 2, 0}},
        {.label = "retrying carries the failure's code",
         .line = "ZTR_PROGRESS|retrying|1048576|61477609|524288|2|100503",
         .expected = ProgressLine{Phase::retrying, 1048576, 61477609, 524288, 2, 100503}},
        {.label = "cancelled", .line = "ZTR_PROGRESS|cancelled|3|61477609|1|1|1223",
         .expected = ProgressLine{Phase::cancelled, 3, 61477609, 1, 1, 1223}},
        {.label = "largest numbers", .line = "ZTR_PROGRESS|error|18446744073709551615|1|18446744073709551615|2147483647|4294967295",
         .expected = ProgressLine{Phase::error, UINT64_MAX, 1, UINT64_MAX, INT32_MAX, UINT32_MAX}},
        {.label = "a negative attempt, as %d writes it", .line = "ZTR_PROGRESS|error|0|1|0|-2147483648|574",
         .expected = ProgressLine{Phase::error, 0, 1, 0, INT32_MIN, 574}},

        {.label = "empty", .line = "", .expected = std::nullopt},
        {.label = "another tag", .line = "ZTR_STATUS|connecting|0|61477609|0|1|0", .expected = std::nullopt},
        {.label = "tag in another case", .line = "ztr_progress|connecting|0|61477609|0|1|0", .expected = std::nullopt},
        {.label = "unknown phase", .line = "ZTR_PROGRESS|paused|0|61477609|0|1|0", .expected = std::nullopt},
        {.label = "phase in another case", .line = "ZTR_PROGRESS|Complete|0|61477609|0|1|0", .expected = std::nullopt},
        {.label = "six fields", .line = "ZTR_PROGRESS|connecting|0|61477609|0|1", .expected = std::nullopt},
        {.label = "eight fields", .line = "ZTR_PROGRESS|connecting|0|61477609|0|1|0|0", .expected = std::nullopt},
        {.label = "a trailing bar", .line = "ZTR_PROGRESS|connecting|0|61477609|0|1|0|", .expected = std::nullopt},
        {.label = "an empty number", .line = "ZTR_PROGRESS|connecting||61477609|0|1|0", .expected = std::nullopt},
        {.label = "a leading zero", .line = "ZTR_PROGRESS|connecting|07|61477609|0|1|0", .expected = std::nullopt},
        {.label = "a plus sign", .line = "ZTR_PROGRESS|connecting|+7|61477609|0|1|0", .expected = std::nullopt},
        {.label = "a negative count", .line = "ZTR_PROGRESS|connecting|-7|61477609|0|1|0", .expected = std::nullopt},
        {.label = "minus zero", .line = "ZTR_PROGRESS|connecting|0|61477609|0|-0|0", .expected = std::nullopt},
        {.label = "a space", .line = "ZTR_PROGRESS|connecting| 0|61477609|0|1|0", .expected = std::nullopt},
        {.label = "bytes beyond 64 bits", .line = "ZTR_PROGRESS|downloading|18446744073709551616|1|0|1|0",
         .expected = std::nullopt},
        {.label = "attempt beyond 32 bits", .line = "ZTR_PROGRESS|downloading|0|1|0|2147483648|0",
         .expected = std::nullopt},
        {.label = "code beyond 32 bits", .line = "ZTR_PROGRESS|error|0|1|0|1|4294967296", .expected = std::nullopt},
        // Lines end in a single line feed, which the reader has taken off.
        {.label = "a carriage return", .line = "ZTR_PROGRESS|connecting|0|61477609|0|1|0\r", .expected = std::nullopt},
        {.label = "a line feed", .line = "ZTR_PROGRESS|connecting|0|61477609|0|1|0\n", .expected = std::nullopt},
        {.label = "a NUL inside", .line = "ZTR_PROGRESS|connecting|0|6\0|0|1|0"s, .expected = std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::optional<ProgressLine> parsed = parseProgressLine(row.line);
        // Both must hold a value or neither: the comparisons below dereference the two. A mismatch
        // ends the whole test, so later rows are not run then.
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        // For the refused rows the check above was all there is to compare.
        if (!parsed) continue;
        // Compared field by field, so that a failure names the member that differs; two numbers
        // swapped by the parser would show up as two failures.
        EXPECT_EQ(parsed->phase, row.expected->phase);
        EXPECT_EQ(parsed->done, row.expected->done);
        EXPECT_EQ(parsed->total, row.expected->total);
        EXPECT_EQ(parsed->speed, row.expected->speed);
        EXPECT_EQ(parsed->attempt, row.expected->attempt);
        EXPECT_EQ(parsed->code, row.expected->code);
        // The way back: the phase's word must be the one the line was written with.
        // "ZTR_PROGRESS|" is 13 characters long, so the word starts at 13 and ends before the next
        // bar; for "connecting" that bar is at 23, which gives a length of 10. The texts are
        // compared, not the pointers.
        EXPECT_STREQ(phaseWord(parsed->phase), row.line.substr(13, row.line.find('|', 13) - 13).c_str());
    }
}

}  // namespace
