// The segmented download against the test release server: the probe, the
// plan on disk and its resumption, four parallel ranged requests, the order
// of the workers' outcomes, cancellation and the merge.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/download_job.h"
#include "core/failure.h"
#include "core/cancel_probe.h"
#include "segmented/segment_merge.h"
#include "segmented/segmented_download.h"
#include "segmented_fixture.h"
#include "transfer/single_stream.h"

namespace {

constexpr int64_t absent = -1;
constexpr int64_t full = -2;     // the whole segment
constexpr int64_t tooLong = -3;  // one byte more than the segment

class SegmentedDownloadTest : public SegmentedServerTest {
protected:
    std::string sizeText() const { return std::to_string(server->payload().size()); }

    // Earlier runs' segment files: the true bytes, or 'x' bytes that a
    // download must not keep.
    void plant(const int64_t (&sizes)[4], bool garbage) {
        for (unsigned index = 0; index < 4; ++index) {
            int64_t size = sizes[index];
            if (size == absent) continue;
            if (size == full) size = static_cast<int64_t>(segmentLength(index));
            if (size == tooLong) size = static_cast<int64_t>(segmentLength(index)) + 1;
            writeTestFile(segmentPath(index), garbage || sizes[index] == tooLong
                                                  ? std::string(static_cast<size_t>(size), 'x')
                                                  : segmentBytes(index, static_cast<uint64_t>(size)));
        }
    }
    void plantSameValidator() { writeTestFile(cachePath(L"segments.validator.txt"), segmentsValidatorFor(server->etag())); }

    bool segmentStateGone() const {
        for (unsigned index = 0; index < 4; ++index) {
            if (testPathExists(segmentPath(index))) return false;
        }
        return !testPathExists(cachePath(L"segments.validator.txt"));
    }

    void expectPayloadAssembled() {
        const std::string part = readTestFile(paths.part);
        EXPECT_EQ(part.size(), server->payload().size());
        EXPECT_TRUE(part == server->payload()) << "payload.part differs from the payload";
    }

    // Runs downloadSegmented; "true", "false" or "kind/code".
    std::string outcomeOf(bool& retryable) {
        retryable = false;
        try {
            return downloadSegmented(config, paths, *progress) ? "true" : "false";
        } catch (const Failure& failure) {
            retryable = failure.retryable;
            return std::to_string(static_cast<int>(failure.kind)) + "/" + std::to_string(failure.code);
        }
    }

    static uint64_t fileSizeOf(const std::wstring& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 0;
        LARGE_INTEGER size{};
        GetFileSizeEx(file, &size);
        CloseHandle(file);
        return static_cast<uint64_t>(size.QuadPart);
    }

    // Waits (20 s at most) until every listed segment file holds bytes.
    bool waitForBytesIn(const std::vector<unsigned>& indexes) const {
        const ULONGLONG deadline = GetTickCount64() + 20000;
        for (;;) {
            bool all = true;
            for (unsigned index : indexes) all = all && fileSizeOf(segmentPath(index)) > 0;
            if (all) return true;
            if (GetTickCount64() > deadline) return false;
            Sleep(10);
        }
    }
};

TEST_F(SegmentedDownloadTest, AFreshDownloadRunsFourOverlappingRangedRequestsWithIfRange) {
    // About a second a segment, so that the four responses overlap even when
    // the machine is busy.
    std::vector<std::string> script;
    for (unsigned index = 0; index < 4; ++index) {
        script.push_back(entryFor(index, "\"rate\": " + std::to_string(segmentLength(index))));
    }
    server->setScript(script);
    writeTestFile(paths.validator, "\"left by a single stream\"");

    ASSERT_TRUE(downloadSegmented(config, paths, *progress));
    expectPayloadAssembled();
    EXPECT_FALSE(testPathExists(paths.validator));
    EXPECT_EQ(readTestFile(cachePath(L"segments.validator.txt")), segmentsValidatorFor(server->etag()));
    // Each segment file goes once the merge has flushed its bytes.
    for (unsigned index = 0; index < 4; ++index) EXPECT_FALSE(testPathExists(segmentPath(index))) << index;

    const std::vector<RecordedRequest> requests = server->requests(5);
    ASSERT_EQ(requests.size(), 5u);
    const RecordedRequest* probe = nullptr;
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        if (request.header("Range") == "bytes=0-0") probe = &request;
    }
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->number, requests.front().number) << "the probe comes first";
    EXPECT_FALSE(probe->hasHeader("If-Range"));

    const std::vector<RecordedRequest> segments = segmentRequests(requests);
    ASSERT_EQ(segments.size(), 4u);
    std::set<std::string> ranges;
    std::set<int> connections;
    double latestStart = 0, earliestEnd = 1e300;
    for (const RecordedRequest& request : segments) {
        ranges.insert(request.header("Range"));
        connections.insert(request.connection);
        EXPECT_EQ(request.header("If-Range"), server->etag());
        EXPECT_EQ(request.status, 206);
        latestStart = std::max(latestStart, request.start);
        earliestEnd = std::min(earliestEnd, request.end);
    }
    EXPECT_EQ(ranges, (std::set<std::string>{segmentRange(0), segmentRange(1), segmentRange(2), segmentRange(3)}));
    EXPECT_EQ(connections.size(), 4u);
    EXPECT_LT(latestStart, earliestEnd) << "the four requests did not all run at once";

    const std::vector<ProgressLine> lines = progressLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].phase, "connecting");
    EXPECT_EQ(lines[1].phase, "downloading");
    EXPECT_EQ(lines[1].bytesDone, 0u);
    uint64_t previous = 0;
    for (const ProgressLine& line : lines) {
        EXPECT_GE(line.bytesDone, previous);
        EXPECT_LE(line.bytesDone, server->payload().size());
        previous = line.bytesDone;
    }
    EXPECT_EQ(lines.back().phase, "verifying");
    EXPECT_EQ(lines.back().bytesDone, server->payload().size());
}

TEST_F(SegmentedDownloadTest, SegmentFilesResumeOnlyForTheSameServerVersion) {
    struct Row {
        const char* label;
        // "same", "older" (the server's tag has changed), "none", or "unreadable"
        // (too long to read back)
        const char* segmentsValidator;
        int64_t sizes[4];
        bool garbage;
        int64_t askedFrom[4];  // offset in the segment of its request; absent: no request
        uint64_t firstDownloading;
        uint64_t rate = 0;  // bytes per second of each segment's answer; 0: as fast as it goes
        uint64_t partBefore = 0;  // bytes of a payload.part left from elsewhere ('x'); 0: none
    };
    const uint64_t size = server->payload().size();
    const Row rows[] = {
        {"one partial segment", "same", {absent, 1000000, absent, absent}, false, {0, 1000000, 0, 0}, 1000000},
        {"a segment file longer than its segment", "same", {500000, absent, tooLong, 123}, false, {500000, 0, 0, 123},
         500123},
        {"a changed validator on the server", "older", {700000, 700000, full, 10}, true, {0, 0, 0, 0}, 0},
        {"no segments validator", "none", {700000, absent, absent, 5}, true, {0, 0, 0, 0}, 0},
        {"a segments validator too long to read back", "unreadable", {700000, absent, absent, 5}, true, {0, 0, 0, 0},
         0},
        {"four complete segments", "same", {full, full, full, full}, false, {absent, absent, absent, absent}, size},
        // About 2.5 s for the last segment: lines enough to read its speed.
        {"three complete segments, the fourth paced", "same", {full, full, full, absent}, false,
         {absent, absent, absent, 0}, segmentFirst(3), 1048576},
        {"four complete segments over a longer payload.part", "same", {full, full, full, full}, false,
         {absent, absent, absent, absent}, size, 0, size + 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        plant(row.sizes, row.garbage);
        const std::string validator = std::string(row.segmentsValidator) == "same"    ? server->etag()
                                      : std::string(row.segmentsValidator) == "older" ? "\"qm-older\""
                                                                                      : "";
        if (!validator.empty()) writeTestFile(cachePath(L"segments.validator.txt"), segmentsValidatorFor(validator));
        if (std::string(row.segmentsValidator) == "unreadable") {
            writeTestFile(cachePath(L"segments.validator.txt"), segmentsValidatorFor(std::string(5000, 'v')));
        }
        if (row.partBefore != 0) writeTestFile(paths.part, std::string(row.partBefore, 'x'));
        if (row.rate != 0) {
            std::vector<std::string> script;
            for (unsigned index = 0; index < 4; ++index) {
                script.push_back(entryFor(index, "\"rate\": " + std::to_string(row.rate)));
            }
            server->setScript(script);
        }

        ASSERT_TRUE(downloadSegmented(config, paths, *progress));
        expectPayloadAssembled();
        EXPECT_EQ(readTestFile(cachePath(L"segments.validator.txt")), segmentsValidatorFor(server->etag()));

        std::set<std::string> expected;
        for (unsigned index = 0; index < 4; ++index) {
            if (row.askedFrom[index] == absent) continue;
            expected.insert("bytes=" + std::to_string(segmentFirst(index) + row.askedFrom[index]) + "-" +
                            std::to_string(segmentLast(index)));
        }
        const std::vector<RecordedRequest> segments = segmentRequests(server->requests(1 + expected.size()));
        std::set<std::string> asked;
        for (const RecordedRequest& request : segments) {
            asked.insert(request.header("Range"));
            EXPECT_EQ(request.header("If-Range"), server->etag());
        }
        EXPECT_EQ(segments.size(), expected.size());
        EXPECT_EQ(asked, expected);

        const std::vector<ProgressLine> lines = progressLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1].phase, "downloading");
        EXPECT_EQ(lines[1].bytesDone, row.firstDownloading);
        EXPECT_EQ(lines.back().bytesDone, size);
        // The speed counts only what this run fetched: the bytes found on
        // disk are not part of it.
        EXPECT_EQ(lines[1].speed, 0u) << "the first line of the window";
        for (const ProgressLine& line : lines) {
            SCOPED_TRACE(testing::Message() << line.phase << " " << line.bytesDone);
            if (row.firstDownloading == size) {
                EXPECT_EQ(line.speed, 0u) << "nothing was fetched";
            }
            // The server paces each answer from its start: nothing can come
            // faster, however the client is scheduled.
            if (row.rate != 0) {
                EXPECT_LE(line.speed, 2 * row.rate);
            }
        }
    }
}

TEST_F(SegmentedDownloadTest, TheProbeDecidesWhetherSegmentsCanBeUsed) {
    const std::string contentRange = "\"Content-Range\": \"bytes 0-0/" + sizeText() + "\"";
    struct Row {
        const char* label;
        std::string entry;
        std::string outcome;  // "false", or "kind/code" of the failure
        bool retryable;
    };
    const Row rows[] = {
        {"200: the server ignores ranges", "\"ignore_range\": true", "false", false},
        {"416: the server refuses the range", "\"status\": 416", "false", false},
        {"no validator at all", "\"etag\": null, \"last_modified\": null", "false", false},
        {"a weak tag and no date", "\"etag\": \"W/\\\"weak\\\"\", \"last_modified\": null", "false", false},
        {"a tag of 1,025 bytes", "\"etag\": \"" + std::string(1025, 't') + "\"", "false", false},
        {"503", "\"status\": 503", "3/100503", true},
        {"404", "\"status\": 404", "3/100404", false},
        {"a range of unknown total", "\"headers\": {\"Content-Range\": \"bytes 0-0/*\"}", "3/200001", false},
        {"gzip in a second Content-Encoding", "\"headers\": {\"Content-Encoding\": [\"identity\", \"gzip\"]}",
         "3/200005", false},
        {"a body of 2 bytes", "\"status\": 206, \"body\": \"ab\", \"headers\": {" + contentRange +
                                  ", \"Content-Length\": null}",
         "3/200004", false},
        {"an empty body", "\"status\": 206, \"body\": \"\", \"headers\": {" + contentRange +
                              ", \"Content-Length\": null}",
         "3/38", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        plant({100, 100, absent, absent}, false);
        plantSameValidator();
        server->setScript({entry("\"match\": \"bytes=0-0\", " + row.entry)});

        bool retryable = false;
        EXPECT_EQ(outcomeOf(retryable), row.outcome);
        EXPECT_EQ(retryable, row.retryable);
        EXPECT_EQ(server->requests(1).size(), 1u) << "only the probe";
        if (row.outcome == "false") {
            EXPECT_TRUE(segmentStateGone());
        } else {
            // A failed probe changes nothing: the next attempt resumes.
            EXPECT_EQ(readTestFile(segmentPath(1)), segmentBytes(1, 100));
            EXPECT_EQ(readTestFile(cachePath(L"segments.validator.txt")), segmentsValidatorFor(server->etag()));
        }
        EXPECT_FALSE(testPathExists(paths.part));
    }
}

TEST_F(SegmentedDownloadTest, AWeakTagLeavesTheDateAsValidator) {
    const std::string weak = "\"etag\": \"W/\\\"qm-weak\\\"\"";
    std::vector<std::string> script = {entry("\"match\": \"bytes=0-0\", " + weak)};
    for (unsigned index = 0; index < 4; ++index) script.push_back(entryFor(index, weak));
    server->setScript(script);

    ASSERT_TRUE(downloadSegmented(config, paths, *progress));
    expectPayloadAssembled();
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    EXPECT_EQ(readTestFile(cachePath(L"segments.validator.txt")), segmentsValidatorFor(date));
    const std::vector<RecordedRequest> segments = segmentRequests(server->requests(5));
    ASSERT_EQ(segments.size(), 4u);
    for (const RecordedRequest& request : segments) {
        EXPECT_EQ(request.header("If-Range"), date);
        EXPECT_EQ(request.status, 206);
    }
}

TEST_F(SegmentedDownloadTest, AWorkerThatMeetsAnotherVersionFallsBackAndLeavesNoSegmentState) {
    struct Row {
        const char* label;
        unsigned segment;
        const char* entry;
    };
    const Row rows[] = {
        {"200 to If-Range", 2, "\"ignore_range\": true"},
        {"206 with another tag", 1, "\"headers\": {\"ETag\": \"\\\"qm-other\\\"\"}"},
        {"416", 3, "\"status\": 416"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        server->setScript({entryFor(row.segment, row.entry)});
        bool retryable = false;
        EXPECT_EQ(outcomeOf(retryable), "false");
        EXPECT_TRUE(segmentStateGone());
        EXPECT_FALSE(testPathExists(paths.part));
        EXPECT_EQ(progress->state().bytesDone, 0u);
    }
}

TEST_F(SegmentedDownloadTest, LocalFaultsOutrankAFallBackWhichOutranksANetworkFailure) {
    // The failing worker is blocked in its read when another worker's verdict
    // raises the stop request, so both outcomes are recorded: a stall of 3 s
    // ended by a cut, against an answer that comes after 0.3 s.
    const std::string stalledThenCut = "\"stall_after\": 0, \"stall_seconds\": 3, \"cut_after\": 0";
    struct Row {
        const char* label;
        std::vector<std::string> entries;
        std::string outcome;  // "false" or the kind (and code, when it is fixed)
    };
    const Row rows[] = {
        {"a network failure alone", {entryFor(0, stalledThenCut)}, "3"},
        {"a network failure beside a fall-back",
         {entryFor(0, stalledThenCut), entryFor(2, "\"delay_seconds\": 0.3, \"ignore_range\": true")}, "false"},
        {"an integrity failure beside a network failure",
         {entryFor(1, stalledThenCut),
          entryFor(3, "\"delay_seconds\": 0.3, \"extra_body\": 1, \"headers\": {\"Content-Length\": null}")},
         "4/200004"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        server->setScript(row.entries);
        bool retryable = false;
        const std::string outcome = outcomeOf(retryable);
        EXPECT_EQ(outcome.substr(0, row.outcome.size()), row.outcome) << outcome;
        if (row.outcome == "3") {
            EXPECT_TRUE(retryable);
        }
        if (row.outcome == "false") {
            EXPECT_TRUE(segmentStateGone());
        }
    }
}

TEST_F(SegmentedDownloadTest, ASystemFailureOutranksANetworkFailure) {
    // Worker 3 cannot write past 1 MiB, as under a quota, while worker 1 is
    // blocked in a read that ends in a cut; segments 0 and 2 are complete.
    QM_REQUIRE_STAND_IN("a cap on the size of the files the process writes (RLIMIT_FSIZE)");
    plant({full, absent, full, absent}, false);
    plantSameValidator();
    server->setScript({entryFor(1, "\"stall_after\": 0, \"stall_seconds\": 3, \"cut_after\": 0"),
                       entryFor(3, "\"delay_seconds\": 0.3")});
    bool retryable = true;
    std::string outcome;
    {
        ScopedFileSizeLimit limit(1 << 20);
        outcome = outcomeOf(retryable);
    }
    EXPECT_EQ(outcome.substr(0, 2), "5/") << outcome;
    EXPECT_FALSE(retryable);
}

// Whatever stops the download while the workers run, every worker has been
// told to stop and has ended when it throws: no segment is left to finish,
// and no file changes afterwards.
TEST_F(SegmentedDownloadTest, WhateverStopsTheDownloadEveryWorkerHasEndedWhenItThrows) {
    enum Stop { installerCancels, statusFileHeld, workerFails };
    struct Row {
        const char* label;
        Stop stop;
        std::string outcome;
        int failingSegment = -1;  // the worker that fails, for workerFails
    };
    const Row rows[] = {
        {"the installer's cancel", installerCancels, "2/1223"},
        // A reader that keeps the status file from being replaced fails the
        // coordinator's next report with 5 (a replaced file that is open).
        {"a report that fails", statusFileHeld, "5/5"},
        // Its answer comes after the others' first bytes.
        {"one worker's failure", workerFails, "3/100404", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        // About 5 s a segment: the stop comes long before any segment is done.
        std::vector<std::string> script;
        for (unsigned index = 0; index < 4; ++index) {
            script.push_back(entryFor(index, static_cast<int>(index) == row.failingSegment
                                                 ? "\"status\": 404, \"delay_seconds\": 1"
                                                 : "\"rate\": 524288"));
        }
        server->setScript(script);
        // Named, as the installer's is; one per row, since a named event
        // outlives its handles here (a file of the emulated machine).
        const std::wstring name = L"Local\\QuellmarkDownloadCancel-5e9a" + std::to_wstring(row.stop);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        ASSERT_NE(event, nullptr);
        installCancelEvent(EventHandle(event));

        std::vector<unsigned> started = {0, 1, 2, 3};
        if (row.failingSegment >= 0) started.erase(started.begin() + row.failingSegment);
        std::atomic<bool> sawBytes{false};
        HANDLE reader = INVALID_HANDLE_VALUE;
        std::thread installer([&] {
            sawBytes = waitForBytesIn(started);
            if (row.stop == installerCancels) SetEvent(event);
            if (row.stop == statusFileHeld) {
                reader = CreateFileW(paths.status.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            }
        });
        bool retryable = true;
        const std::string outcome = outcomeOf(retryable);
        installer.join();
        uint64_t sizes[4];
        for (unsigned index = 0; index < 4; ++index) sizes[index] = fileSizeOf(segmentPath(index));
        ASSERT_TRUE(sawBytes.load()) << "the segments never started";
        if (row.stop == statusFileHeld) {
            ASSERT_NE(reader, INVALID_HANDLE_VALUE) << "the status file could not be held";
        }
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_FALSE(retryable);
        // A worker still running would add bytes at 512 KiB/s.
        Sleep(300);
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
        for (unsigned index = 0; index < 4; ++index) {
            SCOPED_TRACE(testing::Message() << "segment " << index);
            const std::string bytes = readTestFile(segmentPath(index));
            EXPECT_EQ(bytes.size(), sizes[index]) << "the file changed after the download had ended";
            if (static_cast<int>(index) != row.failingSegment) {
                EXPECT_GT(bytes.size(), 0u);
            }
            EXPECT_LT(bytes.size(), segmentLength(index)) << "the worker was left to finish";
            EXPECT_TRUE(bytes == segmentBytes(index, bytes.size())) << "not the segment's first bytes";
        }
        EXPECT_EQ(readTestFile(cachePath(L"segments.validator.txt")), segmentsValidatorFor(server->etag()));
        EXPECT_FALSE(testPathExists(paths.part));
    }
}

TEST_F(SegmentedDownloadTest, ASegmentFileChangedBeforeTheMergeFailsIt) {
    plant({full, full, full, absent}, false);
    plantSameValidator();
    server->setScript({entryFor(3, "\"rate\": 1048576")});
    std::thread intruder([&] {
        if (!waitForBytesIn({3})) return;
        // Segment 0's worker ended long ago; the file grows behind its back.
        HANDLE file = CreateFileW(segmentPath(0).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const LARGE_INTEGER end{};
        SetFilePointerEx(file, end, nullptr, FILE_END);
        DWORD written = 0;
        WriteFile(file, "x", 1, &written, nullptr);
        CloseHandle(file);
    });
    bool retryable = true;
    const std::string outcome = outcomeOf(retryable);
    intruder.join();
    EXPECT_EQ(readTestFile(segmentPath(0)).size(), segmentLength(0) + 1) << "the change came too late";
    EXPECT_EQ(outcome, "5/13");
    EXPECT_FALSE(retryable);
}

// The merge asks for a cancellation before every block it copies: one that
// is already there when it begins lets no block through. (Without the
// check, the digest's own would stop the job only after the whole merge.)
TEST_F(SegmentedDownloadTest, ACancellationStopsTheMergeBeforeItsNextBlock) {
    plant({full, full, full, full}, false);
    SegmentSlot slots[segmentCount];
    std::wstring files[segmentCount];
    for (unsigned index = 0; index < segmentCount; ++index) {
        slots[index].firstByte = segmentFirst(index);
        slots[index].lastByte = segmentLast(index);
        files[index] = segmentPath(index);
    }
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    installCancelEvent(EventHandle(event));

    QM_EXPECT_FAILURE(mergeSegments(slots, files, paths, *progress), FailureKind::cancelled, ERROR_CANCELLED);
    EXPECT_EQ(readTestFile(paths.part).size(), 0u) << "a block was merged after the cancellation";
    for (unsigned index = 0; index < segmentCount; ++index) {
        EXPECT_EQ(readTestFile(segmentPath(index)).size(), segmentLength(index)) << "segment " << index;
    }
}

// The job itself on a payload of 8 MiB and more, in the protected cache a
// run prepares (stand-in only, as is every case here that needs private
// connection pools).
class SegmentedJobTest : public SegmentedDownloadTest {
protected:
    void useProtectedCache() {
        config.expectedSha256 = std::wstring(server->sha256().begin(), server->sha256().end());
        const std::wstring root = knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark";
        removeTestTree(root);
        cacheDir = root + L"\\InstallerCache\\" + config.expectedSha256;
        for (const std::wstring& level : {root, root + L"\\InstallerCache", cacheDir}) {
            makeTestDirectoryWithSddl(level, L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        }
        config.cacheDir = cacheDir;
        config.statusPath = cachePath(L"status.txt");
        paths = cachePathsIn(cacheDir);
    }
};

TEST_F(SegmentedJobTest, TheSegmentsAreUsedUnlessASingleStreamIsUnderWay) {
    struct Row {
        const char* label;
        int64_t partBytes;       // a prefix of the payload in payload.part; absent: no file
        const char* validator;   // validator.txt; "etag": the server's; null: no file
        bool segmented;
    };
    const Row rows[] = {
        {"nothing on disk", absent, nullptr, true},
        {"payload.part without validator.txt", 300000, nullptr, true},
        {"payload.part with an empty validator.txt", 300000, "", true},
        {"an empty payload.part with its validator", 0, "etag", true},
        {"payload.part with its validator: the single stream resumes", 300000, "etag", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        useProtectedCache();
        if (row.partBytes != absent) writeTestFile(paths.part, server->payload().substr(0, row.partBytes));
        if (row.validator != nullptr) {
            writeTestFile(paths.validator, std::string(row.validator) == "etag" ? server->etag() : row.validator);
        }

        EXPECT_NO_THROW(runDownloadJob(config));
        EXPECT_TRUE(readTestFile(paths.finalPayload) == server->payload()) << "payload.7z is not the payload";
        const std::vector<RecordedRequest> requests = server->requests(row.segmented ? 5 : 1);
        bool probed = false;
        for (const RecordedRequest& request : requests) probed = probed || request.header("Range") == "bytes=0-0";
        EXPECT_EQ(probed, row.segmented);
        if (row.segmented) {
            EXPECT_EQ(segmentRequests(requests).size(), 4u);
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].header("Range"), "bytes=300000-");
            EXPECT_EQ(requests[0].header("If-Range"), server->etag());
        }
    }
}

class SegmentedFallBackTest : public SegmentedDownloadTest {
protected:
    SegmentedFallBackTest() { needsPrivatePools = false; }
};

TEST_F(SegmentedFallBackTest, WithoutPrivateConnectionPoolsTheSingleStreamFetchesThePayload) {
    // Wine's own WinHTTP does not know the option; the stand-in can be told so.
    if (TestMachine::standIn()) {
        machine.setSetting("QM_PLATFORM_NO_POOLING_OPTION", "1");
    } else if (TestMachine::privatePools()) {
        GTEST_SKIP() << "needs a WinHTTP that refuses option 195: Wine's own (QM_WINE_STOCK=1 tools/test), "
                        "not tools/wine/build-winhttp's";
    }
    plant({100, absent, 100, absent}, false);
    plantSameValidator();

    EXPECT_FALSE(downloadSegmented(config, paths, *progress));
    EXPECT_TRUE(segmentStateGone());
    downloadSingleStream(config, paths, *progress);
    expectPayloadAssembled();

    const std::vector<RecordedRequest> requests = server->requests(1);
    ASSERT_EQ(requests.size(), 1u) << "the probe never left";
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[0].status, 200);
    const std::vector<ProgressLine> lines = progressLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].phase, "connecting");
    EXPECT_EQ(lines[1].phase, "connecting");
}

}  // namespace

namespace {

// A merge cut short (a full disk, a crash) leaves the segments it moved in
// payload.part and their files gone: the next call goes on from there and
// asks the server for nothing it already has, unless payload.part may be
// another's (a single stream's validator.txt beside it, another version, a
// length no merge leaves).
TEST_F(SegmentedDownloadTest, AMergeCutShortGoesOnWhereItStopped) {
    struct Row {
        const char* label;
        int64_t sizes[4];
        uint64_t partBytes;        // the payload's first bytes in payload.part
        bool singleStreamValidator;  // a validator.txt beside it
        bool sameVersion;          // segments.validator.txt names the server's version
        std::set<unsigned> asked;  // segments fetched from their first byte
    };
    const uint64_t firstTwo = segmentLength(0) + segmentLength(1);
    const Row rows[] = {
        {"two segments moved", {absent, absent, full, full}, firstTwo, false, true, {}},
        {"cut inside the third", {absent, absent, full, full}, firstTwo + 1000, false, true, {}},
        {"the last flushed but its file not yet removed", {absent, absent, absent, full},
         server->payload().size(), false, true, {}},
        {"a single stream's validator.txt beside it", {absent, absent, full, full}, firstTwo, true, true, {0, 1}},
        {"another version on the server", {absent, absent, full, full}, firstTwo, false, false, {0, 1, 2, 3}},
        {"shorter than the segments it would hold", {absent, absent, full, full}, firstTwo - 1, false, true, {0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        plant(row.sizes, false);
        writeTestFile(cachePath(L"segments.validator.txt"),
                      segmentsValidatorFor(row.sameVersion ? server->etag() : "\"qm-older\""));
        writeTestFile(paths.part, server->payload().substr(0, row.partBytes));
        if (row.singleStreamValidator) writeTestFile(paths.validator, server->etag());

        ASSERT_TRUE(downloadSegmented(config, paths, *progress));
        expectPayloadAssembled();
        for (unsigned index = 0; index < 4; ++index) EXPECT_FALSE(testPathExists(segmentPath(index))) << index;
        std::set<std::string> expected;
        for (unsigned index : row.asked) expected.insert(segmentRange(index));
        std::set<std::string> asked;
        for (const RecordedRequest& request : segmentRequests(server->requests(1 + row.asked.size()))) {
            asked.insert(request.header("Range"));
        }
        EXPECT_EQ(asked, expected);
        const std::vector<ProgressLine> lines = progressLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1].phase, "downloading");
        uint64_t found = 0;
        for (unsigned index = 0; index < 4; ++index) {
            if (!row.asked.contains(index)) found += segmentLength(index);
        }
        EXPECT_EQ(lines[1].bytesDone, found) << "the first line counts what was kept";
    }
}

// The workers need the segments' missing bytes beside whatever payload.part
// holds; the merge, which cuts payload.part back to what it keeps and then
// moves one segment at a time, needs one segment more; and each of the nine
// files the job keeps (four segments, payload.part, two validator files,
// status.txt and status.tmp) a cluster for its rounding. One byte less, and
// the segment state goes and the single stream, which needs one copy, runs.
TEST_F(SegmentedDownloadTest, TheSegmentsRunOnlyWhereTheDiskHoldsThemAndTheMerge) {
    // Under Wine a small tmpfs in the place of a cache level will not do:
    // Wine 8.0 reports a Unix mount point as a reparse point (attributes
    // 0x410, measured), which the cache directory's checks refuse.
    QM_REQUIRE_STAND_IN("a volume whose free space a test sets");
    const uint64_t size = server->payload().size();
    const uint64_t firstTwo = segmentLength(0) + segmentLength(1);
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(cacheDir.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                  &totalClusters));
    const uint64_t cluster = uint64_t{sectorsPerCluster} * bytesPerSector;
    // One segment and the rounding of nine files.
    const uint64_t one = segmentLength(0) + 9 * cluster;
    struct Row {
        const char* label;
        int64_t sizes[4];
        uint64_t partBytes;  // 'p' bytes, or with mergedPart the payload's first bytes
        uint64_t freeBytes;
        bool segmented;
        bool mergedPart = false;
    };
    const Row rows[] = {
        {"room for two copies", {absent, absent, absent, absent}, 0, 2 * size, true},
        {"room for the payload and one segment", {absent, absent, absent, absent}, 0, size + one, true},
        {"one cluster more", {absent, absent, absent, absent}, 0, size + one + cluster, true},
        {"one byte short", {absent, absent, absent, absent}, 0, size + one - 1, false},
        {"one cluster short", {absent, absent, absent, absent}, 0, size + one - cluster, false},
        {"room for one copy only", {absent, absent, absent, absent}, 0, size, false},
        {"resumed segments need less", {full, full, absent, absent}, 0, size - firstTwo + one, true},
        {"resumed segments, one byte short", {full, full, absent, absent}, 0, size - firstTwo + one - 1, false},
        {"an old payload.part counts as room for the merge", {absent, absent, absent, absent}, size / 2,
         size + 9 * cluster, true},
        {"an old payload.part three times the payload is freed only at the merge",
         {absent, absent, absent, absent}, 3 * size, size / 2, false},
        {"segments merged before need room for one more", {absent, absent, full, full}, firstTwo, one, true, true},
        {"segments merged before, one byte short", {absent, absent, full, full}, firstTwo, one - 1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        plant(row.sizes, false);
        plantSameValidator();
        if (row.partBytes > 0) {
            writeTestFile(paths.part, row.mergedPart ? server->payload().substr(0, row.partBytes)
                                                     : std::string(row.partBytes, 'p'));
        }
        machine.setSetting("QM_PLATFORM_DISK_FREE_BYTES", std::to_string(row.freeBytes).c_str());
        const bool segmented = downloadSegmented(config, paths, *progress);
        machine.setSetting("QM_PLATFORM_DISK_FREE_BYTES", "");
        EXPECT_EQ(segmented, row.segmented);
        const std::vector<RecordedRequest> requests = server->requests(1);
        if (row.segmented) {
            expectPayloadAssembled();
        } else {
            EXPECT_TRUE(segmentStateGone());
            EXPECT_EQ(progress->state().bytesDone, 0u);
            EXPECT_TRUE(segmentRequests(requests).empty()) << "only the probe went out";
        }
        if (!row.segmented && row.mergedPart) {
            // The merged segments go to the single stream, which fetches only the rest.
            EXPECT_EQ(readTestFile(paths.part).size(), row.partBytes);
            EXPECT_EQ(readTestFile(paths.validator), server->etag());
            downloadSingleStream(config, paths, *progress);
            expectPayloadAssembled();
            const std::vector<RecordedRequest> resumed = server->requests(2);
            ASSERT_EQ(resumed.size(), 2u);
            EXPECT_EQ(resumed[1].header("Range"), "bytes=" + std::to_string(row.partBytes) + "-");
            EXPECT_EQ(resumed[1].header("If-Range"), server->etag());
        }
    }
}

}  // namespace

namespace {

// What a run stopped inside the merge or the hand-over leaves, taken up by
// the next run: it keeps every byte that was flushed, trusts nothing the
// state does not prove, and leaves no segment file beside payload.7z.
TEST_F(SegmentedJobTest, WhatAStoppedMergeOrHandOverLeftIsTakenUpAndCleared) {
    const uint64_t size = server->payload().size();
    const uint64_t firstTwo = segmentLength(0) + segmentLength(1);
    constexpr int64_t some = 1000;
    struct Row {
        const char* label;
        int64_t sizes[4];
        std::string part;        // payload.part, if not empty
        bool singleStreamValidator;  // validator.txt holds the server's validator
        bool finalPayload;       // a verified payload.7z is there already
        std::set<std::string> ranges;  // the Range of each request but the probe
        bool probed;
    };
    const std::string older(firstTwo, 'o');  // an older version's merged segments
    const Row rows[] = {
        {"a hand-over stopped after validator.txt", {absent, absent, full, full},
         server->payload().substr(0, firstTwo), true, false, {"bytes=" + std::to_string(firstTwo) + "-"}, false},
        {"a merge stopped before its last delete", {absent, absent, absent, full}, server->payload(), false, false,
         {}, false},
        {"a segment file beside a verified payload.7z", {absent, absent, absent, full}, "", false, true, {}, false},
        {"an older merge's prefix beside a new run's first bytes", {absent, absent, some, some}, older, false,
         false, {segmentRange(0), segmentRange(1),
                 "bytes=" + std::to_string(segmentFirst(2) + some) + "-" + std::to_string(segmentLast(2)),
                 "bytes=" + std::to_string(segmentFirst(3) + some) + "-" + std::to_string(segmentLast(3))},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        useProtectedCache();
        plant(row.sizes, false);
        plantSameValidator();
        if (!row.part.empty()) writeTestFile(paths.part, row.part);
        if (row.singleStreamValidator) writeTestFile(paths.validator, server->etag());
        if (row.finalPayload) writeTestFile(paths.finalPayload, server->payload());

        EXPECT_NO_THROW(runDownloadJob(config));
        EXPECT_TRUE(readTestFile(paths.finalPayload) == server->payload()) << "payload.7z is not the payload";
        EXPECT_TRUE(segmentStateGone()) << "segment files stay beside payload.7z";
        const std::vector<RecordedRequest> requests = server->requests(row.ranges.size() + (row.probed ? 1 : 0));
        std::set<std::string> ranges;
        bool probed = false;
        for (const RecordedRequest& request : requests) {
            if (request.header("Range") == "bytes=0-0") {
                probed = true;
            } else {
                ranges.insert(request.header("Range"));
            }
        }
        EXPECT_EQ(probed, row.probed);
        EXPECT_EQ(ranges, row.ranges) << "of " << size << " bytes";
    }
}

// A scanner or backup agent reading a segment file (sharing reads and
// writes, not deletion) no longer fails the run: the file is emptied where it
// cannot be deleted, and goes in a later run once released.
TEST_F(SegmentedJobTest, ASegmentFileHeldByAReaderDoesNotFailTheRun) {
    struct Row {
        const char* label;
        const char* segmentsValidator;  // "etag": the server's
        unsigned held;
        size_t requests;  // with the probe
    };
    const Row rows[] = {
        {"held while the merge removes it", "etag", 1, 1},
        {"held when another version's segments are removed", "\"qm-older\"", 2, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        useProtectedCache();
        plant({full, full, full, full}, false);
        writeTestFile(cachePath(L"segments.validator.txt"),
                      segmentsValidatorFor(std::string(row.segmentsValidator) == "etag" ? server->etag()
                                                                                        : row.segmentsValidator));
        HANDLE reader = CreateFileW(segmentPath(row.held).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);

        EXPECT_NO_THROW(runDownloadJob(config));
        EXPECT_TRUE(readTestFile(paths.finalPayload) == server->payload()) << "payload.7z is not the payload";
        EXPECT_EQ(server->requests(row.requests).size(), row.requests);
        EXPECT_EQ(fileSizeOf(segmentPath(row.held)), 0u) << "the held file keeps its bytes";
        CloseHandle(reader);

        EXPECT_NO_THROW(runDownloadJob(config));
        EXPECT_TRUE(segmentStateGone()) << "the released file stays";
    }
}

// The order of the durable steps, where a failure shows it without a power
// cut: the merge removes a segment's file only once its bytes are flushed in
// payload.part, and the hand-over cuts payload.part back to the merged
// segments before validator.txt makes it the single stream's.
TEST_F(SegmentedDownloadTest, AFailedFlushShowsTheOrderOfTheDurableSteps) {
    QM_REQUIRE_STAND_IN("a flush that fails and a volume whose free space a test sets");
    const uint64_t firstTwo = segmentLength(0) + segmentLength(1);
    struct Row {
        const char* label;
        int64_t sizes[4];
        std::string part;
        const char* failingFlush;
        const char* freeBytes;  // null: the volume's own
    };
    const Row rows[] = {
        {"the merge's flush fails", {full, full, full, full}, "", "payload.part", nullptr},
        {"the hand-over's validator.txt cannot be flushed", {absent, absent, full, full},
         server->payload().substr(0, firstTwo) + std::string(1000, 'x'), "validator.txt", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        beginCase();
        plant(row.sizes, false);
        plantSameValidator();
        if (!row.part.empty()) writeTestFile(paths.part, row.part);
        machine.setSetting("QM_PLATFORM_FAIL_FLUSH", row.failingFlush);
        if (row.freeBytes != nullptr) machine.setSetting("QM_PLATFORM_DISK_FREE_BYTES", row.freeBytes);
        bool retryable = true;
        const std::string outcome = outcomeOf(retryable);
        machine.setSetting("QM_PLATFORM_FAIL_FLUSH", "");
        machine.setSetting("QM_PLATFORM_DISK_FREE_BYTES", "");
        EXPECT_EQ(outcome, "5/1117");
        if (row.part.empty()) {
            EXPECT_EQ(fileSizeOf(segmentPath(0)), segmentLength(0)) << "segment-0.part went before its flush";
        } else {
            EXPECT_EQ(fileSizeOf(paths.part), firstTwo) << "validator.txt came before the cut";
        }
    }
}

}  // namespace
