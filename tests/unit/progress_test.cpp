// The progress line, its throttle and speed, the status file's replacement,
// and the final line of the entry point.
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "app/entry.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "report/progress.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

namespace {

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetJobState();
        jobState.cacheDir = machine.scratch();
        jobState.statusPath = statusPath();
    }
    void TearDown() override { resetJobState(); }
    std::wstring statusPath() const { return joinPath(machine.scratch(), L"status.txt"); }
    std::wstring tempPath() const { return joinPath(machine.scratch(), L"status.tmp"); }
    std::string status() const { return readTestFile(statusPath()); }

    TestMachine machine;
};

TEST_F(ProgressTest, LinesHaveTheSevenFieldFormat) {
    struct Row {
        const char* phase;
        uint64_t done, total, speed;
        int32_t attempt;
        uint32_t code;
        const char* line;
    };
    const Row rows[] = {
        {"connecting", 0, 61477609, 0, 1, 0, "ZTR_PROGRESS|connecting|0|61477609|0|1|0\n"},
        {"retrying", 1048576, 61477609, 524288, 2, 100503, "ZTR_PROGRESS|retrying|1048576|61477609|524288|2|100503\n"},
        {"error", 18446744073709551615ull, 1, 7, -1, 4294967295u,
         "ZTR_PROGRESS|error|18446744073709551615|1|7|-1|4294967295\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        jobState.bytesDone = row.done;
        jobState.expectedSize = row.total;
        jobState.speed = row.speed;
        jobState.attempt = row.attempt;
        EXPECT_EQ(formatProgressLine(row.phase, row.code), row.line);
    }
}

TEST_F(ProgressTest, TheStatusFileHoldsExactlyTheLastLine) {
    jobState.attempt = 1;
    jobState.speedBaseTick = GetTickCount64() + 60000;  // keep the speed at 0
    reportProgress("connecting", 0, true);
    EXPECT_EQ(status(), "ZTR_PROGRESS|connecting|0|61477609|0|1|0\n");
    jobState.bytesDone = 5;
    reportProgress("downloading", 0, true);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|5|61477609|0|1|0\n");
    EXPECT_FALSE(testPathExists(tempPath()));
}

TEST_F(ProgressTest, UnforcedLinesAreThrottledTo250Milliseconds) {
    reportProgress("downloading", 0, true);
    jobState.bytesDone = 1;
    // Emitted just now: an unforced call is dropped, and changes nothing.
    for (;;) {
        const uint64_t before = GetTickCount64();
        jobState.lastReportTick = before;
        jobState.speed = 42;
        reportProgress("downloading", 0, false);
        if (GetTickCount64() - before >= 250) continue;  // the machine stalled; try again
        EXPECT_EQ(jobState.lastReportTick, before);
        EXPECT_EQ(jobState.speed, 42u);
        EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|0|61477609|0|0|0\n");
        break;
    }
    // 250 ms after the last line, the next unforced call emits.
    jobState.lastReportTick = GetTickCount64() - 250;
    reportProgress("downloading", 0, false);
    EXPECT_EQ(status().substr(0, 26), "ZTR_PROGRESS|downloading|1");
    // A forced line is emitted whatever the throttle says, and restarts it.
    const uint64_t beforeForced = GetTickCount64();
    jobState.bytesDone = 2;
    reportProgress("verifying", 0, true);
    EXPECT_GE(jobState.lastReportTick, beforeForced);
    EXPECT_EQ(status().substr(0, 24), "ZTR_PROGRESS|verifying|2");
}

TEST_F(ProgressTest, SpeedIsTheAverageOverTheWindow) {
    const uint64_t now = GetTickCount64();
    jobState.bytesDone = 2000000;
    jobState.speedBaseTick = now - 1000;
    reportProgress("downloading", 0, true);
    const uint64_t after = GetTickCount64();
    // 2,000,000 bytes over at least 1,000 ms and at most the measured time.
    EXPECT_LE(jobState.speed, 2000000u);
    EXPECT_GE(jobState.speed, 2000000u * 1000 / (after - jobState.speedBaseTick));

    // A window that has not advanced, or bytes below its base: the previous
    // speed is repeated.
    jobState.speed = 777;
    jobState.speedBaseTick = GetTickCount64() + 60000;
    reportProgress("downloading", 0, true);
    EXPECT_EQ(jobState.speed, 777u);
    jobState.speedBaseTick = 0;
    jobState.speedBaseBytes = jobState.bytesDone + 1;
    reportProgress("downloading", 0, true);
    EXPECT_EQ(jobState.speed, 777u);
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|2000000|61477609|777|0|0\n");

    // The window's start is this very tick: no time has passed, so the
    // previous speed stays (and nothing is divided by zero). A busy machine
    // may move the tick during the call; that round is tried again.
    for (int round = 0; round < 100; ++round) {
        jobState.speed = 555;
        jobState.speedBaseBytes = 0;
        const uint64_t tick = GetTickCount64();
        jobState.speedBaseTick = tick;
        reportProgress("downloading", 0, true);
        if (GetTickCount64() != tick) continue;
        EXPECT_EQ(jobState.speed, 555u);
        break;
    }
    // Time has passed but no byte: the speed is 0.
    jobState.speed = 555;
    jobState.speedBaseBytes = jobState.bytesDone;
    jobState.speedBaseTick = GetTickCount64() - 1000;
    reportProgress("downloading", 0, true);
    EXPECT_EQ(jobState.speed, 0u);
}

TEST_F(ProgressTest, ADirectoryAtTheStatusPathIsRefusedBeforeAnyMove) {
    makeTestDirectory(statusPath());
    QM_EXPECT_FAILURE(reportProgress("connecting", 0, true), FailureKind::system, ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(statusPath().c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(readTestFile(tempPath()), "ZTR_PROGRESS|connecting|0|61477609|0|0|0\n");
}

TEST_F(ProgressTest, ALinkedStatusFileIsRefused) {
    writeTestFile(joinPath(machine.scratch(), L"elsewhere"), "keep");
    ASSERT_TRUE(CreateHardLinkW(statusPath().c_str(), joinPath(machine.scratch(), L"elsewhere").c_str(), nullptr));
    QM_EXPECT_FAILURE(reportProgress("connecting", 0, true), FailureKind::system, ERROR_ACCESS_DENIED);
    EXPECT_EQ(readTestFile(joinPath(machine.scratch(), L"elsewhere")), "keep");
}

// A reader that keeps the status file open without delete sharing blocks the
// rename for as long as it holds it.
HANDLE openAsReader(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(ProgressTest, ABriefReaderDelaysTheReportButDoesNotFailIt) {
    reportProgress("connecting", 0, true);
    // The reader lets go 20 ms into the report's 120 ms of retries. A machine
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
        jobState.bytesDone = round;
        bool reported = true;
        try {
            reportProgress("downloading", 0, true);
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

TEST_F(ProgressTest, AReaderHoldingOnFailsTheReportAndKeepsTheLastLine) {
    reportProgress("connecting", 0, true);
    HANDLE reader = openAsReader(statusPath());
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    jobState.bytesDone = 9;
    const uint64_t start = GetTickCount64();
    try {
        reportProgress("downloading", 0, true);
        ADD_FAILURE() << "the report succeeded while the reader held the file";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind, FailureKind::system);
        // The stand-in answers 32 and Wine 5 (measured): both are retried.
        EXPECT_TRUE(failure.code == ERROR_SHARING_VIOLATION || failure.code == ERROR_ACCESS_DENIED) << failure.code;
    }
    // Six tries with 20 ms between them: at least five waits before giving up.
    EXPECT_GE(GetTickCount64() - start, 100u);
    CloseHandle(reader);
    EXPECT_EQ(status(), "ZTR_PROGRESS|connecting|0|61477609|0|0|0\n");
    EXPECT_EQ(readTestFile(tempPath()), "ZTR_PROGRESS|downloading|9|61477609|0|0|0\n");
}

TEST_F(ProgressTest, TheEntryPointWritesTheFinalLineOnlyWithCacheAndLock) {
    jobState.attempt = 3;
    jobState.speedBaseTick = GetTickCount64() + 60000;
    struct Row {
        const char* label;
        std::function<int32_t()> body;
        int exitCode;
        const char* line;
    };
    const Row rows[] = {
        {"network", [] () -> int32_t { raiseFailure(FailureKind::network, 100503, true); }, 3,
         "ZTR_PROGRESS|error|0|61477609|0|3|100503\n"},
        {"cancelled", [] () -> int32_t { raiseFailure(FailureKind::cancelled, ERROR_CANCELLED, false); }, 2,
         "ZTR_PROGRESS|cancelled|0|61477609|0|3|1223\n"},
        {"integrity", [] () -> int32_t { raiseFailure(FailureKind::integrity, ERROR_CRC, false); }, 4,
         "ZTR_PROGRESS|error|0|61477609|0|3|23\n"},
        {"out of memory", [] () -> int32_t { throw std::bad_alloc(); }, 5, "ZTR_PROGRESS|error|0|61477609|0|3|574\n"},
        {"escaped signal", [] () -> int32_t { throw ParallelUnavailable{}; }, 5,
         "ZTR_PROGRESS|error|0|61477609|0|3|574\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        jobState.cacheReady = true;
        jobState.lockHeld = false;
        DeleteFileW(statusPath().c_str());
        EXPECT_EQ(runGuarded(row.body), row.exitCode);
        EXPECT_FALSE(testPathExists(statusPath()));  // no lock, no line

        jobState.lockHeld = true;
        EXPECT_EQ(runGuarded(row.body), row.exitCode);
        EXPECT_EQ(status(), row.line);
    }
}

TEST_F(ProgressTest, AFinalLineThatCannotBeWrittenKeepsTheFailuresExitCode) {
    jobState.cacheReady = true;
    jobState.lockHeld = true;
    makeTestDirectory(statusPath());
    EXPECT_EQ(runGuarded([]() -> int32_t { raiseFailure(FailureKind::network, 38, true); }), 3);
}

TEST_F(ProgressTest, StandardOutputAndTheStatusFileCarryTheSameLines) {
    const std::wstring outputPath = joinPath(machine.scratch(), L"stdout.txt");
    HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    jobState.speedBaseTick = GetTickCount64() + 60000;
    reportProgress("connecting", 0, true);
    jobState.bytesDone = 65536;
    reportProgress("downloading", 0, true);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(output);
    EXPECT_EQ(readTestFile(outputPath),
              "ZTR_PROGRESS|connecting|0|61477609|0|0|0\n"
              "ZTR_PROGRESS|downloading|65536|61477609|0|0|0\n");
    EXPECT_EQ(status(), "ZTR_PROGRESS|downloading|65536|61477609|0|0|0\n");
}

TEST_F(ProgressTest, AReaderNeverSeesAPartialLine) {
    reportProgress("connecting", 0, true);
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
        jobState.bytesDone = i * 1000003;
        try {
            reportProgress("downloading", 0, true);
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
