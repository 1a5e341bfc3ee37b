// What the Wine tier's WinHTTP does with option 195 (private connection
// pools), the reply's timeouts, interim replies and reads of a slow body,
// where the tier relies on it (Windows build only). The run names its
// winhttp.dll in QM_WINHTTP: set, it is the one of tools/wine/build-winhttp;
// empty, Wine's own, which refuses the option.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/owner.h"
#include "core/release_info.h"
#include "release_server_session.h"
#include "test_machine.h"

namespace {

constexpr DWORD disableGlobalPooling = 195;  // WINHTTP_OPTION_DISABLE_GLOBAL_POOLING

bool runAsksForPrivatePools() {
    const char* dll = std::getenv("QM_WINHTTP");
    return dll != nullptr && *dll != '\0';
}

WinHttpHandle openSession() {
    WinHttpHandle session(
        WinHttpOpen(L"qm-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    EXPECT_TRUE(session.valid()) << GetLastError();
    return session;
}

// The error of WinHttpSetOption(195) with a DWORD of that size; 0 for success.
DWORD poolingOptionError(HINTERNET handle, DWORD size) {
    unsigned char value[8] = {1};
    return WinHttpSetOption(handle, disableGlobalPooling, value, size) ? 0 : GetLastError();
}

TEST(WineWinHttpFacts, OnlyASessionTakesThePoolingOptionAndOnlyAsADword) {
    const WinHttpHandle session = openSession();
    const WinHttpHandle connection(WinHttpConnect(session.get(), L"example.test", 443, 0));
    ASSERT_TRUE(connection.valid()) << GetLastError();
    const WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                                   WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(request.valid()) << GetLastError();
    const bool patched = runAsksForPrivatePools();
    struct Row {
        const char* label;
        HINTERNET handle;
        DWORD size;
        DWORD error;      // tools/wine/build-winhttp's DLL, as Windows documents
        DWORD wineError;  // Wine 8.0's own
    };
    const Row rows[] = {
        {"a session, a DWORD", session.get(), sizeof(DWORD), 0, ERROR_WINHTTP_INVALID_OPTION},
        {"a session, two bytes", session.get(), 2, ERROR_INVALID_PARAMETER, ERROR_WINHTTP_INVALID_OPTION},
        {"a session, eight bytes", session.get(), 8, ERROR_INVALID_PARAMETER, ERROR_WINHTTP_INVALID_OPTION},
        {"a connect handle", connection.get(), sizeof(DWORD), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE,
         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"a request handle", request.get(), sizeof(DWORD), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE,
         ERROR_WINHTTP_INVALID_OPTION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(poolingOptionError(row.handle, row.size), patched ? row.error : row.wineError)
            << "QM_WINHTTP=" << (patched ? std::getenv("QM_WINHTTP") : "(unset)");
    }
    EXPECT_EQ(TestMachine::privatePools(), patched);
}

// The compiled-in release URL, which tests/server/with_server --netns answers
// on port 443 of the release host.
struct ReleaseTarget {
    std::wstring host;
    std::wstring path;
};

ReleaseTarget releaseTarget() {
    const std::wstring url(releaseInfo.sourceUrl);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    EXPECT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) << GetLastError();
    return {std::wstring(parts.lpszHostName, parts.dwHostNameLength),
            std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength)};
}

// GET of the payload's first byte in the session, read to its end so that
// the connection is given back to its pool; the error of the first call that
// failed, 0 when all went well.
DWORD fetchFirstByte(HINTERNET session) {
    const ReleaseTarget target = releaseTarget();
    const WinHttpHandle connection(WinHttpConnect(session, target.host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
    if (!connection.valid()) return GetLastError();
    const WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   WINHTTP_FLAG_SECURE));
    if (!request.valid()) return GetLastError();
    const wchar_t range[] = L"Range: bytes=0-0\r\n";
    if (!WinHttpSendRequest(request.get(), range, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        return GetLastError();
    }
    char buffer[64];
    DWORD read = 0;
    do {
        if (!WinHttpReadData(request.get(), buffer, sizeof(buffer), &read)) return GetLastError();
    } while (read != 0);
    return 0;
}

class WineWinHttpServerFacts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ReleaseServerSession::available()) GTEST_SKIP() << "needs the test release server (tests/server/with_server)";
    }

    static WinHttpHandle openPoolSession(bool privatePool) {
        WinHttpHandle session = openSession();
        DWORD disable = 1;
        if (privatePool) {
            EXPECT_TRUE(WinHttpSetOption(session.get(), disableGlobalPooling, &disable, sizeof(disable)))
                << GetLastError();
        }
        return session;
    }
};

// Each row: two requests, one in each of two sessions (or both in the first),
// and whether the server saw them on one connection. The first session stays
// open while the second asks, so a private pool is alive and idle then.
TEST_F(WineWinHttpServerFacts, APrivatePoolsConnectionsServeOnlyItsOwnSession) {
    QM_REQUIRE_PRIVATE_POOLS();
    struct Row {
        const char* label;
        bool firstPrivate;
        bool secondPrivate;
        bool sameSession;
        bool sameConnection;
    };
    const Row rows[] = {
        // Wine's process-wide pool, as Windows' global one.
        {"two sessions of the global pool share it", false, false, false, true},
        {"a private session takes nothing from the global pool", false, true, false, false},
        {"a private session gives nothing to the global pool", true, false, false, false},
        {"two private sessions share nothing", true, true, false, false},
        {"a private session reuses its own connection", true, true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ReleaseServerSession server;
        const WinHttpHandle first = openPoolSession(row.firstPrivate);
        ASSERT_EQ(fetchFirstByte(first.get()), 0u);
        if (row.sameSession) {
            ASSERT_EQ(fetchFirstByte(first.get()), 0u);
        } else {
            const WinHttpHandle second = openPoolSession(row.secondPrivate);
            ASSERT_EQ(fetchFirstByte(second.get()), 0u);
        }
        const std::vector<RecordedRequest> requests = server.requests(2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].connection == requests[1].connection, row.sameConnection)
            << "connections " << requests[0].connection << " and " << requests[1].connection;
    }
}

// A private pool's idle connection goes with its session; one of the global
// pool stays for the next session (Wine keeps it 30 s, its collector looks
// every 5 s), so a close seen well within that came from the session's end.
TEST_F(WineWinHttpServerFacts, ClosingAPrivateSessionClosesItsIdleConnection) {
    QM_REQUIRE_PRIVATE_POOLS();
    ReleaseServerSession server;
    {
        const WinHttpHandle shared = openPoolSession(false);
        ASSERT_EQ(fetchFirstByte(shared.get()), 0u);
    }
    {
        const WinHttpHandle owner = openPoolSession(true);
        ASSERT_EQ(fetchFirstByte(owner.get()), 0u);
    }
    const std::vector<RecordedRequest> requests = server.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_NE(requests[0].connection, requests[1].connection);
    EXPECT_TRUE(server.connectionEnded(requests[1].connection, 20000)) << "the private pool's connection stayed open";
    EXPECT_FALSE(server.connectionEnded(requests[0].connection, 0)) << "the global pool's connection was closed";
}

// Windows bounds each wait for the reply's head by the receive timeout and
// the whole head by the receive-response timeout; Wine 8.0 reads the head
// with only the receive-response timeout, infinite by default (measured: a
// status line 10 s late is read, a head dripped line by line is never cut).
TEST_F(WineWinHttpServerFacts, TheReplysHeadIsBoundedAsWindowsDocuments) {
    QM_REQUIRE_PRIVATE_POOLS();
    QM_TIMING_DEPENDENT("waits out receive timeouts of 1 and 2 s");
    struct Row {
        const char* label;
        std::string script;
        int receiveMs;
        DWORD receiveResponseMs;  // 0: WinHTTP's default
    };
    const Row rows[] = {
        {"a status line later than the receive timeout", R"({"delay_seconds": 4})", 1000, 0},
        // Every line well within the receive timeout; only the bound on the
        // whole head can end it (the server gives up after minutes).
        {"a head dripped past the receive-response timeout", R"({"header_drip": 0.25})", 2000, 1500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ReleaseServerSession server;
        server.setScript({row.script});
        // A pool of its own: no idle connection of an earlier row is taken.
        const WinHttpHandle session = openPoolSession(true);
        ASSERT_TRUE(WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, row.receiveMs)) << GetLastError();
        if (row.receiveResponseMs != 0) {
            DWORD value = row.receiveResponseMs;
            ASSERT_TRUE(WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                                         sizeof(value)))
                << GetLastError();
        }
        EXPECT_EQ(fetchFirstByte(session.get()), static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    }
}

// The status of a GET of the payload's first byte in the session (its body
// read to the end), or the error of the first call that failed.
struct FirstByteAnswer {
    DWORD error = 0;
    DWORD status = 0;
};

FirstByteAnswer answerToFirstByte(HINTERNET session) {
    const ReleaseTarget target = releaseTarget();
    const WinHttpHandle connection(WinHttpConnect(session, target.host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
    if (!connection.valid()) return {GetLastError()};
    const WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   WINHTTP_FLAG_SECURE));
    if (!request.valid()) return {GetLastError()};
    const wchar_t range[] = L"Range: bytes=0-0\r\n";
    if (!WinHttpSendRequest(request.get(), range, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        return {GetLastError()};
    }
    FirstByteAnswer answer;
    DWORD size = sizeof(answer.status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return {GetLastError()};
    }
    return answer;
}

// Windows skips interim (1xx) answers, their header lines included, and
// reads the final one. Wine 8.0's read_reply skips the status line of a
// "100 Continue" and takes the empty line after it for the next status line
// (12152), and takes any other 1xx for the final answer;
// winhttp-interim-responses.patch skips them, within the receive-response
// timeout, so an endless storm of them ends with 12002.
TEST_F(WineWinHttpServerFacts, InterimAnswersAreSkippedAsWindowsSkipsThem) {
    struct Row {
        const char* label;
        std::string script;
        FirstByteAnswer patched;  // tools/wine/build-winhttp's DLL, as Windows
        FirstByteAnswer stock;    // Wine 8.0's own
    };
    const Row rows[] = {
        {"100 Continue, then the answer", R"({"interim": [100]})", {0, 206}, {ERROR_WINHTTP_INVALID_SERVER_RESPONSE}},
        {"103 Early Hints with a header line, then the answer", R"({"interim": [103]})", {0, 206}, {0, 103}},
        {"100 Continue answers without end", R"({"continue_storm": 0.25})", {ERROR_WINHTTP_TIMEOUT},
         {ERROR_WINHTTP_INVALID_SERVER_RESPONSE}},
    };
    const bool patched = runAsksForPrivatePools();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ReleaseServerSession server;
        server.setScript({row.script});
        const WinHttpHandle session = openPoolSession(patched);
        // Each answer well within the receive timeout; only the bound on the
        // whole head ends the storm (the server gives up after minutes).
        ASSERT_TRUE(WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 5000)) << GetLastError();
        DWORD bound = 1500;
        ASSERT_TRUE(WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &bound, sizeof(bound)))
            << GetLastError();
        const FirstByteAnswer answer = answerToFirstByte(session.get());
        const FirstByteAnswer& expected = patched ? row.patched : row.stock;
        EXPECT_EQ(answer.error, expected.error) << "QM_WINHTTP=" << (patched ? std::getenv("QM_WINHTTP") : "(unset)");
        EXPECT_EQ(answer.status, expected.status);
    }
}

// Wine 8.0's read_data fills the whole buffer it is given before it returns,
// so a WinHttpReadData of 64 KiB over a body that has stopped short of that
// waits for the receive timeout, and fails with the bytes that had come
// (10060 where Windows gives 12002); WinHttpQueryDataAvailable waits only
// until some data is there, and a read of no more than it counted returns
// those bytes at once. The server sends 1,000 bytes, then nothing for far
// longer than the test may take.
TEST_F(WineWinHttpServerFacts, AReadOfWhatIsAvailableReturnsWhatHasArrived) {
    struct Row {
        const char* label;
        bool askFirst;    // WinHttpQueryDataAvailable before each read
        size_t bytes;     // read before the failure
        DWORD wineError;  // of the call that ends the loop, Wine 8.0's and the tier's alike
    };
    const Row rows[] = {
        {"a read of 64 KiB alone", false, 0, WSAETIMEDOUT},
        {"a read of what was counted available", true, 1000, WSAETIMEDOUT},
    };
    const ReleaseTarget target = releaseTarget();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ReleaseServerSession server;
        server.setScript({R"({"stall_after": 1000, "stall_seconds": 600})"});
        const WinHttpHandle session = openPoolSession(runAsksForPrivatePools());
        ASSERT_TRUE(WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 1000)) << GetLastError();
        const WinHttpHandle connection(
            WinHttpConnect(session.get(), target.host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
        ASSERT_TRUE(connection.valid()) << GetLastError();
        const WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                       WINHTTP_FLAG_SECURE));
        ASSERT_TRUE(request.valid()) << GetLastError();
        ASSERT_TRUE(WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                       0, 0))
            << GetLastError();
        ASSERT_TRUE(WinHttpReceiveResponse(request.get(), nullptr)) << GetLastError();
        std::vector<char> buffer(65536);
        size_t received = 0;
        DWORD error = 0;
        for (;;) {
            DWORD asked = static_cast<DWORD>(buffer.size());
            if (row.askFirst) {
                DWORD available = 0;
                if (!WinHttpQueryDataAvailable(request.get(), &available)) {
                    error = GetLastError();
                    break;
                }
                ASSERT_NE(available, 0u) << "the body ended early";
                asked = std::min(asked, available);
            }
            DWORD read = 0;
            if (!WinHttpReadData(request.get(), buffer.data(), asked, &read)) {
                error = GetLastError();
                break;
            }
            ASSERT_NE(read, 0u) << "the body ended early";
            if (row.askFirst) {
                EXPECT_EQ(read, asked);
            }
            received += read;
        }
        EXPECT_EQ(received, row.bytes);
        EXPECT_EQ(error, row.wineError);
    }
}

}  // namespace
