// The progress line, its throttle and speed, the status file's replacement,
// and the final line of the entry point.
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/entry.h"
#include "core/failure.h"
#include "app/final_line.h"
#include "report/progress.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

namespace {

class ProgressTest : public ::testing::Test {
protected:
    std::wstring statusPath() const { return joinPath(machine.scratch(), L"status.txt"); }
    std::wstring tempPath() const { return joinPath(machine.scratch(), L"status.tmp"); }
    std::string status() const { return readTestFile(statusPath()); }

    TestMachine machine;
    ProgressReporter progress{statusPath(), tempPath(), 61477609};
};

TEST(ProgressLineTest, LinesHaveTheSevenFieldFormat) {
    struct Row {
        const char* phase;
        uint64_t done, total, speed;
        int32_t attempt;
        uint32_t code;
        const char* line;
    };
    // The last row takes the widest values: 2^64-1 bytes and code 2^32-1 must print unsigned,
    // while attempt -1 must keep its sign.
    const Row rows[] = {
        {"connecting", 0, 61477609, 0, 1, 0, "ZTR_PROGRESS|connecting|0|61477609|0|1|0\n"},
        {"retrying", 1048576, 61477609, 524288, 2, 100503, "ZTR_PROGRESS|retrying|1048576|61477609|524288|2|100503\n"},
        {"error", 18446744073709551615ull, 1, 7, -1, 4294967295u,
         "ZTR_PROGRESS|error|18446744073709551615|1|7|-1|4294967295\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const ProgressState state{.bytesDone = row.done, .expectedSize = row.total, .speed = row.speed,
                                  .attempt = row.attempt};
        EXPECT_EQ(formatProgressLine(row.phase, state, row.code), row.line);
    }
}

TEST_F(ProgressTest, TheStatusFileHoldsExactlyTheLastLine) {
    progress.setAttempt(1);
    progress.openSpeedWindow(GetTickCount64() + 60000);  // keep the speed at 0
    progress.report("connecting", 0, true);
    EXPECT_EQ(status(), "ZTR_PROGRESS|connecting|0|61477609|0|1|0\n");
    progress.setDone(5);
    progress.report("downloading", 0, true);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|5|61477609|0|1|0\n");
    EXPECT_FALSE(testPathExists(tempPath()));
}

TEST_F(ProgressTest, UnforcedLinesAreThrottledTo250Milliseconds) {
    constexpr uint64_t t0 = 1000000;
    progress.openSpeedWindow(t0);
    progress.reportAt("downloading", 0, true, t0);
    progress.setDone(1);
    // Emitted just now: an unforced call is dropped, and changes nothing
    // (computed, the speed would be 1 byte in 249 ms: 4 bytes a second).
    progress.reportAt("downloading", 0, false, t0 + 249);
    EXPECT_EQ(progress.state().lastReportTick, t0);
    EXPECT_EQ(progress.state().speed, 0u);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|0|61477609|0|0|0\n");
    // 250 ms after the last line, the next unforced call emits.
    progress.reportAt("downloading", 0, false, t0 + 250);
    EXPECT_EQ(status().substr(0, 26), "ZTR_PROGRESS|downloading|1");
    // A forced line is emitted whatever the throttle says, and restarts it.
    progress.setDone(2);
    progress.reportAt("verifying", 0, true, t0 + 251);
    EXPECT_EQ(progress.state().lastReportTick, t0 + 251);
    EXPECT_EQ(status().substr(0, 24), "ZTR_PROGRESS|verifying|2");
}

TEST(ProgressRulesTest, TheThrottleAndTheSpeedWindow) {
    struct Row {
        const char* label;
        ProgressState state;
        uint64_t now = 0;
        bool forced = false;
        bool due = true;
        uint64_t speed = 0;
    };
    // Speed is bytes since the base, times 1000, divided by milliseconds since the base: (3000 -
    // 1000) * 1000 / (1500 - 1000) = 4000. The speed rows leave lastReportTick at 0, so they are
    // due without being forced. A stalled transfer must show 0, whereas a window that cannot be
    // measured keeps the old figure; with 5000 bytes against a base of 5001, the unsigned
    // difference would wrap to a huge number.
    const Row rows[] = {
        {.label = "249 ms after the last line", .state = {.lastReportTick = 1000}, .now = 1249, .due = false},
        {.label = "250 ms after the last line", .state = {.lastReportTick = 1000}, .now = 1250},
        {.label = "forced at once", .state = {.lastReportTick = 1000}, .now = 1000, .forced = true},
        {.label = "the average over the window",
         .state = {.bytesDone = 2000000, .speedBaseTick = 1000},
         .now = 2000,
         .speed = 2000000},
        {.label = "only bytes since the window opened count",
         .state = {.bytesDone = 3000, .speedBaseBytes = 1000, .speedBaseTick = 1000},
         .now = 1500,
         .speed = 4000},
        {.label = "no time passed: the previous speed, and no division by zero",
         .state = {.bytesDone = 5000, .speed = 555, .speedBaseTick = 1000},
         .now = 1000,
         .speed = 555},
        {.label = "a window that opens later: the previous speed",
         .state = {.bytesDone = 5000, .speed = 777, .speedBaseTick = 61000},
         .now = 1000,
         .speed = 777},
        {.label = "bytes below the window's base: the previous speed",
         .state = {.bytesDone = 5000, .speed = 777, .speedBaseBytes = 5001},
         .now = 1000,
         .speed = 777},
        {.label = "time passed but no byte",
         .state = {.bytesDone = 5000, .speed = 555, .speedBaseBytes = 5000, .speedBaseTick = 1000},
         .now = 2000,
         .speed = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(reportIsDue(row.state, row.now, row.forced), row.due);
        // A line that is not due never gets a speed, so the first row has none to check.
        if (row.due) {
            EXPECT_EQ(windowSpeed(row.state, row.now), row.speed);
        }
    }
}

TEST_F(ProgressTest, AReportCarriesTheSpeedOfItsWindow) {
    progress.setDone(2000000);
    progress.openSpeedWindow(5000);
    progress.setDone(4000000);
    progress.reportAt("downloading", 0, true, 6000);
    EXPECT_EQ(progress.state().speed, 2000000u);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|4000000|61477609|2000000|0|0\n");
    // A line the throttle drops computes nothing.
    progress.setDone(9000000);
    progress.reportAt("downloading", 0, false, 6100);
    EXPECT_EQ(progress.state().speed, 2000000u);
}

// A 200 to a resume: the body counts from byte 0, and so does the window,
// whose tick stays. Its first line says 0 bytes at 0 bytes a second, not the
// kept bytes nor the speed they came at; then the speed covers the new body.
TEST_F(ProgressTest, AfterStartingOverTheLineCountsTheNewBodyAlone) {
    progress.setDone(3000000);
    progress.openSpeedWindow(5000);
    progress.reportAt("connecting", 0, true, 6000);
    ASSERT_EQ(progress.state().speed, 0u);
    progress.setDone(5000000);
    progress.reportAt("downloading", 0, true, 7000);
    ASSERT_EQ(progress.state().speed, 1000000u);

    progress.startOver();
    progress.reportAt("downloading", 0, true, 7500);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|0|61477609|0|0|0\n");
    progress.setDone(500000);
    progress.reportAt("downloading", 0, false, 8000);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|500000|61477609|166666|0|0\n");
}

TEST_F(ProgressTest, ADirectoryAtTheStatusPathIsRefusedBeforeAnyMove) {
    makeTestDirectory(statusPath());
    QM_EXPECT_FAILURE(progress.report("connecting", 0, true), FailureKind::system, ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(statusPath().c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // The temporary file is written before the status path is examined, and a refusal leaves it in
    // place with the new line.
    EXPECT_EQ(readTestFile(tempPath()), "ZTR_PROGRESS|connecting|0|61477609|0|0|0\n");
}

TEST_F(ProgressTest, ALinkedStatusFileIsRefused) {
    writeTestFile(joinPath(machine.scratch(), L"elsewhere"), "keep");
    // Both names now stand for one file, so a report that wrote into the status file in place
    // would also change "elsewhere".
    ASSERT_TRUE(CreateHardLinkW(statusPath().c_str(), joinPath(machine.scratch(), L"elsewhere").c_str(), nullptr));
    QM_EXPECT_FAILURE(progress.report("connecting", 0, true), FailureKind::system, ERROR_ACCESS_DENIED);
    EXPECT_EQ(readTestFile(joinPath(machine.scratch(), L"elsewhere")), "keep");
}

// A reader that keeps the status file open without delete sharing blocks the
// rename for as long as it holds it.
HANDLE openAsReader(const std::wstring& path) {
    // The caller owns the handle, and the rename stays blocked until it is closed.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(ProgressTest, ABriefReaderDelaysTheReportButDoesNotFailIt) {
    progress.report("connecting", 0, true);
    // The reader lets go 20 ms into the report's 1,060 ms of retries. A machine
    // too busy to run the releasing thread within the window can fail one
    // round; the retry rule is broken only if every round fails.
    int failedRounds = 0;
    for (uint64_t round = 1; round <= 5; ++round) {
        HANDLE reader = openAsReader(statusPath());
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        std::thread release([reader] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            CloseHandle(reader);
        });
        progress.setDone(round);
        bool reported = true;
        try {
            progress.report("downloading", 0, true);
        } catch (const Failure&) {
            reported = false;
        }
        release.join();
        if (reported) {
            EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|" + std::to_string(round) + "|61477609|0|0|0\n");
            break;
        }
        ++failedRounds;
    }
    EXPECT_LT(failedRounds, 5);
}

// A holder that outlasts every retry: of "status.txt" (its replacement
// answers 5, as Windows documents for a replaced file that is open), or of
// "status.tmp" by a reader that shares writes but not deletion, as a scanner
// of a new file does (32). An ordinary line fails with that code; the
// "complete" line of a finished job does not, and stays in "status.tmp".
TEST_F(ProgressTest, AHolderPastTheRetriesFailsALineButNotTheCompleteOne) {
    struct Row {
        const char* label;
        bool holdTemporary;  // else the status file
        bool complete;       // reportComplete, else an ordinary forced line
        uint32_t code;       // of the failure; 0: none
    };
    const Row rows[] = {
        {"status.txt held: a line fails", false, false, ERROR_ACCESS_DENIED},
        {"status.tmp held: a line fails", true, false, ERROR_SHARING_VIOLATION},
        {"status.txt held: complete stands", false, true, 0},
        {"status.tmp held: complete stands", true, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DeleteFileW(tempPath().c_str());
        progress.setDone(0);
        progress.report("connecting", 0, true);
        HANDLE holder = row.holdTemporary
                            ? CreateFileW(tempPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                            : openAsReader(statusPath());
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        progress.setDone(9);
        const unsigned long movesBefore = TestMachine::standIn() ? TestMachine::moveFileCalls() : 0;
        const uint64_t start = GetTickCount64();
        try {
            if (row.complete) {
                progress.reportComplete();
            } else {
                progress.report("downloading", 0, true);
            }
            EXPECT_EQ(row.code, 0u) << "the report succeeded while the file was held";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind, FailureKind::system);
            EXPECT_EQ(failure.code, row.code);
        }
        // Nine tries, 1,060 ms of sleeps between them, before giving up.
        EXPECT_GE(GetTickCount64() - start, 1000u);
        if (TestMachine::standIn()) {
            EXPECT_EQ(TestMachine::moveFileCalls() - movesBefore, 9u) << "renames tried";
        }
        CloseHandle(holder);
        EXPECT_EQ(status(), "ZTR_PROGRESS|connecting|0|61477609|0|0|0\n");
        EXPECT_EQ(readTestFile(tempPath()), row.complete ? "ZTR_PROGRESS|complete|9|61477609|0|0|0\n"
                                                         : "ZTR_PROGRESS|downloading|9|61477609|0|0|0\n");
    }
}

TEST_F(ProgressTest, TheJobsFailureWritesItsFinalLineAndKeepsItsExitCode) {
    ProgressReporter final(statusPath(), tempPath(), 61477609);
    final.setAttempt(3);
    final.openSpeedWindow(GetTickCount64() + 60000);
    struct Row {
        const char* label;
        std::function<int32_t()> body;
        int exitCode;
        const char* line;
    };
    const Row rows[] = {
        {"network", [] () -> int32_t { raiseFailure(FailureKind::network, 100503, Retry::yes); }, 3,
         "ZTR_PROGRESS|error|0|61477609|0|3|100503\n"},
        {"cancelled", [] () -> int32_t { raiseFailure(FailureKind::cancelled, ERROR_CANCELLED, Retry::no); }, 2,
         "ZTR_PROGRESS|cancelled|0|61477609|0|3|1223\n"},
        {"integrity", [] () -> int32_t { raiseFailure(FailureKind::integrity, ERROR_CRC, Retry::no); }, 4,
         "ZTR_PROGRESS|error|0|61477609|0|3|23\n"},
        {"out of memory", [] () -> int32_t { throw std::bad_alloc(); }, 5, "ZTR_PROGRESS|error|0|61477609|0|3|574\n"},
        {"another exception that escaped", [] () -> int32_t { throw std::length_error("x"); }, 5,
         "ZTR_PROGRESS|error|0|61477609|0|3|574\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DeleteFileW(statusPath().c_str());
        // Outside the job (a refused cache, a lock held by another
        // instance) a failure has no line of its own.
        EXPECT_EQ(runGuarded(row.body), row.exitCode);
        EXPECT_FALSE(testPathExists(statusPath()));

        EXPECT_EQ(runGuarded([&]() -> int32_t {
                      withFinalLine(final, [&] { row.body(); });
                      return 0;
                  }),
                  row.exitCode);
        EXPECT_EQ(status(), row.line);
    }
}

TEST_F(ProgressTest, AFinalLineThatCannotBeWrittenKeepsTheFailuresExitCode) {
    ProgressReporter final(statusPath(), tempPath(), 61477609);
    makeTestDirectory(statusPath());
    EXPECT_EQ(runGuarded([&]() -> int32_t {
                  withFinalLine(final, [] { raiseFailure(FailureKind::network, 38, Retry::yes); });
                  return 0;
              }),
              3);
}

TEST_F(ProgressTest, StandardOutputAndTheStatusFileCarryTheSameLines) {
    const std::wstring outputPath = joinPath(machine.scratch(), L"stdout.txt");
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    progress.openSpeedWindow(GetTickCount64() + 60000);
    progress.report("connecting", 0, true);
    progress.setDone(65536);
    progress.report("downloading", 0, true);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(output);
    EXPECT_EQ(readTestFile(outputPath),
              "ZTR_PROGRESS|connecting|0|61477609|0|0|0\n"
              "ZTR_PROGRESS|downloading|65536|61477609|0|0|0\n");
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|65536|61477609|0|0|0\n");
}

// The installer reads standard output as the lines come: a status file that
// cannot be replaced must not keep the line from it.
TEST_F(ProgressTest, TheLineReachesStandardOutputBeforeTheStatusFileFails) {
    const std::wstring outputPath = joinPath(machine.scratch(), L"stdout.txt");
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    progress.openSpeedWindow(GetTickCount64() + 60000);
    makeTestDirectory(statusPath());
    progress.setDone(7);
    QM_EXPECT_FAILURE(progress.report("error", 38, true), FailureKind::system, ERROR_ACCESS_DENIED);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(output);
    EXPECT_EQ(readTestFile(outputPath), "ZTR_PROGRESS|error|7|61477609|0|0|38\n");
}

TEST_F(ProgressTest, AReaderNeverSeesAPartialLine) {
    progress.report("connecting", 0, true);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::string badContent;
    std::thread reader([&] {
        while (!done) {
            // Shares everything, as a polite reader does, so it never blocks the rename.
            HANDLE file = CreateFileW(statusPath().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) continue;  // between unlink and rename on some systems
            char buffer[256];
            DWORD read = 0;
            const BOOL ok = ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
            CloseHandle(file);
            if (!ok) continue;
            const std::string content(buffer, read);
            ++reads;
            const bool whole = content.rfind("ZTR_PROGRESS|", 0) == 0 && content.size() > 13 &&
                               content.back() == '\n' && content.find('\n') == content.size() - 1;
            if (!whole && bad++ == 0) badContent = content;
            // An installer polls; on Windows an open reader also holds off
            // the rename, which the report's retries absorb.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int blocked = 0;
    for (uint64_t i = 1; i <= 200; ++i) {
        progress.setDone(i * 1000003);
        try {
            progress.report("downloading", 0, true);
        } catch (const Failure& failure) {
            // Only a reader that outlasts every retry may fail a report.
            EXPECT_TRUE(failure.code == ERROR_SHARING_VIOLATION || failure.code == ERROR_ACCESS_DENIED);
            ++blocked;
        }
    }
    done = true;
    reader.join();
    EXPECT_LT(blocked, 200);
    EXPECT_EQ(bad.load(), 0) << "first partial content: " << badContent;
    EXPECT_GT(reads.load(), 0);
    if (blocked == 0) {
        EXPECT_EQ(status().rfind("ZTR_PROGRESS|downloading|200000600|", 0), 0u);
    }
}

}  // namespace
