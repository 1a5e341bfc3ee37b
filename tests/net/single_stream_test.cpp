// The single-stream download against the release server: each row is the
// state left on disk, the server's scripted replies, and what the call must
// send, end with, and leave behind.
#include <cstdint>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "transfer/request_layer.h"
#include "transfer/single_stream.h"

namespace {

constexpr const char* absent = "";            // a request header that was not sent
constexpr const char* noFile = "<no file>";   // a file that is not there

// A row's outcome: the Failure it throws, or none when the call completes.
using Outcome = std::optional<Failure>;
// An outcome's code when the builds' answers differ and the row is about
// something else.
constexpr uint32_t anyCode = UINT32_MAX;

// A row names only what differs from a fresh download that completes.
struct Row {
    const char* label;
    size_t partBytes = 0;                   // a prefix of the payload on disk
    std::optional<std::string> validator = std::nullopt;  // validator.txt; none: no file
    std::string script = "[]";              // the server's replies, a JSON array
    std::string range = absent;             // the Range line expected
    std::string ifRange = absent;           // the If-Range line expected
    Outcome outcome = std::nullopt;
    std::optional<size_t> partAfter = std::nullopt;  // payload.part's size afterwards (a prefix of the payload)
    std::optional<std::string> validatorAfter = std::nullopt;  // validator.txt afterwards; noFile when removed
    // A cap on the size of every file the process writes, as a quota would
    // set (stand-in only); 0: none.
    uint64_t fileSizeLimit = 0;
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
        if (!expected) {
            try {
                download();
            } catch (const Failure& failure) {
                ADD_FAILURE() << "failed: kind " << static_cast<int>(failure.kind) << " code " << failure.code;
            }
            return;
        }
        const Failure failure = failureOf([&] { download(); });
        EXPECT_EQ(failure.kind, expected->kind);
        if (expected->code != anyCode) {
            EXPECT_EQ(failure.code, expected->code);
        }
        EXPECT_EQ(failure.retryable, expected->retryable);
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
    const Failure network38{FailureKind::network, ERROR_HANDLE_EOF, true};
    const std::vector<Row> rows = {
        {.label = "fresh: a plain GET, the validator stored", .partAfter = size, .validatorAfter = good},
        {.label = "an empty file counts as fresh", .validator = "", .partAfter = size, .validatorAfter = good},
        {.label = "resume from the file's size",
         .partBytes = 100000,
         .validator = good,
         .range = "bytes=100000-",
         .ifRange = good,
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a full-size file with a validator asks for nothing more and gets 416",
         .partBytes = size,
         .validator = good,
         .range = "bytes=" + total + "-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 100416, true},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "data without a validator starts over", .partBytes = 100000, .partAfter = size, .validatorAfter = good},
        {.label = "data with an empty validator starts over",
         .partBytes = 100000,
         .validator = "",
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a validator with a line break counts as none",
         .partBytes = 100000,
         .validator = good + "\n",
         .partAfter = size,
         .validatorAfter = good},
        // A record of zeros is what a power cut during its write can leave;
        // any byte outside printable ASCII made every request fail before.
        {.label = "a validator of NUL bytes counts as none",
         .partBytes = 100000,
         .validator = std::string(good.size(), '\0'),
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a validator with a byte above 0x7E counts as none",
         .partBytes = 100000,
         .validator = good + "\xfc",
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a validator of 1,025 bytes counts as none",
         .partBytes = 100000,
         .validator = std::string(1025, 'v'),
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a changed validator: the server sends everything",
         .partBytes = 100000,
         .validator = R"("stale")",
         .range = "bytes=100000-",
         .ifRange = R"("stale")",
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a 200 to a resume, cut short: no byte of the old file is left behind",
         .partBytes = 300000,
         .validator = good,
         .script = R"([{"ignore_range": true, "cut_after": 100000}])",
         .range = "bytes=300000-",
         .ifRange = good,
         .outcome = network38,
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "a 206 under another validator",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"ETag": "\"other\""}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 200002, true},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "a 206 without any validator is accepted",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"ETag": null, "Last-Modified": null}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .partAfter = size,
         .validatorAfter = good},
        {.label = "a 206 to a plain GET",
         .script = R"([{"status": 206, "headers": {"Content-Range": "bytes 0-99/)" + total + R"("}}])",
         .outcome = Failure{FailureKind::network, 200001, false},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "a bad Content-Range on resume",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"Content-Range": "bytes 100000-)" + std::to_string(size - 1) + R"(/*"}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 200001, false},
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "416 to a resume: start over next time",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"status": 416}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 100416, true},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "416 to a plain GET",
         .script = R"([{"status": 416}])",
         .outcome = Failure{FailureKind::network, 100416, false},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "302 is not followed",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"status": 302}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 100302, false},
         .partAfter = 100000,
         .validatorAfter = good},
        // 12030 on the stand-in, Winsock's 10054 under Wine (measured).
        {.label = "a reset where the status line belongs is retried",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"reset": true}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, anyCode, true},
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "404",
         .script = R"([{"status": 404}])",
         .outcome = Failure{FailureKind::network, 100404, false},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "503 is retried",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"status": 503}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 100503, true},
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "a Content-Length that is not the body",
         .script = R"([{"headers": {"Content-Length": "5"}}])",
         .outcome = Failure{FailureKind::network, 200003, false},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "a Content-Length with a sign",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"Content-Length": "+)" + std::to_string(size - 100000) + R"("}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 200003, false},
         .partAfter = 100000,
         .validatorAfter = good},
        // Apache with gzip forced answers so although asked for identity.
        {.label = "a 200 in gzip is refused before its first byte",
         .script = R"([{"headers": {"Content-Encoding": "gzip"}}])",
         .outcome = Failure{FailureKind::network, 200005, false},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "a 206 in gzip is refused and leaves the resumable bytes",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"Content-Encoding": "gzip"}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 200005, false},
         .partAfter = 100000,
         .validatorAfter = good},
        // A proxy that adds its own header: the second one codes the body.
        {.label = "gzip in a second Content-Encoding is refused before anything is stored",
         .script = R"([{"headers": {"Content-Encoding": ["identity", "gzip"]}}])",
         .outcome = Failure{FailureKind::network, 200005, false},
         .partAfter = 0,
         .validatorAfter = noFile},
        {.label = "a 206 with gzip in a second Content-Encoding keeps the resumable bytes",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"Content-Encoding": ["identity", "gzip"]}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 200005, false},
         .partAfter = 100000,
         .validatorAfter = good},
        // A compressing proxy that ignores Range answers a resume so: the
        // refusal must not cost what is already kept.
        {.label = "a 200 in gzip to a resume is refused and keeps the bytes and their validator",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"ignore_range": true, "headers": {"Content-Encoding": "gzip"}}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = Failure{FailureKind::network, 200005, false},
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "an identity coding in any case is the payload itself",
         .script = R"([{"headers": {"Content-Encoding": "IDENTITY"}}])",
         .partAfter = size,
         .validatorAfter = good},
        {.label = "no validator at all is stored as empty",
         .script = R"([{"etag": null, "last_modified": null}])",
         .partAfter = size,
         .validatorAfter = ""},
        {.label = "a stored validator too long to read back starts over",
         .partBytes = 100000,
         .validator = std::string(5000, 'v'),
         .partAfter = size,
         .validatorAfter = good},
        {.label = "an ETag of 5,000 bytes is stored as none",
         .script = R"([{"etag": "\")" + std::string(4998, 'x') + R"(\""}])",
         .partAfter = size,
         .validatorAfter = ""},
        {.label = "a body past the payload size",
         .script = R"([{"headers": {"Content-Length": null}, "extra_body": 70000}])",
         .outcome = Failure{FailureKind::integrity, 200004, false},
         .validatorAfter = good},
        // Short of its Content-Length the body ends with the connection, in
        // good order or not, and the count tells the program it is short.
        {.label = "a body cut short of its length: the bytes stay, 38 to retry",
         .script = R"([{"cut_after": 100000}])",
         .outcome = network38,
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "a body closed in good order short of its length: the same",
         .script = R"([{"close_after": 100000}])",
         .outcome = network38,
         .partAfter = 100000,
         .validatorAfter = good},
        {.label = "a write that fails under a quota: what is on disk stays, and only it is counted",
         .outcome = Failure{FailureKind::system, anyCode, false},
         .partAfter = 300000,
         .validatorAfter = good,
         .fileSizeLimit = 300000},
        {.label = "a range that ends before the payload does",
         .partBytes = 100000,
         .validator = good,
         .script = R"([{"headers": {"Content-Range": "bytes 100000-199999/)" + total +
                   R"(", "Content-Length": "100000"}, "cut_after": 100000}])",
         .range = "bytes=100000-",
         .ifRange = good,
         .outcome = network38,
         .partAfter = 200000,
         .validatorAfter = good},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The quota is RLIMIT_FSIZE, which Wine's files do not meet.
        if (row.fileSizeLimit != 0 && !TestMachine::standIn()) continue;
        lay(row);
        {
            std::optional<ScopedFileSizeLimit> quota;
            if (row.fileSizeLimit != 0) quota.emplace(row.fileSizeLimit);
            expectOutcome(row.outcome);
        }
        const std::vector<RecordedRequest> sent = server.requests(1);
        ASSERT_EQ(sent.size(), 1u) << "exactly one request per call";
        EXPECT_EQ(sent[0].header("Range"), row.range);
        EXPECT_EQ(sent[0].header("If-Range"), row.ifRange);
        EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
        EXPECT_EQ(sent[0].header("Cache-Control"), "no-cache");
        if (!row.outcome) {
            EXPECT_TRUE(readTestFile(paths.part) == payload) << "payload.part is not the payload";
            EXPECT_EQ(progress->state().bytesDone, size);
        } else {
            expectPart(row.partAfter);
            // What the final line will count: the bytes on disk, less the
            // part of a chunk whose write failed.
            const uint64_t onDisk = readTestFile(paths.part).size();
            EXPECT_LE(progress->state().bytesDone, onDisk);
            if (row.fileSizeLimit == 0) {
                EXPECT_EQ(progress->state().bytesDone, onDisk);
            } else {
                EXPECT_LT(onDisk - progress->state().bytesDone, chunkBufferSize);
            }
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
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_HANDLE_EOF)) << "the body ends, and is counted short";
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

// A whole body in answer to a resume starts the count again: the first
// "downloading" line says 0 bytes at 0 bytes a second, not the kept bytes nor
// the speed of an earlier attempt, even when no body byte follows it.
TEST_F(SingleStreamTest, AWholeBodyToAResumeCountsFromZeroFromItsFirstLine) {
    const std::string statusBefore = "ZTR_PROGRESS|retrying|100000|" + std::to_string(payload.size()) + "|";
    writeTestFile(paths.part, payload.substr(0, 100000));
    writeTestFile(paths.validator, server.etag());
    // An earlier attempt's line: 100,000 bytes in its 1 s window.
    progress->openSpeedWindow(1000);
    progress->setDone(100000);
    progress->reportAt(phase::retrying, 38, true, 2000);
    ASSERT_EQ(readTestFile(paths.status).rfind(statusBefore + "100000|", 0), 0u) << readTestFile(paths.status);

    server.script(R"([{"ignore_range": true, "cut_after": 0}])");
    const Failure failure = failureOf([&] { download(); });
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_HANDLE_EOF));
    EXPECT_EQ(server.requests(1).at(0).header("Range"), "bytes=100000-");
    EXPECT_EQ(readTestFile(paths.part).size(), 0u);
    // The handshake and the head take more than a tick, so the window that
    // opened before the request has time in it.
    EXPECT_EQ(readTestFile(paths.status), "ZTR_PROGRESS|downloading|0|" + std::to_string(payload.size()) + "|0|0|0\n");
    EXPECT_EQ(progress->state().bytesDone, 0u);
}

// A server that stops sending mid-body is given up after the receive
// timeout (5 s), not waited on for ever; the bytes so far stay. The stall
// lasts a minute: had it been sat out, the body would have ended whole and
// the download succeeded, so the failure itself bounds the wait.
TEST_F(SingleStreamTest, AStalledBodyFailsAfterTheReceiveTimeout) {
    QM_TIMING_DEPENDENT("waits out the 5 s receive timeout");
    server.script("[{\"stall_after\": 200000, \"stall_seconds\": 60}]");
    const ULONGLONG start = GetTickCount64();
    const Failure failure = failureOf([&] { download(); });
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(failure.kind, FailureKind::network);
    EXPECT_TRUE(failure.retryable);
    EXPECT_GE(elapsed, 4000u);
    EXPECT_GT(readTestFile(paths.part).size(), 0u);
}

// A server whose head never ends (a header line every 0.5 s) is given up on
// after the request's own receive-response timeout, 10 s, with a retryable
// 12002; nothing is written.
TEST_F(SingleStreamTest, AHeadThatNeverEndsFailsAfterTheReceiveResponseTimeout) {
    // Wine 8.0's own WinHTTP bounds each wait for a header line by that
    // timeout, not the head, so a steady drip is waited on until the server
    // stops; the tier's (tools/wine/build-winhttp) bounds the head as Windows.
    if (!TestMachine::privatePools()) {
        GTEST_SKIP() << "needs the receive-response timeout bounding the whole head (Wine's own WinHTTP bounds "
                        "each line): tools/wine/build-winhttp's DLL does";
    }
    QM_TIMING_DEPENDENT("waits out the 10 s receive-response timeout and bounds it below 60 s");
    server.script("[{\"header_drip\": 0.5}]");
    const ULONGLONG start = GetTickCount64();
    const Failure failure = failureOf([&] { download(); });
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(failure.kind, FailureKind::network);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_TRUE(failure.retryable);
    EXPECT_GE(elapsed, receiveResponseTimeoutMs - 100);
    EXPECT_LT(elapsed, 60000u) << "waited for the drip to end";
    EXPECT_EQ(readTestFile(paths.part), "");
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
