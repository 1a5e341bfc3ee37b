// The single-stream download against the release server: each row is the
// state left on disk, the server's scripted replies, and what the call must
// send, end with, and leave behind.
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "transfer/single_stream.h"

namespace {

constexpr const char* absent = "";            // a request header that was not sent
constexpr const char* noFile = "<no file>";   // a file that is not there

struct Outcome {
    FailureKind kind;  // 0: the call returned
    uint32_t code;
    bool retryable;
};
constexpr Outcome completes{static_cast<FailureKind>(0), 0, false};

struct Row {
    const char* label;
    size_t partBytes;                       // a prefix of the payload on disk
    std::optional<std::string> validator;   // validator.txt, absent when empty optional
    std::string script;                     // the server's replies, a JSON array
    std::string range;                      // the Range line expected, or absent
    std::string ifRange;                    // the If-Range line expected, or absent
    Outcome outcome;
    std::optional<size_t> partAfter;        // payload.part's size afterwards (a prefix of the payload)
    std::optional<std::string> validatorAfter;  // validator.txt afterwards; "" when removed
};

class SingleStreamTest : public NetTest {
protected:
    void download() { downloadSingleStream(config, paths, *progress); }
    std::string tag() const { return server.etag(); }

    void lay(const Row& row) {
        deleteFileIfPresent(paths.part);
        deleteFileIfPresent(paths.validator);
        if (row.partBytes > 0) writeTestFile(paths.part, payload.substr(0, row.partBytes));
        if (row.validator) writeTestFile(paths.validator, *row.validator);
        server.script(row.script);
    }

    void expectOutcome(const Outcome& expected) {
        if (expected.kind == completes.kind) {
            try {
                download();
            } catch (const Failure& failure) {
                ADD_FAILURE() << "failed: kind " << static_cast<int>(failure.kind) << " code " << failure.code;
            }
            return;
        }
        const Failure failure = failureOf([&] { download(); });
        EXPECT_EQ(failure.kind, expected.kind);
        EXPECT_EQ(failure.code, expected.code);
        EXPECT_EQ(failure.retryable, expected.retryable);
    }

    void expectPart(std::optional<size_t> size) {
        if (!size) return;
        const std::string part = readTestFile(paths.part);
        EXPECT_EQ(part.size(), *size);
        EXPECT_TRUE(part == payload.substr(0, part.size())) << "payload.part is not a prefix of the payload";
    }
};

TEST_F(SingleStreamTest, ResumesRestartsOrFailsAsTheStateAndTheServerSay) {
    const std::string good = tag();
    const size_t size = payload.size();
    const std::string total = std::to_string(size);
    const Outcome network38{FailureKind::network, ERROR_HANDLE_EOF, true};
    const std::vector<Row> rows = {
        {"fresh: a plain GET, the validator stored", 0, std::nullopt, "[]", absent, absent, completes, size, good},
        {"an empty file counts as fresh", 0, std::string(""), "[]", absent, absent, completes, size, good},
        {"resume from the file's size", 100000, good, "[]", "bytes=100000-", good, completes, size, good},
        {"a full-size file with a validator asks for nothing more and gets 416", size, good, "[]",
         "bytes=" + total + "-", good, {FailureKind::network, 100416, true}, 0, noFile},
        {"data without a validator starts over", 100000, std::nullopt, "[]", absent, absent, completes, size, good},
        {"data with an empty validator starts over", 100000, std::string(""), "[]", absent, absent, completes, size,
         good},
        {"a validator with a line break counts as none", 100000, good + "\n", "[]", absent, absent, completes, size,
         good},
        {"a validator of 1,025 bytes counts as none", 100000, std::string(1025, 'v'), "[]", absent, absent, completes,
         size, good},
        {"a changed validator: the server sends everything", 100000, std::string("\"stale\""), "[]", "bytes=100000-",
         "\"stale\"", completes, size, good},
        {"a 206 under another validator", 100000, good, "[{\"headers\": {\"ETag\": \"\\\"other\\\"\"}}]", "bytes=100000-", good,
         {FailureKind::network, 200002, true}, 0, noFile},
        {"a 206 without any validator is accepted", 100000, good, "[{\"headers\": {\"ETag\": null, \"Last-Modified\": null}}]",
         "bytes=100000-", good, completes, size, good},
        {"a 206 to a plain GET", 0, std::nullopt,
         "[{\"status\": 206, \"headers\": {\"Content-Range\": \"bytes 0-99/" + total + "\"}}]", absent, absent,
         {FailureKind::network, 200001, false}, 0, noFile},
        {"a bad Content-Range on resume", 100000, good,
         "[{\"headers\": {\"Content-Range\": \"bytes 100000-" + std::to_string(size - 1) + "/*\"}}]",
         "bytes=100000-", good, {FailureKind::network, 200001, false}, 100000, good},
        {"416 to a resume: start over next time", 100000, good, "[{\"status\": 416}]", "bytes=100000-", good,
         {FailureKind::network, 100416, true}, 0, noFile},
        {"416 to a plain GET", 0, std::nullopt, "[{\"status\": 416}]", absent, absent,
         {FailureKind::network, 100416, false}, 0, noFile},
        {"302 is not followed", 100000, good, "[{\"status\": 302}]", "bytes=100000-", good,
         {FailureKind::network, 100302, false}, 100000, good},
        {"404", 0, std::nullopt, "[{\"status\": 404}]", absent, absent, {FailureKind::network, 100404, false}, 0,
         noFile},
        {"503 is retried", 100000, good, "[{\"status\": 503}]", "bytes=100000-", good,
         {FailureKind::network, 100503, true}, 100000, good},
        {"a Content-Length that is not the body", 0, std::nullopt, "[{\"headers\": {\"Content-Length\": \"5\"}}]",
         absent, absent, {FailureKind::network, 200003, false}, 0, noFile},
        {"a Content-Length with a sign", 100000, good,
         "[{\"headers\": {\"Content-Length\": \"+" + std::to_string(size - 100000) + "\"}}]", "bytes=100000-", good,
         {FailureKind::network, 200003, false}, 100000, good},
        {"gzip is not looked at on this path", 0, std::nullopt, "[{\"headers\": {\"Content-Encoding\": \"gzip\"}}]",
         absent, absent, completes, size, good},
        {"no validator at all is stored as empty", 0, std::nullopt, "[{\"etag\": null, \"last_modified\": null}]",
         absent, absent, completes, size, std::string("")},
        {"a body past the payload size", 0, std::nullopt,
         "[{\"headers\": {\"Content-Length\": null}, \"extra_body\": 70000}]", absent, absent,
         {FailureKind::integrity, 200004, false}, std::nullopt, good},
        {"a range that ends before the payload does", 100000, good,
         "[{\"headers\": {\"Content-Range\": \"bytes 100000-199999/" + total +
             "\", \"Content-Length\": \"100000\"}, \"cut_after\": 100000}]",
         "bytes=100000-", good, network38, 200000, good},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        lay(row);
        expectOutcome(row.outcome);
        const std::vector<RecordedRequest> sent = server.requests(1);
        ASSERT_EQ(sent.size(), 1u) << "exactly one request per call";
        EXPECT_EQ(sent[0].header("Range"), row.range);
        EXPECT_EQ(sent[0].header("If-Range"), row.ifRange);
        EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
        EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");
        if (row.outcome.kind == completes.kind) {
            EXPECT_TRUE(readTestFile(paths.part) == payload) << "payload.part is not the payload";
            EXPECT_EQ(progress->state.bytesDone, size);
        } else {
            expectPart(row.partAfter);
        }
        if (row.validatorAfter) {
            EXPECT_EQ(testPathExists(paths.validator) ? readTestFile(paths.validator) : noFile,
                      *row.validatorAfter);
        }
    }
}

// A body past the payload's end: nothing beyond the limit reaches the disk,
// and what came before it stays.
TEST_F(SingleStreamTest, ABodyPastThePayloadNeverWritesBeyondIt) {
    server.script("[{\"headers\": {\"Content-Length\": null}, \"extra_body\": 70000}]");
    const Failure failure = failureOf([&] { download(); });
    EXPECT_EQ(failure.kind, FailureKind::integrity);
    EXPECT_EQ(failure.code, 200004u);
    const std::string part = readTestFile(paths.part);
    EXPECT_LE(part.size(), payload.size());
    EXPECT_TRUE(part == payload.substr(0, part.size()));
}

// A connection that ends early keeps what arrived; the next call resumes
// from there and asks only for the rest.
TEST_F(SingleStreamTest, AnEarlyEndKeepsTheBytesAndTheNextCallResumes) {
    server.script("[{\"cut_after\": 300000}]");
    const Failure failure = failureOf([&] { download(); });
    EXPECT_EQ(failure.kind, FailureKind::network);
    EXPECT_TRUE(failure.retryable);
    const size_t kept = readTestFile(paths.part).size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 300000u);

    server.script("[]");
    download();
    EXPECT_TRUE(readTestFile(paths.part) == payload);
    const std::vector<RecordedRequest> sent = server.requests(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(sent[0].bodyBytes, payload.size() - kept);
}

// A server that stops sending mid-body is given up after the receive
// timeout (5 s), not waited on for ever; the bytes so far stay.
TEST_F(SingleStreamTest, AStalledBodyFailsAfterTheReceiveTimeout) {
    server.script("[{\"stall_after\": 200000, \"stall_seconds\": 12}]");
    const ULONGLONG start = GetTickCount64();
    const Failure failure = failureOf([&] { download(); });
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(failure.kind, FailureKind::network);
    EXPECT_TRUE(failure.retryable);
    EXPECT_GE(elapsed, 4000u);
    EXPECT_LT(elapsed, 11500u) << "waited for the stall to end instead of timing out";
    EXPECT_GT(readTestFile(paths.part).size(), 0u);
}

// A cancel request stops the transfer after at most one more chunk, and the
// bytes on disk stay for the next run.
TEST_F(SingleStreamTest, CancellationStopsTheTransferAndKeepsItsBytes) {
    server.script("[{\"rate\": 400000}]");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    installCancelEvent(EventHandle(event));
    std::thread canceller([&] {
        // Once some of the body has arrived.
        for (int i = 0; i < 400 && readTestFile(paths.part).size() < 100000; ++i) Sleep(25);
        SetEvent(event);
    });
    const Failure failure = failureOf([&] { download(); });
    canceller.join();
    EXPECT_EQ(failure.kind, FailureKind::cancelled);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_CANCELLED));
    const std::string part = readTestFile(paths.part);
    EXPECT_GE(part.size(), 100000u);
    EXPECT_LT(part.size(), payload.size());
    EXPECT_TRUE(part == payload.substr(0, part.size()));
    EXPECT_FALSE(readTestFile(paths.validator).empty());
}

}  // namespace
