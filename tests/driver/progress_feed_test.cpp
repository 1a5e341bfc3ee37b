// How the example installer hears the downloader: a stream cut into lines
// whatever its pieces, and the time since a line last told something new.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_splitter.h"
#include "progress_feed.h"

namespace {

// Feeds each row's pieces to one splitter and gathers the lines in order. Where the pieces are cut
// must not show in the result.
TEST(LineSplitter, LinesComeWholeWhateverThePieces) {
    struct Row {
        const char* label;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        // What is left after the last line feed: the start of a line still to be completed.
        std::string rest;
    };
    // One byte over the limit and, below, exactly at it. The line feed does not count, so the
    // second is still kept.
    const std::string longLine(LineSplitter::longestLine + 1, 'x');
    const std::string longestLine(LineSplitter::longestLine, 'y');
    // An empty line between two line feeds is a line like any other. Once a line is too long,
    // everything up to its line feed is dropped, across as many pieces as that takes; the line
    // after it comes whole.
    const std::vector<Row> rows = {
        {"one piece", {"a\nb\n"}, {"a", "b"}, ""},
        {"a line over pieces", {"ZTR_PRO", "GRESS|x", "\nnext"}, {"ZTR_PROGRESS|x"}, "next"},
        {"a byte at a time", {"a", "b", "\n", "\n", "c"}, {"ab", "", }, "c"},
        {"no line feed at all", {"abc"}, {}, "abc"},
        {"the longest line", {longestLine + "\nz\n"}, {longestLine, "z"}, ""},
        {"a longer line is dropped, the next kept", {longLine.substr(0, 10), longLine.substr(10) + "\nz\n"}, {"z"}, ""},
        {"dropped up to its end", {longLine, "more", "\n", "ok\n"}, {"ok"}, ""},
        {"an overlong last line is no rest", {longLine}, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new splitter for each row, since an unfinished or dropped line carries over from one
        // feed to the next.
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const std::string& piece : row.pieces) {
            for (std::string& line : splitter.feed(piece)) lines.push_back(std::move(line));
        }
        EXPECT_EQ(lines, row.lines);
        EXPECT_EQ(splitter.rest(), row.rest);
    }
}

TEST(ProgressFeed, QuietIsTheTimeSinceTheLastNews) {
    // The clock is passed in, so the test needs no waiting. Until the first news the quiet time
    // counts from this start: 1500 - 1000 = 500.
    ProgressFeed feed(1000);
    EXPECT_EQ(feed.view(1500, false).quietMs, 500u);
    EXPECT_FALSE(feed.view(1500, false).last.has_value());
    feed.accept("ZTR_PROGRESS|connecting|0|100|0|1|0", 2000);
    feed.accept("not a progress line", 2500);
    // Text that does not parse is no news, so the count still runs from 2000 and not from 2500.
    EXPECT_EQ(feed.view(3000, false).quietMs, 1000u);
    // The segment workers' line repeats the count, with a falling average.
    feed.accept("ZTR_PROGRESS|downloading|40|100|20|1|0", 4000);
    feed.accept("ZTR_PROGRESS|downloading|40|100|10|1|0", 6000);
    const ProgressView stalled = feed.view(8000, true);
    // The line at 6000 changed only the speed, so quiet counts from the one at 4000: 8000 - 4000.
    EXPECT_EQ(stalled.quietMs, 4000u);
    EXPECT_TRUE(stalled.cancelling);
    ASSERT_TRUE(stalled.last.has_value());
    EXPECT_EQ(stalled.last->speed, 10u) << "the latest line is shown";
    // One more byte is news and starts the count again at 9000.
    feed.accept("ZTR_PROGRESS|downloading|41|100|10|1|0", 9000);
    EXPECT_EQ(feed.view(9100, false).quietMs, 100u);
    // A clock read before the line came in never gives a huge quiet time.
    EXPECT_EQ(feed.view(8900, false).quietMs, 0u);
}

TEST(ProgressFeed, NewsIsAnythingButTheSpeed) {
    const ProgressLine before{Phase::downloading, 40, 100, 20, 1, 0};
    struct Row {
        const char* label;
        ProgressLine line;
        bool news;
    };
    // The speed is an average that moves even while no data comes in; if it counted as news, a
    // stall would never show. A change in the other fields counts, even without a new byte.
    const Row rows[] = {
        {"the same", before, false},
        {"only the speed", {Phase::downloading, 40, 100, 5, 1, 0}, false},
        {"bytes", {Phase::downloading, 41, 100, 20, 1, 0}, true},
        {"phase", {Phase::retrying, 40, 100, 20, 1, 100503}, true},
        {"attempt", {Phase::downloading, 40, 100, 20, 2, 0}, true},
        {"code", {Phase::downloading, 40, 100, 20, 1, 7}, true},
        {"total", {Phase::downloading, 40, 101, 20, 1, 0}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(isNews(before, row.line), row.news);
    }
    // With no line before it, a line is news whatever it holds.
    EXPECT_TRUE(isNews(std::nullopt, before)) << "the first line";
}

}  // namespace
