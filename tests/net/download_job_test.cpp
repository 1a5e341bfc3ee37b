// The download job from start to "payload.7z": the resume tree on what the
// cache holds, the attempts and their waits, cancellation, and the digest
// gate. Needs the protected cache directory, so it runs where descriptors
// are kept: on the stand-in, and under Wine with the wineserver of
// tools/wine/build-server (stock Wine's CreateDirectoryW drops the descriptor
// and the cache is refused).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/download_job.h"
#include "core/cache_files.h"
#include "net_fixture.h"

namespace {

class DownloadJobTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        if (IsSkipped()) return;
        QM_REQUIRE_KEPT_SECURITY();
        useCache();
        // Progress lines go to a file, where the test reads them back in order.
        output = CreateFileW((machine.scratch() + L"\\stdout.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(output, INVALID_HANDLE_VALUE);
        savedOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, output);
    }
    void useCache() {
        cache = knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark\\InstallerCache\\" + config.expectedSha256;
        useCacheDirectory(cache);
    }
    // The next row of a table: no cache, no lines, an empty script.
    void nextRow() {
        // First: the last row's job still holds its lock file, which Windows
        // (and Wine) will not delete; natively the removal below goes around
        // the stand-in, so only the Windows build showed it.
        startOver();
        removeTestTree(knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark");
        useCache();
        LARGE_INTEGER start{};
        ASSERT_TRUE(SetFilePointerEx(output, start, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(output));
    }
    void TearDown() override {
        if (output != INVALID_HANDLE_VALUE) {
            SetStdHandle(STD_OUTPUT_HANDLE, savedOutput);
            CloseHandle(output);
            output = INVALID_HANDLE_VALUE;
        }
        NetTest::TearDown();
    }

    // The cache as a previous run might have left it; creates the levels.
    void layCache(const std::vector<std::pair<const wchar_t*, std::string>>& files) {
        // A first run that is refused before the lock prepares the levels.
        prepareOnly();
        for (const auto& [name, bytes] : files) writeTestFile(cache + L"\\" + name, bytes);
    }
    void prepareOnly() {
        makeLevel(knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark");
        makeLevel(knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark\\InstallerCache");
        makeLevel(cache);
    }
    static void makeLevel(const std::wstring& path) {
        if (!testPathExists(path)) makeTestDirectoryWithSddl(path, L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        const std::string text = readTestFile(machine.scratch() + L"\\stdout.txt");
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            result.push_back(text.substr(start, end - start));
        }
        return result;
    }
    // "phase|done|total|speed|attempt|code" without the tag, speed replaced by "*".
    std::vector<std::string> shapes() const {
        std::vector<std::string> result;
        for (const std::string& line : lines()) {
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
                fields.push_back(line.substr(start, bar - start));
            }
            fields.push_back(line.substr(start));
            if (fields.size() != 7) {
                result.push_back("malformed: " + line);
                continue;
            }
            result.push_back(fields[1] + "|" + fields[2] + "|" + fields[3] + "|*|" + fields[5] + "|" + fields[6]);
        }
        return result;
    }
    // The speed field of each line of one phase, in order.
    std::vector<uint64_t> phaseSpeeds(const std::string& phase) const {
        std::vector<uint64_t> result;
        for (const std::string& line : lines()) {
            const std::string tag = "ZTR_PROGRESS|" + phase + "|";
            if (line.compare(0, tag.size(), tag) != 0) continue;
            size_t field = tag.size();
            for (int skip = 0; skip < 2 && field != std::string::npos; ++skip) field = line.find('|', field) + 1;
            result.push_back(std::strtoull(line.c_str() + field, nullptr, 10));
        }
        return result;
    }
    // The lines of one phase.
    std::vector<std::string> phaseShapes(const std::string& phase) const {
        std::vector<std::string> result;
        for (const std::string& shape : shapes()) {
            if (shape.compare(0, phase.size() + 1, phase + "|") == 0) result.push_back(shape);
        }
        return result;
    }
    std::string sizeText() const { return std::to_string(payload.size()); }
    std::string corrupt() const {
        std::string bytes = payload;
        bytes[bytes.size() / 2] ^= 0x01;
        return bytes;
    }
    bool finalIsPayload() const {
        return testPathExists(cache + L"\\payload.7z") && readTestFile(cache + L"\\payload.7z") == payload;
    }

    std::wstring cache;
    HANDLE output = INVALID_HANDLE_VALUE;
    HANDLE savedOutput = nullptr;
};

TEST_F(DownloadJobTest, AFinishedPayloadOnDiskCompletesWithoutTheNetwork) {
    struct Row {
        const char* label;
        std::vector<std::pair<const wchar_t*, std::string>> files;
    };
    const std::string good = payload;
    const std::vector<Row> rows = {
        {"payload.7z", {{cacheFile::finalPayload, good}}},
        {"payload.bin from an older version", {{cacheFile::legacyPayload, good}}},
        {"a full-size payload.part", {{cacheFile::partialPayload, good}, {cacheFile::validator, "\"x\""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        nextRow();
        layCache(row.files);
        server.script("[]");
        EXPECT_NO_THROW(runDownloadJob(config));
        EXPECT_TRUE(finalIsPayload());
        EXPECT_FALSE(testPathExists(cache + L"\\payload.part"));
        EXPECT_FALSE(testPathExists(cache + L"\\payload.bin"));
        const std::vector<std::string> expected = {"verifying|" + sizeText() + "|" + sizeText() + "|*|0|0",
                                                   "complete|" + sizeText() + "|" + sizeText() + "|*|0|0"};
        EXPECT_EQ(shapes(), expected);
        EXPECT_TRUE(server.requests().empty()) << "a finished payload needs no connection";
    }
}

TEST_F(DownloadJobTest, AWrongFinishedPayloadIsDiscardedAndDownloadedAgain) {
    struct Row {
        const char* label;
        std::vector<std::pair<const wchar_t*, std::string>> files;
        std::string firstRange;
    };
    const std::vector<Row> rows = {
        {"payload.7z", {{cacheFile::finalPayload, corrupt()}}, ""},
        {"payload.bin", {{cacheFile::legacyPayload, payload.substr(1)}}, ""},
        {"a full-size payload.part and its bookkeeping",
         {{cacheFile::partialPayload, corrupt()},
          {cacheFile::validator, "\"qm-stale\""},
          {cacheFile::segments[0], "x"},
          {cacheFile::segmentValidator, "x"}},
         ""},
        {"a shorter payload.part with an empty validator starts again",
         {{cacheFile::partialPayload, payload.substr(0, 200000)}, {cacheFile::validator, ""}},
         ""},
        {"a shorter payload.part with the server's validator resumes",
         {{cacheFile::partialPayload, payload.substr(0, 200000)}, {cacheFile::validator, server.etag()}},
         "bytes=200000-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        nextRow();
        layCache(row.files);
        server.script("[]");
        EXPECT_NO_THROW(runDownloadJob(config));
        EXPECT_TRUE(finalIsPayload());
        EXPECT_FALSE(testPathExists(cache + L"\\payload.bin"));
        EXPECT_FALSE(testPathExists(cache + L"\\segment-0.part"));
        const std::vector<RecordedRequest> sent = server.requests(1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("Range"), row.firstRange);
        EXPECT_EQ(phaseShapes("complete"),
                  std::vector<std::string>{"complete|" + sizeText() + "|" + sizeText() + "|*|1|0"});
        // The first "downloading" line comes before any body byte: whatever
        // the transfer resumed from is no part of its speed.
        const std::vector<uint64_t> speeds = phaseSpeeds("downloading");
        ASSERT_FALSE(speeds.empty());
        EXPECT_EQ(speeds[0], 0u);
    }
}

TEST_F(DownloadJobTest, AnInterruptedSingleStreamResumesWhereItStopped) {
    layCache({});
    server.script("[{\"cut_after\": 250000}]");
    EXPECT_NO_THROW(runDownloadJob(config));
    EXPECT_TRUE(finalIsPayload());
    const std::vector<RecordedRequest> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Range"), "");
    EXPECT_EQ(sent[1].header("Range"), "bytes=" + std::to_string(sent[0].bodyBytes) + "-");
    EXPECT_EQ(sent[0].bodyBytes + sent[1].bodyBytes, payload.size()) << "no byte was fetched twice";
    const std::vector<std::string> retrying = phaseShapes("retrying");
    ASSERT_EQ(retrying.size(), 1u);
    EXPECT_NE(retrying[0].find("|*|1|"), std::string::npos) << retrying[0];
}

TEST_F(DownloadJobTest, RetriesRetryableFailuresWithGrowingWaitsAndGivesUpAfterThree) {
    QM_TIMING_DEPENDENT("waits 1 s and 2 s between attempts, per row, and 5 s for a receive timeout");
    struct Row {
        const char* label;
        std::string script;
        int32_t result;        // 0: completes
        uint32_t finalCode;    // the failure's code when it does not
        size_t retryingLines;
        ULONGLONG minimumWaitMs;
        // How the code of each retrying line starts: one of these.
        std::vector<std::string> retryingCodes = {"100"};
        // Wine's WinHTTP reads a status line however late it comes (measured):
        // the receive timeout bounds it on Windows and in the stand-in only.
        bool standInOnly = false;
    };
    // A reset before the status line: WinHTTP's 12030 on Windows and in the
    // stand-in; under Wine either of wineResetCodes.
    std::vector<std::string> resetCodes = {"12030"};
    if (!TestMachine::standIn()) {
        resetCodes.clear();
        for (uint32_t code : wineResetCodes) resetCodes.push_back(std::to_string(code));
    }
    const std::vector<Row> rows = {
        {"one 503, then success", "[{\"status\": 503}]", 0, 0, 1, 1000},
        {"two 503s, then success", "[{\"status\": 503}, {\"status\": 503}]", 0, 0, 2, 3000},
        {"three 503s: the third is final", "[{\"status\": 503}, {\"status\": 429}, {\"status\": 503}]", 3, 100503, 2,
         3000},
        {"a reset where the status line belongs, then success", "[{\"reset\": true}]", 0, 0, 1, 1000, resetCodes},
        {"no status line within the receive timeout, then success", "[{\"delay_seconds\": 7}]", 0, 0, 1, 6000,
         {"12002"}, true},
        {"a 404 is not retried", "[{\"status\": 404}]", 3, 100404, 0, 0},
        {"a malformed range answer is not retried",
         "[{\"status\": 206, \"headers\": {\"Content-Range\": \"bytes 0-9/10\"}}]", 3, 200001, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.standInOnly && !TestMachine::standIn()) continue;
        nextRow();
        layCache({});
        server.script(row.script);
        const ULONGLONG start = GetTickCount64();
        if (row.result == 0) {
            EXPECT_NO_THROW(runDownloadJob(config));
            EXPECT_TRUE(finalIsPayload());
        } else {
            const Failure failure = failureOf([&] { runDownloadJob(config); });
            EXPECT_EQ(static_cast<int>(failure.kind), row.result);
            EXPECT_EQ(failure.code, row.finalCode);
            EXPECT_FALSE(testPathExists(cache + L"\\payload.7z"));
        }
        EXPECT_GE(GetTickCount64() - start, row.minimumWaitMs);
        const std::vector<std::string> retrying = phaseShapes("retrying");
        ASSERT_EQ(retrying.size(), row.retryingLines);
        for (size_t i = 0; i < retrying.size(); ++i) {
            // The line carries the attempt that failed and its code.
            const std::string start = "|*|" + std::to_string(i + 1) + "|";
            EXPECT_TRUE(std::any_of(row.retryingCodes.begin(), row.retryingCodes.end(), [&](const std::string& code) {
                return retrying[i].find(start + code) != std::string::npos;
            })) << retrying[i];
        }
    }
}

// The second wait is 2 s long: a cancel signalled as it begins must end it
// well before its end, which holds however slow the machine is up to
// ten 100 ms slices late.
TEST_F(DownloadJobTest, ACancellationDuringTheWaitEndsItWithinASlice) {
    QM_TIMING_DEPENDENT("the cancel must end the 2 s wait within 1.5 s");
    layCache({});
    server.script("[{\"status\": 503}, {\"status\": 503}]");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    installCancelEvent(EventHandle(event));
    ULONGLONG signalled = 0;
    std::thread canceller([&] {
        // The second retrying line carries attempt 2 (the sixth field),
        // whose wait is 2 s.
        const auto secondWaitBegun = [&] {
            std::vector<std::string> fields;
            std::stringstream line(readTestFile(config.statusPath));
            for (std::string field; std::getline(line, field, '|');) fields.push_back(field);
            return fields.size() == 7 && fields[1] == "retrying" && fields[5] == "2";
        };
        for (int i = 0; i < 12000 && !secondWaitBegun(); ++i) Sleep(5);
        signalled = GetTickCount64();
        SetEvent(event);
    });
    const Failure failure = failureOf([&] { runDownloadJob(config); });
    const ULONGLONG ended = GetTickCount64();
    canceller.join();
    EXPECT_EQ(failure.kind, FailureKind::cancelled);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_CANCELLED));
    EXPECT_LT(ended - signalled, 1500u) << "the wait was sat out";
    EXPECT_EQ(server.requests(2).size(), 2u) << "no third attempt after the cancellation";
}

// "retrying" tells the installer that a wait has begun: it must be there
// for the whole wait, not appear as the next attempt starts. The status file
// is watched as the installer would; the second request's arrival is taken
// from the server's record afterwards (its clock is this machine's).
TEST_F(DownloadJobTest, TheRetryingLineComesBeforeTheWait) {
    QM_TIMING_DEPENDENT("the line must be seen at least 0.5 s before the attempt after the 1 s wait");
    if (hostMonotonicSeconds() < 0) GTEST_SKIP() << "needs the host's clock, which the server's record uses";
    layCache({});
    server.script("[{\"status\": 503}]");
    std::atomic<bool> done{false};
    double seen = -1;
    std::thread installer([&] {
        while (!done.load()) {
            if (readTestFile(config.statusPath).find("|retrying|") != std::string::npos) {
                seen = hostMonotonicSeconds();
                return;
            }
            Sleep(5);
        }
    });
    EXPECT_NO_THROW(runDownloadJob(config));
    done = true;
    installer.join();
    const std::vector<RecordedRequest> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_GT(seen, 0) << "no retrying line was ever in the status file";
    EXPECT_GE(sent[1].start - seen, 0.5) << "the retrying line came with the next attempt, not before the wait";
}

TEST_F(DownloadJobTest, ADownloadWithTheWrongDigestIsDiscardedAndNeverPromoted) {
    std::wstring wrong = config.expectedSha256;
    wrong[0] = wrong[0] == L'0' ? L'1' : L'0';
    config.expectedSha256 = wrong;
    cache = knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark\\InstallerCache\\" + wrong;
    useCacheDirectory(cache);
    layCache({});
    const Failure failure = failureOf([&] { runDownloadJob(config); });
    EXPECT_EQ(failure.kind, FailureKind::integrity);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_CRC));
    EXPECT_FALSE(failure.retryable);
    EXPECT_FALSE(testPathExists(cache + L"\\payload.7z"));
    EXPECT_FALSE(testPathExists(cache + L"\\payload.part"));
    EXPECT_FALSE(testPathExists(cache + L"\\validator.txt"));
    // The final line must not count bytes that are gone.
    EXPECT_EQ(phaseShapes("error"), std::vector<std::string>{"error|0|" + sizeText() + "|*|1|23"});
    EXPECT_EQ(phaseShapes("verifying"), std::vector<std::string>{"verifying|" + sizeText() + "|" + sizeText() + "|*|1|0"});
}

// A payload.7z that appears while the job runs is someone else's: the
// verified download is not renamed over it.
TEST_F(DownloadJobTest, APayload7zThatAppearsBeforeTheRenameIsNotReplaced) {
    QM_TIMING_DEPENDENT("the other writer must act within the body's 3 s");
    layCache({});
    // About 3 s of body: time enough for the other writer.
    server.script("[{\"rate\": 500000}]");
    const std::wstring part = cache + L"\\payload.part", final = cache + L"\\payload.7z";
    bool placed = false;
    std::thread other([&] {
        for (int i = 0; i < 2000 && readTestFile(part).size() < 100000; ++i) Sleep(5);
        HANDLE file =
            CreateFileW(final.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        DWORD written = 0;
        placed = WriteFile(file, "theirs", 6, &written, nullptr) && written == 6;
        CloseHandle(file);
    });
    const Failure failure = failureOf([&] { runDownloadJob(config); });
    other.join();
    ASSERT_TRUE(placed) << "the other payload.7z came too late";
    EXPECT_EQ(failure.kind, FailureKind::system);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(readTestFile(final) == "theirs") << "the other payload.7z was replaced";
    EXPECT_TRUE(readTestFile(part) == payload) << "the verified download is gone";
}

TEST_F(DownloadJobTest, ASecondJobOnALockedCacheFailsBeforeReportingAnything) {
    layCache({});
    HANDLE held = CreateFileW((cache + L"\\download.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    writeTestFile(cache + L"\\status.txt", "theirs");
    const Failure failure = failureOf([&] { runDownloadJob(config); });
    CloseHandle(held);
    EXPECT_EQ(failure.kind, FailureKind::system);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(readTestFile(cache + L"\\status.txt"), "theirs");
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
