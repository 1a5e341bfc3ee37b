// The request layer against the release server over real TLS: what it sends,
// how it judges statuses and range headers, and what it reads back.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/release_info.h"
#include "net_fixture.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"

namespace {

class RequestLayerTest : public NetTest {
protected:
    // A private pool needs an option that Wine's WinHTTP lacks; there the
    // same checks run on a request that shares the global pool.
    HttpRequest open() {
        const std::wstring url(releaseInfo.sourceUrl);
        if (std::optional<HttpRequest> http = HttpRequest::open(url, ConnectionPool::own)) return std::move(*http);
        return std::move(*HttpRequest::open(url, ConnectionPool::shared));
    }

    std::string body(HttpRequest& http) {
        std::string bytes;
        std::vector<char> buffer(chunkBufferSize);
        for (size_t count; (count = http.readChunk(buffer.data(), buffer.size())) != 0;) {
            bytes.append(buffer.data(), count);
        }
        return bytes;
    }
};

TEST_F(RequestLayerTest, ARangeRequestSendsItsHeaderLinesAndReadsTheRange) {
    HttpRequest http = open();
    ASSERT_EQ(http.sendRangeRequest(100, 199, ""), 206u);
    http.checkContentRange(100, 199, payload.size());
    const std::string validator = http.readValidator();
    EXPECT_EQ(validator.substr(0, 4), "\"qm-") << validator;
    EXPECT_EQ(body(http), payload.substr(100, 100));

    HttpRequest again = open();
    ASSERT_EQ(again.sendRangeRequest(0, 0, validator), 206u);
    again.checkContentRange(0, 0, payload.size());
    EXPECT_EQ(body(again), payload.substr(0, 1));

    const std::vector<RecordedRequest> sent = server.requests(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=100-199");
    EXPECT_EQ(sent[0].header("If-Range"), "");
    EXPECT_EQ(sent[1].header("Range"), "bytes=0-0");
    EXPECT_EQ(sent[1].header("If-Range"), validator);
    for (const RecordedRequest& request : sent) {
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_EQ(widenAscii(request.header("User-Agent")), releaseInfo.userAgent);
    }
}

// WinHTTP adds Host, the agent and "Connection: Keep-Alive" to the
// program's lines, and nothing else (Wine 8.0 sends them in that order:
// User-Agent, Host, Connection; the stand-in sends Host first).
TEST_F(RequestLayerTest, WinHttpAddsHostAgentAndKeepAliveAndNothingElse) {
    HttpRequest http = open();
    ASSERT_EQ(http.sendRangeRequest(0, 0, server.etag()), 206u);
    const std::vector<RecordedRequest> sent = server.requests(1);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> lines;
    for (const auto& [name, value] : sent[0].headers) lines.push_back(name + ": " + value);
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "Accept-Encoding: identity",
        "Cache-Control: no-cache",
        "Connection: Keep-Alive",
        "Host: " + std::string(releaseInfo.releaseHost.begin(), releaseInfo.releaseHost.end()),
        "If-Range: " + server.etag(),
        "Range: bytes=0-0",
        "User-Agent: " + std::string(releaseInfo.userAgent.begin(), releaseInfo.userAgent.end()),
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(RequestLayerTest, StatusesComeBackAsSentAndFailAsTheirCode) {
    struct Row {
        int status;
        bool retryable;
    };
    // 302 must come back as itself: a followed redirect would show as 200 or
    // as a second request in the record.
    const Row rows[] = {{302, false}, {404, false}, {408, true}, {429, true}, {500, true}, {503, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        server.script("[{\"status\": " + std::to_string(row.status) + "}]");
        HttpRequest http = open();
        const uint32_t status = http.sendRangeRequest(0, 0, "");
        EXPECT_EQ(status, static_cast<uint32_t>(row.status));
        const Failure failure = failureOf([&] { statusFailure(status); });
        EXPECT_EQ(failure.kind, FailureKind::network);
        EXPECT_EQ(failure.code, 100000u + static_cast<uint32_t>(row.status));
        EXPECT_EQ(failure.retryable, row.retryable);
        EXPECT_EQ(server.requests(1).size(), 1u);
    }
}

// A request that cannot be sent, or whose status line never comes, says
// nothing about the server's payload: the next attempt may well succeed.
TEST_F(RequestLayerTest, AFailureToSendOrToReceiveTheHeadIsRetryable) {
    struct Row {
        const char* label;
        std::string script = "[]";  // the server's replies
        bool refused = false;       // nothing listens where the request goes
        uint32_t code = 0;          // as the stand-in's WinHTTP says it
        std::vector<uint32_t> wineCodes = {};  // the answers Wine's can give
        size_t requestsSeen = 0;          // by the server
    };
    const Row rows[] = {
        {.label = "connection refused", .refused = true, .code = ERROR_WINHTTP_CANNOT_CONNECT},
        {.label = "a reset where the status line belongs",
         .script = R"([{"reset": true}])",
         .code = ERROR_WINHTTP_CONNECTION_ERROR,
         .wineCodes = wineResetCodes,
         .requestsSeen = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Under Wine the host name leads to the one server of the run's
        // network namespace; only the stand-in can be sent elsewhere.
        if (row.refused && !TestMachine::standIn()) continue;
        server.script(row.script);
        std::optional<ScopedRefusedConnections> refusing;
        if (row.refused) refusing.emplace();
        HttpRequest http = open();
        const Failure failure = failureOf([&] { http.sendRangeRequest(0, 0, ""); });
        EXPECT_EQ(failure.kind, FailureKind::network);
        EXPECT_TRUE(failure.retryable);
        if (TestMachine::standIn()) {
            EXPECT_EQ(failure.code, row.code);
        } else {
            EXPECT_NE(std::find(row.wineCodes.begin(), row.wineCodes.end(), failure.code), row.wineCodes.end())
                << failure.code;
        }
        const std::vector<RecordedRequest> seen = server.requests(row.requestsSeen);
        ASSERT_EQ(seen.size(), row.requestsSeen);
        for (const RecordedRequest& request : seen) EXPECT_EQ(request.status, 0) << "an answer went out";
    }
}

// The status line is waited for as long as the receive timeout, 5 s, and
// no longer: a stall of a minute is not sat out (had it been, the status
// line would have come and the send succeeded), however slow the machine.
TEST_F(RequestLayerTest, AStatusLineLaterThanTheReceiveTimeoutFailsAfterFiveSeconds) {
    // tools/wine/build-winhttp's DLL, which has the private pools, bounds it.
    if (!TestMachine::privatePools()) {
        GTEST_SKIP() << "Wine's own WinHTTP does not bound the wait for the status line by the receive timeout "
                        "(measured: a status line 10 s late is read); tools/wine/build-winhttp's DLL does";
    }
    QM_TIMING_DEPENDENT("waits out the 5 s receive timeout");
    server.script(R"([{"delay_seconds": 60}])");
    HttpRequest http = open();
    const ULONGLONG start = GetTickCount64();
    const Failure failure = failureOf([&] { http.sendRangeRequest(0, 0, ""); });
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(failure.kind, FailureKind::network);
    EXPECT_TRUE(failure.retryable);
    EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_GE(elapsed, 4500u);
}

// A head that never ends, whose lines or 100 Continue answers each come well
// within the receive timeout, fails with a retryable 12002 by the request's
// own bound on the whole head. The stand-in's default bound is raised to an
// hour here, and the server gives up after 120 s by cutting the connection
// (another code): only the bound that the request sets gives 12002. The
// tier's WinHTTP (tools/wine/build-winhttp) answers as the stand-in does.
TEST_F(RequestLayerTest, AHeadThatNeverEndsFailsByTheRequestsOwnBound) {
    struct Row {
        const char* label;
        const char* script;
        uint32_t wineCode;  // as Wine 8.0's own WinHTTP says it (measured); 0: not shown there
    };
    const Row rows[] = {
        // Wine 8.0 bounds each read of the head by the option, not the head,
        // so a line every 0.2 s is waited on until the server cuts it.
        {"a header line every 0.2 s", R"([{"header_drip": 0.2}])", 0},
        // Wine 8.0 reads the empty line after "100 Continue" as the next
        // status line, which it refuses at once.
        {"a 100 Continue answer every 0.2 s", R"([{"continue_storm": 0.2}])",
         ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    };
    if (TestMachine::standIn()) machine.setSetting("QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS", "3600000");
    const bool asWindows = TestMachine::standIn() || TestMachine::privatePools();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (!asWindows && row.wineCode == 0) continue;
        server.script(row.script);
        HttpRequest http = open();
        const Failure failure = failureOf([&] { http.sendRangeRequest(0, 0, ""); });
        EXPECT_EQ(failure.kind, FailureKind::network);
        EXPECT_TRUE(failure.retryable);
        EXPECT_EQ(failure.code, asWindows ? static_cast<uint32_t>(ERROR_WINHTTP_TIMEOUT) : row.wineCode);
    }
}

TEST_F(RequestLayerTest, TheRangeHeadersOfAPartialAnswerAreChecked) {
    const std::string total = std::to_string(payload.size());
    struct Row {
        const char* label;
        std::string headers;  // JSON object of header overrides
        uint32_t code;        // 0: accepted
    };
    const Row rows[] = {
        {"as served", "{}", 0},
        {"no Content-Length", "{\"Content-Length\": null}", 0},
        {"identity in capitals", "{\"Content-Encoding\": \"IDENTITY\"}", 0},
        {"no Content-Range", "{\"Content-Range\": null}", 200001},
        {"an asterisk as total", "{\"Content-Range\": \"bytes 0-0/*\"}", 200001},
        {"unit capitalised", "{\"Content-Range\": \"Bytes 0-0/" + total + "\"}", 200001},
        {"total one below", "{\"Content-Range\": \"bytes 0-0/" + std::to_string(payload.size() - 1) + "\"}", 200001},
        {"another range", "{\"Content-Range\": \"bytes 0-1/" + total + "\"}", 200001},
        {"a plus sign in Content-Length", "{\"Content-Length\": \"+1\"}", 200003},
        {"a trailing letter in Content-Length", "{\"Content-Length\": \"1x\"}", 200003},
        {"gzip", "{\"Content-Encoding\": \"gzip\"}", 200005},
        {"identity and gzip in one", "{\"Content-Encoding\": \"identity, gzip\"}", 200005},
        {"identity, then gzip in a second header", "{\"Content-Encoding\": [\"identity\", \"gzip\"]}", 200005},
        {"identity twice", "{\"Content-Encoding\": [\"identity\", \"Identity\"]}", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        server.script("[{\"headers\": " + row.headers + "}]");
        HttpRequest http = open();
        ASSERT_EQ(http.sendRangeRequest(0, 0, ""), 206u);
        if (row.code == 0) {
            EXPECT_NO_THROW(http.checkContentRange(0, 0, payload.size()));
            continue;
        }
        const Failure failure = failureOf([&] { http.checkContentRange(0, 0, payload.size()); });
        EXPECT_EQ(failure.kind, FailureKind::network);
        EXPECT_EQ(failure.code, row.code);
        EXPECT_FALSE(failure.retryable);
    }
}

TEST_F(RequestLayerTest, TheValidatorIsTheStrongTagElseTheDate) {
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    struct Row {
        const char* label;
        std::string entry;
        std::string validator;
    };
    const Row rows[] = {
        {"strong tag", "{\"etag\": \"\\\"v1\\\"\"}", "\"v1\""},
        {"weak tag", "{\"etag\": \"W/\\\"v1\\\"\"}", date},
        {"no tag", "{\"etag\": null}", date},
        {"a one-byte tag is strong", "{\"etag\": \"x\"}", "x"},
        {"neither", "{\"etag\": null, \"last_modified\": null}", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        server.script("[" + row.entry + "]");
        HttpRequest http = open();
        ASSERT_EQ(http.sendRangeRequest(0, 0, ""), 206u);
        EXPECT_EQ(http.readValidator(), row.validator);
    }
}

TEST_F(RequestLayerTest, AHeaderIsReadFromItsFirstOccurrenceAndAnAbsentOneIsEmpty) {
    HttpRequest http = open();
    ASSERT_EQ(http.sendRangeRequest(0, 9, ""), 206u);
    EXPECT_EQ(http.queryHeader(WINHTTP_QUERY_CONTENT_LENGTH), L"10");
    EXPECT_EQ(http.queryHeader(WINHTTP_QUERY_CONTENT_ENCODING), L"");
}

TEST_F(RequestLayerTest, AnIndexWalksEveryOccurrenceOfAHeader) {
    server.script(R"([{"headers": {"Content-Encoding": ["identity", "gzip"]}}])");
    HttpRequest http = open();
    ASSERT_EQ(http.sendRangeRequest(0, 0, ""), 206u);
    EXPECT_EQ(http.queryHeader(WINHTTP_QUERY_CONTENT_ENCODING), L"identity");
    DWORD index = 0;
    EXPECT_EQ(http.queryOccurrence(WINHTTP_QUERY_CONTENT_ENCODING, index).value_or(L"<none>"), L"identity");
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(http.queryOccurrence(WINHTTP_QUERY_CONTENT_ENCODING, index).value_or(L"<none>"), L"gzip");
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(http.queryOccurrence(WINHTTP_QUERY_CONTENT_ENCODING, index).has_value());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
    DWORD absentIndex = 0;
    EXPECT_FALSE(http.queryOccurrence(WINHTTP_QUERY_LOCATION, absentIndex).has_value());
}

TEST_F(RequestLayerTest, AWinHttpWithoutThePoolingOptionDeclinesTheParallelPath) {
    struct Row {
        const char* label;
        const char* setting;  // QM_PLATFORM_NO_POOLING_OPTION
    };
    const Row rows[] = {
        {"the option is unknown: 12009", "1"},
        {"the option is refused as an invalid parameter: 87", "87"},
    };
    if (!TestMachine::standIn() && TestMachine::privatePools()) {
        GTEST_SKIP() << "needs a WinHTTP that refuses option 195: Wine's own (QM_WINE_STOCK=1 tools/test), "
                        "not tools/wine/build-winhttp's";
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Wine's own WinHTTP does not know the option at all (measured: 12009).
        if (!TestMachine::standIn() && std::string(row.setting) != "1") continue;
        if (TestMachine::standIn()) machine.setSetting("QM_PLATFORM_NO_POOLING_OPTION", row.setting);
        std::optional<HttpRequest> http;
        EXPECT_NO_THROW(http = HttpRequest::open(std::wstring(releaseInfo.sourceUrl), ConnectionPool::own));
        EXPECT_FALSE(http.has_value());
        EXPECT_TRUE(server.requests().empty());
    }
}

}  // namespace
