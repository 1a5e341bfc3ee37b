// The example installer's one-line view: the figures of each phase, a
// stall, a cancel on its way, and the 79 columns it never passes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress_bar.h"

namespace {

constexpr uint64_t payload = 61477609;  // 58.6 MiB

// The total comes last here, unlike in ProgressLine, where it follows done, so that rows with the
// usual payload can leave it out.
ProgressLine line(Phase phase, uint64_t done, uint64_t speed, int32_t attempt, uint32_t code = 0,
                  uint64_t total = payload) {
    return {phase, done, total, speed, attempt, code};
}

// Every row compares the whole text, so spacing, rounding and the number of bar cells are all part
// of what is tested.
TEST(ProgressBar, ShowsTheFiguresAndWhatIsGoingOn) {
    struct Row {
        const char* label;
        // quietMs is the time without news. It shows as whole seconds, rounded down: 7999 gives 7
        // s. The rows set the start of a stall above 2999 ms and no later than 4000 ms.
        ProgressView view;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"downloading", {.last = line(Phase::downloading, 26214400, 11534336, 1)},
         "[########------------]  42.6%  25.0/58.6 MiB  11.0 MiB/s  ETA 0:04  attempt 1"},
        {"a stall replaces speed and time left",
         {.last = line(Phase::downloading, 26214400, 11534336, 1), .quietMs = 7999},
         "[########------------]  42.6%  25.0/58.6 MiB  no data for 7 s  attempt 1"},
        {"just short of a stall", {.last = line(Phase::downloading, 26214400, 11534336, 1), .quietMs = 2999},
         "[########------------]  42.6%  25.0/58.6 MiB  11.0 MiB/s  ETA 0:04  attempt 1"},
        {"retrying with its code", {.last = line(Phase::retrying, 1048576, 524288, 1, 100503)},
         "[--------------------]   1.7%  1.0/58.6 MiB  retrying, code 100503  attempt 1"},
        {"connecting", {.last = line(Phase::connecting, 0, 0, 1)},
         "[--------------------]   0.0%  0.0/58.6 MiB  connecting  attempt 1"},
        {"a slow connection", {.last = line(Phase::connecting, 0, 0, 2), .quietMs = 4000},
         "[----------------]   0.0%  0.0/58.6 MiB  connecting, no data for 4 s  attempt 2"},
        {"hashing says nothing for a while, which is no stall",
         {.last = line(Phase::verifying, payload, 9000000, 1), .quietMs = 10000},
         "[####################] 100.0%  58.6/58.6 MiB  verifying  attempt 1"},
        {"found finished on disk", {.last = line(Phase::complete, payload, 0, 0)},
         "[####################] 100.0%  58.6/58.6 MiB  complete"},
        {"cancel asked", {.last = line(Phase::downloading, 26214400, 11534336, 1), .cancelling = true},
         "[########------------]  42.6%  25.0/58.6 MiB  cancelling  attempt 1"},
        // A cancel waits for the blocked read; the bar gives up cells.
        {"cancel asked during a stall",
         {.last = line(Phase::downloading, 26214400, 11534336, 1), .quietMs = 31000, .cancelling = true},
         "[#####---------]  42.6%  25.0/58.6 MiB  cancelling, no data for 31 s  attempt 1"},
        {"cancelled", {.last = line(Phase::cancelled, 26214400, 11534336, 1, 1223), .cancelling = true},
         "[########------------]  42.6%  25.0/58.6 MiB  cancelled  attempt 1"},
        {"error", {.last = line(Phase::error, 0, 0, 3, 12029)},
         "[--------------------]   0.0%  0.0/58.6 MiB  error, code 12029  attempt 3"},
        {"below a MiB per second", {.last = line(Phase::downloading, 0, 524288, 2)},
         "[--------------------]   0.0%  0.0/58.6 MiB  512 KiB/s  ETA 1:58  attempt 2"},
        {"no speed yet", {.last = line(Phase::downloading, 0, 0, 1)},
         "[--------------------]   0.0%  0.0/58.6 MiB  0 KiB/s  ETA --:--  attempt 1"},
        {"hours left", {.last = line(Phase::downloading, 0, 1024, 1)},
         "[--------------------]   0.0%  0.0/58.6 MiB  1 KiB/s  ETA 16:40:37  attempt 1"},
        {"days left", {.last = line(Phase::downloading, 0, 100, 1)},
         "[--------------------]   0.0%  0.0/58.6 MiB  0 KiB/s  ETA >99 h  attempt 1"},
        // Rounded down: never 100% before the last byte.
        {"one byte short", {.last = line(Phase::downloading, payload - 1, 10485760, 1)},
         "[###################-]  99.9%  58.6/58.6 MiB  10.0 MiB/s  ETA 0:01  attempt 1"},
        {"more than the total", {.last = line(Phase::downloading, payload + 5, 10485760, 1)},
         "[####################] 100.0%  58.6/58.6 MiB  10.0 MiB/s  ETA 0:00  attempt 1"},
        {"no total", {.last = line(Phase::connecting, 0, 0, 1, 0, 0)},
         "[--------------------]   ?.?%  0.0/0.0 MiB  connecting  attempt 1"},
        {"before the first line", {.last = std::nullopt, .quietMs = 1000}, "starting the download"},
        {"no first line for a while", {.last = std::nullopt, .quietMs = 5000}, "starting the download, no data for 5 s"},
        {"cancel asked before the first line", {.last = std::nullopt, .quietMs = 100, .cancelling = true}, "cancelling"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The view holds all that the text depends on, the quiet time included, so no row needs a
        // clock or a console.
        EXPECT_EQ(renderProgress(row.view), row.expected);
    }
}

// Feeds the extremes of each number's type, where the figures are longest and where scaling a
// count, say by 1000 for tenths of a percent, no longer fits 64 bits.
TEST(ProgressBar, NeverWiderThan79Columns) {
    // INT32_MIN adds a minus sign to ten digits, and a quiet time of UINT64_MAX ms is a 17-digit
    // number of seconds. The last view has no line at all, so the limit also covers the text shown
    // before the first report.
    const std::vector<ProgressView> views = {
        {.last = line(Phase::retrying, UINT64_MAX / 2, UINT64_MAX, INT32_MAX, UINT32_MAX, UINT64_MAX)},
        {.last = line(Phase::downloading, UINT64_MAX - 1, UINT64_MAX, INT32_MIN, 0, UINT64_MAX),
         .quietMs = UINT64_MAX, .cancelling = true},
        {.last = line(Phase::downloading, 1, 1, INT32_MAX, 0, UINT64_MAX), .quietMs = UINT64_MAX / 2},
        {.last = std::nullopt, .quietMs = UINT64_MAX, .cancelling = true},
    };
    for (const ProgressView& view : views) {
        const std::string text = renderProgress(view);
        // The trace shows the text itself, as these views have no label.
        SCOPED_TRACE(text);
        // size() counts bytes, which equal columns only while the text is plain ASCII; a bar drawn
        // with other characters would need another measure.
        EXPECT_LE(text.size(), 79u);
        // An empty text would pass the width check too, so it is ruled out separately.
        EXPECT_FALSE(text.empty());
    }
}

}  // namespace
