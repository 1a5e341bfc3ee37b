// One segment worker on its own thread against the test release server: what
// it asks for, what it writes, and what it leaves in its slot.
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "core/failure.h"
#include "core/cancel_probe.h"
#include "segmented/segment_worker.h"
#include "segmented_fixture.h"
#include "transfer/request_layer.h"

namespace {

constexpr int64_t none = -1;
constexpr int64_t whole = -2;    // the segment's length
constexpr int64_t oneOver = -3;  // one byte more
constexpr int64_t oneShort = -4;  // one byte less
constexpr int64_t aPrefix = -5;   // the segment's first bytes, as many as came
// The segment's first bytes up to a quota, the last chunk only in part:
// received counts the whole chunks written.
constexpr int64_t upToTheQuota = -6;

class SegmentWorkerTest : public SegmentedServerTest {
protected:
    static constexpr unsigned segment = 1;

    int64_t resolve(int64_t size) const {
        const auto length = static_cast<int64_t>(segmentLength(segment));
        return size == whole ? length : size == oneOver ? length + 1 : size == oneShort ? length - 1 : size;
    }

    // Runs the worker on a thread of its own, as the coordinator does.
    void runWorker(SegmentSlot& slot, std::atomic<bool>& stopRequested) {
        slot.firstByte = segmentFirst(segment);
        slot.lastByte = segmentLast(segment);
        const SegmentJob job{config.sourceUrl, config.expectedSize, server->etag()};
        std::thread worker(SegmentWorker, segmentPath(segment), std::ref(slot), std::cref(job),
                           std::ref(stopRequested));
        worker.join();
    }
};

TEST_F(SegmentWorkerTest, BringsItsSegmentToCompletionOrRecordsWhyNot) {
    const std::string length = std::to_string(segmentLength(segment));
    struct Row {
        const char* label;
        int64_t fileBefore;  // none: no file
        std::string entry;   // script fields for its request
        bool stopBefore;
        int kind;             // of the recorded failure; 0 none
        uint32_t code;        // 0: any code of that kind
        bool parallelUnavailable;
        int64_t fileAfter;    // none: no file
        int64_t askedFrom;    // offset of its request in the segment; none: no request
        // A cap on the size of every file the process writes, as a quota
        // would set (stand-in only); 0: none.
        uint64_t fileSizeLimit = 0;
    };
    const Row rows[] = {
        {"a complete file needs no request", whole, "", false, 0, 0, false, whole, none},
        {"a missing file is created and filled", none, "", false, 0, 0, false, whole, 0},
        {"a partial file asks for its tail", 1000, "", false, 0, 0, false, whole, 1000},
        {"a file longer than its segment", oneOver, "", false, 5, 13, false, oneOver, none},
        {"200: the validator no longer matches", none, "\"ignore_range\": true", false, 0, 0, true, 0, 0},
        {"206 with another tag", none, "\"headers\": {\"ETag\": \"\\\"qm-other\\\"\"}", false, 0, 0, true, 0, 0},
        {"a status it does not accept", 1000, "\"status\": 503", false, 3, 100503, false, 1000, 1000},
        {"a wrong Content-Range", none, "\"headers\": {\"Content-Range\": \"bytes 0-0/" +
                                           std::to_string(server->payload().size()) + "\"}",
         false, 3, 200001, false, 0, 0},
        {"gzip in a second Content-Encoding: nothing written",
         none, "\"headers\": {\"Content-Encoding\": [\"identity\", \"gzip\"]}", false, 3, 200005, false, 0, 0},
        {"a body longer than its range", none, "\"extra_body\": 100000, \"headers\": {\"Content-Length\": null}",
         false, 4, 200004, false, aPrefix, 0},
        {"a body that ends one byte early", none, "\"cut_after\": " + std::to_string(segmentLength(segment) - 1),
         false, 3, ERROR_HANDLE_EOF, false, oneShort, 0},
        {"another worker's stop request", none, "", true, 0, 0, false, none, none},
        {"a write that fails under a quota", none, "", false, 5, 0, false, upToTheQuota, 0, 300000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The quota is RLIMIT_FSIZE, which Wine's files do not meet.
        if (row.fileSizeLimit != 0 && !TestMachine::standIn()) continue;
        beginCase();
        if (row.fileBefore != none) {
            writeTestFile(segmentPath(segment), row.fileBefore == oneOver
                                                    ? std::string(static_cast<size_t>(resolve(oneOver)), 'x')
                                                    : segmentBytes(segment, resolve(row.fileBefore)));
        }
        // The entry applies to the request whatever range it asks.
        if (!row.entry.empty()) server->setScript({entry(row.entry)});

        SegmentSlot slot;
        std::atomic<bool> stopRequested{row.stopBefore};
        {
            std::optional<ScopedFileSizeLimit> quota;
            if (row.fileSizeLimit != 0) quota.emplace(row.fileSizeLimit);
            runWorker(slot, stopRequested);
        }

        EXPECT_TRUE(slot.finished.load());
        EXPECT_EQ(slot.failure ? static_cast<int>(slot.failure->kind) : 0, row.kind);
        if (row.code != 0 && slot.failure) {
            EXPECT_EQ(slot.failure->code, row.code);
        }
        if (row.kind == 3 && slot.failure) {
            EXPECT_EQ(slot.failure->retryable, row.code != 200001 && row.code != 200005);
        }
        EXPECT_EQ(slot.parallelUnavailable, row.parallelUnavailable);
        EXPECT_EQ(stopRequested.load(), row.stopBefore || row.kind != 0 || row.parallelUnavailable);

        const std::string after = readTestFile(segmentPath(segment));
        if (row.fileAfter == none) {
            EXPECT_FALSE(testPathExists(segmentPath(segment)));
        } else if (row.fileAfter == oneOver) {
            EXPECT_EQ(after.size(), static_cast<size_t>(resolve(oneOver)));
        } else if (row.fileAfter == upToTheQuota) {
            EXPECT_EQ(after.size(), row.fileSizeLimit);
            EXPECT_TRUE(after == segmentBytes(segment, after.size())) << "not the segment's first bytes";
            // What the coordinator sums for the final line: never more than
            // is on disk, and short of it by less than the failed chunk.
            EXPECT_LE(slot.received.load(), after.size());
            EXPECT_LT(after.size() - slot.received.load(), chunkBufferSize);
        } else {
            // Every chunk before one that would run past the segment is kept.
            if (row.fileAfter == aPrefix) {
                EXPECT_LE(after.size(), segmentLength(segment));
            } else {
                EXPECT_EQ(after.size(), static_cast<size_t>(resolve(row.fileAfter)));
            }
            EXPECT_TRUE(after == segmentBytes(segment, after.size())) << "not the segment's first bytes";
            EXPECT_EQ(slot.received.load(), after.size());
        }

        const std::vector<RecordedRequest> requests = server->requests(row.askedFrom == none ? 0 : 1);
        if (row.askedFrom == none) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(segmentFirst(segment) + row.askedFrom) +
                                                        "-" + std::to_string(segmentLast(segment)));
            EXPECT_EQ(requests[0].header("If-Range"), server->etag());
        }
    }
}

TEST_F(SegmentWorkerTest, ACancellationDuringTheTransferIsRecordedAndStopsTheOthers) {
    server->setScript({entry("\"rate\": 262144")});
    // Named, as the installer's is.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\QuellmarkDownloadCancel-5e9a");
    ASSERT_NE(event, nullptr);
    installCancelEvent(EventHandle(event));
    SegmentSlot slot;
    std::atomic<bool> stopRequested{false};
    slot.firstByte = segmentFirst(segment);
    slot.lastByte = segmentLast(segment);
    const SegmentJob job{config.sourceUrl, config.expectedSize, server->etag()};
    std::thread worker(SegmentWorker, segmentPath(segment), std::ref(slot), std::cref(job), std::ref(stopRequested));
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (slot.received.load() == 0 && GetTickCount64() < deadline) Sleep(10);
    SetEvent(event);
    worker.join();

    EXPECT_GT(slot.received.load(), 0u);
    EXPECT_LT(slot.received.load(), segmentLength(segment));
    ASSERT_TRUE(slot.failure.has_value());
    EXPECT_EQ(slot.failure->kind, FailureKind::cancelled);
    EXPECT_EQ(slot.failure->code, 1223u);
    EXPECT_TRUE(stopRequested.load());
    EXPECT_EQ(readTestFile(segmentPath(segment)).size(), slot.received.load());
}

}  // namespace
