// What the example installer tells the person at the end, and the exit code
// it ends with: per exit code of the downloader, and per code of its final
// line where that changes the advice.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outcome.h"

namespace {

ProgressLine final(Phase phase, uint32_t code = 0) {
    return {phase, 1000, 61477609, 0, 1, code};
}

TEST(Outcome, EachEndHasItsMessageAndExitCode) {
    struct Row {
        const char* label;
        uint32_t downloaderExitCode;
        std::optional<ProgressLine> last;
        const char* says;  // a part of the message
        int exitCode;
    };
    const std::vector<Row> rows = {
        {"complete", 0, final(Phase::complete), "The download is complete.", 0},
        {"cancelled", 2, final(Phase::cancelled, 1223), "cancelled. Run the installer again to resume", 2},
        {"network", 3, final(Phase::error, 12029), "network problem stopped the download (code 12029)", 3},
        {"network, try later", 3, final(Phase::error, 100503), "try again later", 3},
        {"integrity", 4, final(Phase::error, 23), "corrupt (code 23). Please report this", 4},
        {"disk full", 5, final(Phase::error, 112), "Not enough disk space (code 112)", 5},
        {"disk full, other code", 5, final(Phase::error, 39), "Not enough disk space (code 39)", 5},
        {"access denied", 5, final(Phase::error, 5), "run the installer as administrator (elevated)", 5},
        {"a file in use", 5, final(Phase::error, 32), "in use (code 32)", 5},
        {"another system error", 5, final(Phase::error, 13), "system error stopped the download (code 13)", 5},
        // Refused before it had its cache and lock: no final line.
        {"system, nothing reported", 5, std::nullopt, "could not start (no code reported)", 5},
        {"system, last line no final one", 5, final(Phase::downloading), "could not start (no code reported)", 5},
        {"configuration", 6, final(Phase::error, 87), "configured wrongly (code 87)", 6},
        {"network, nothing reported", 3, std::nullopt, "(no code reported)", 3},
        // Ends outside the contract are the installer's 1.
        {"exit 0 without complete (a kill under Wine)", 0, final(Phase::downloading),
         "ended unexpectedly (exit code 0, last report: downloading)", 1},
        {"exit 0 with no line", 0, std::nullopt, "ended unexpectedly (exit code 0, last report: none)", 1},
        {"a crash", 0xC0000005u, final(Phase::downloading), "ended unexpectedly (exit code 0xC0000005", 1},
        {"Ctrl+C's default end", 0xC000013Au, std::nullopt, "exit code 0xC000013A", 1},
        {"exit 1, which it never uses", 1, final(Phase::connecting), "exit code 1, last report: connecting", 1},
        {"an exit code above 6", 7, std::nullopt, "exit code 7,", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Outcome outcome = outcomeOf(row.downloaderExitCode, row.last);
        EXPECT_NE(outcome.message.find(row.says), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.exitCode, row.exitCode);
    }
}

// A downloader the installer terminated after the grace that followed its
// cancel: whatever code and line that left, the end is the user's cancel.
TEST(Outcome, ATerminationAfterTheCancelIsTheCancel) {
    struct Row {
        const char* label;
        uint32_t downloaderExitCode;
        std::optional<ProgressLine> last;
    };
    const std::vector<Row> rows = {
        {"TerminateProcess's code", 1223, final(Phase::downloading)},
        {"as a kill under Wine", 0, final(Phase::downloading)},
        {"no line at all", 1, std::nullopt},
        {"a network failure in the meantime", 3, final(Phase::error, 12002)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Outcome outcome = outcomeOf(row.downloaderExitCode, row.last, true);
        EXPECT_EQ(outcome.message, "The download was cancelled. Run the installer again to resume where it stopped.");
        EXPECT_EQ(outcome.exitCode, 2);
    }
}

}  // namespace
