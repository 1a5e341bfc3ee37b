// The stand-in's WinHTTP against a real TLS server on loopback: the test
// release server (run under tests/server/with_server, ctest entry
// platform_winhttp_tests) for scripted answers, and canned_tls_server.py for
// what that server will not do (a repeated header, TLS 1.3 only). Each row
// states what the program relies on WinHTTP to do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/win32.h"

#include <bcrypt.h>

#include "cng_test_support.h"

// Exercises the WinHTTP, handle and CNG calls the program depends on and compares what they
// return, down to the exact error code. Most cases put a scripted answer in place, open an
// Exchange (session, connection, request), then send, receive, query headers and read the body in
// that order, since each step needs the one before. Settings reach the code under test through
// environment variables read when a session opens, so every script or ScopedEnv has to be set up
// before the Exchange it is meant for. The release server is one shared process, and its script
// file is state that passes from case to case; answers it cannot give come from a CannedServer
// that lives for one scope. The last cases send nothing and run without any server.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Any agent will do: these cases test the stand-in, not the product.
const wchar_t* const agent = L"Quellmark-Setup/test";
const wchar_t* const plainHeaders = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";

// Each byte becomes one wide character with no decoding, so this is right for ASCII text only.
// Hosts, paths and header lines built in these tests stay within that range.
std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A character of 0x80 or above turns into '?', so an unexpected one shows up as a mismatch in a
// comparison instead of being cut down to some other byte.
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Opened as binary so the payload keeps its exact bytes. A file that cannot be opened gives an
// empty string; CannedServer then turns that into port 0, which its users test for.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Sets an environment variable for a scope (the stand-in reads its settings
// when a session opens) and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied before setenv replaces it, because the pointer getenv gave may not
    // survive the change. Where an Exchange is to see the new value, declare this object first:
    // the Exchange is then also closed before the old value returns.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before must become unset again, not empty, since code that tests
    // getenv for null can tell the two apart.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    // Empty means the variable did not exist before. An existing variable with an empty value is
    // held as an empty string.
    std::optional<std::string> old_;
};

// What with_server exported.
struct ReleaseServer {
    // Directory shared with the server process: script.json is written here to choose answers, and
    // requests.jsonl is read back to see what arrived.
    std::string controlDir;
    std::string host;
    std::string caFile;
    int port = 0;
    // The whole release file in memory. Expected bodies are slices of it, so a range such as bytes
    // 10-19 is checked against substr(10, 10).
    std::string payload;
    std::wstring path;  // with_server's default release path
};

// The lambda runs once, on the first call, and its result serves the rest of the process. Values
// such as caFile therefore keep what with_server exported even while a ScopedEnv has changed
// SSL_CERT_FILE. The pointer stays valid until the process ends and is null when the tests run
// without the server.
const ReleaseServer* releaseServer() {
    static const std::optional<ReleaseServer> server = []() -> std::optional<ReleaseServer> {
        // All seven must be present, or the server counts as absent. QM_PLATFORM_CONNECT_TO is
        // tested for but not stored: the WinHTTP under test reads it itself, and without it the
        // release host would not lead to the local server.
        const char* names[] = {"QM_TEST_SERVER_CONTROL_DIR", "QM_TEST_SERVER_PORT", "QM_TEST_SERVER_PAYLOAD",
                               "QM_TEST_SERVER_PATH", "QM_TEST_SERVER_HOST", "SSL_CERT_FILE", "QM_PLATFORM_CONNECT_TO"};
        for (const char* name : names) {
            if (std::getenv(name) == nullptr) return std::nullopt;
        }
        ReleaseServer found;
        found.controlDir = std::getenv("QM_TEST_SERVER_CONTROL_DIR");
        found.host = std::getenv("QM_TEST_SERVER_HOST");
        found.caFile = std::getenv("SSL_CERT_FILE");
        found.port = std::atoi(std::getenv("QM_TEST_SERVER_PORT"));
        found.payload = readFile(std::getenv("QM_TEST_SERVER_PAYLOAD"));
        found.path = widen(std::getenv("QM_TEST_SERVER_PATH"));
        return found;
    }();
    return server ? &*server : nullptr;
}

// Declares the named variable in the caller's own scope, so it cannot be wrapped in a block of its
// own. GTEST_SKIP returns from the enclosing function, which is why this has to stand directly in
// a test body and before anything that uses the server.
#define QM_REQUIRE_RELEASE_SERVER(server)                                                                    \
    const ReleaseServer* server = releaseServer();                                                           \
    if (server == nullptr) {                                                                                 \
        GTEST_SKIP() << "needs the test release server: run under tests/server/with_server "                 \
                        "(ctest -R platform_winhttp_tests)";                                                 \
    }

// Replaces script.json whole, so the server never reads half of it.
void writeScript(const ReleaseServer& server, const std::string& entries) {
    // The entries go between the brackets of a JSON array: none, or objects separated by commas.
    // An empty string gives {"responses": []}, which puts the server back to its normal answers,
    // and tests write that at their end.
    const std::string path = server.controlDir + "/script.json";
    {
        // The inner scope closes the stream, and so flushes it, before the rename below. Renaming
        // an open file could put a partly written script in place.
        std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
        out << "{\"responses\": [" << entries << "]}";
    }
    std::filesystem::rename(path + ".tmp", path);
}

// Fills "{size}", "{last}" and "{host}" in an expected text.
std::string expand(std::string text, const ReleaseServer& server) {
    // Byte positions count from 0, so for a payload of 5000 bytes {size} becomes 5000 and {last}
    // 4999. "bytes 1000-{last}/{size}" then reads "bytes 1000-4999/5000", as Content-Range states
    // it.
    const std::pair<std::string, std::string> fields[] = {
        {"{size}", std::to_string(server.payload.size())},
        {"{last}", std::to_string(server.payload.size() - 1)},
        {"{host}", server.host},
    };
    for (const auto& [name, value] : fields) {
        // The search starts again from the beginning after each replacement, so a field's value
        // must not contain its own placeholder, or the loop would not end.
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
    }
    return text;
}

// The argument is evaluated first, so GetLastError is read right after the call it belongs to.
// Success gives 0 without looking at the last error, which a successful call may have left at an
// older value.
DWORD errorOf(BOOL ok) {
    return ok ? 0 : GetLastError();
}

// Several tests fill this by position (host, path, tls12, receiveTimeoutMs), so new fields belong
// at the end.
struct ExchangeSetup {
    std::wstring host;
    std::wstring path;
    bool tls12 = true;
    int receiveTimeoutMs = 5000;
    bool ownPool = false;  // WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, as the segment workers set it
    DWORD sessionReceiveResponseTimeoutMs = 0;  // the session's option before the request opens; 0: not set
};

// One session, connection and request, as the program opens them for each
// transfer; closed in reverse order.
class Exchange {
public:
    // A constructor cannot use ASSERT, so a failed open is recorded with EXPECT and ends the
    // set-up early. The handles not yet opened stay null, and the destructor passes over them.
    // Options for the session are set before the connection and request are opened from it.
    explicit Exchange(const ExchangeSetup& setup) {
        session_ = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
        EXPECT_NE(session_, nullptr) << GetLastError();
        if (session_ == nullptr) return;
        // The four times are for resolving, connecting, sending and receiving. Only the last
        // varies between tests, because the stall cases measure it.
        EXPECT_TRUE(WinHttpSetTimeouts(session_, 5000, 10000, 10000, setup.receiveTimeoutMs)) << GetLastError();
        // Left out when tls12 is false, so the session keeps its default protocols. The TLS
        // 1.3-only server can be reached only that way.
        if (setup.tls12) {
            DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            EXPECT_TRUE(WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols));
        }
        if (setup.ownPool) {
            DWORD disable = 1;
            EXPECT_TRUE(WinHttpSetOption(session_, 195, &disable, sizeof disable)) << GetLastError();
        }
        if (setup.sessionReceiveResponseTimeoutMs != 0) {
            DWORD timeout = setup.sessionReceiveResponseTimeoutMs;
            EXPECT_TRUE(WinHttpSetOption(session_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &timeout, sizeof timeout))
                << GetLastError();
        }
        connection_ = WinHttpConnect(session_, setup.host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0);
        EXPECT_NE(connection_, nullptr) << GetLastError();
        if (connection_ == nullptr) return;
        request_ = WinHttpOpenRequest(connection_, L"GET", setup.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
        EXPECT_NE(request_, nullptr) << GetLastError();
        if (request_ == nullptr) return;
        // Without this a 302 would be followed, and the caller would see the status of the target
        // instead of the redirect itself.
        DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
        EXPECT_TRUE(WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects));
    }

    ~Exchange() {
        // Request, then connection, then session: a child handle is closed before the one it was
        // opened from. Each close is checked too, so a handle that was closed behind this object's
        // back fails the test.
        for (HINTERNET handle : {request_, connection_, session_}) {
            if (handle != nullptr) {
                EXPECT_TRUE(WinHttpCloseHandle(handle)) << GetLastError();
            }
        }
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    HINTERNET session() const { return session_; }
    HINTERNET connection() const { return connection_; }
    HINTERNET request() const { return request_; }

    // Closes the request now (from any thread); the destructor skips it.
    BOOL closeRequest() {
        // The member is cleared before the close, so the destructor does not close the same handle
        // again. Another thread that is to go on using the handle needs its own copy, taken
        // beforehand.
        HINTERNET request = request_;
        request_ = nullptr;
        return WinHttpCloseHandle(request);
    }

    DWORD send(const std::wstring& headers) {
        // A length of -1 tells WinHTTP to measure the null-terminated header text itself. Empty
        // text is passed as the null "no additional headers" value instead. Connection and TLS
        // errors are returned from here, not from receive().
        return errorOf(WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                          static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
    }

    // Must follow a successful send(). It returns once the response head is in, and the status and
    // header queries work only after that.
    DWORD receive() { return errorOf(WinHttpReceiveResponse(request_, nullptr)); }

    DWORD status() {
        DWORD status = 0;
        DWORD size = sizeof status;
        // The number flag asks for a binary DWORD in place of text, so the size passed and the
        // size returned are both that of one DWORD.
        EXPECT_TRUE(WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            << GetLastError();
        EXPECT_EQ(size, sizeof status);
        return status;
    }

    // The header as the program's queryHeader reads it: a size query, then
    // the text. Null with the error when there is none.
    std::optional<std::string> header(DWORD level, DWORD* error = nullptr) {
        // With no buffer and a size of 0 the query has to fail: 122 means the header exists and
        // size now holds the bytes needed, while another code, usually 12150, goes to the caller
        // through error. On success error is left untouched, so callers set it to 0 first.
        DWORD size = 0;
        if (WinHttpQueryHeaders(request_, level, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                                WINHTTP_NO_HEADER_INDEX)) {
            ADD_FAILURE() << "a size query succeeded";
            return std::nullopt;
        }
        const DWORD sizeError = GetLastError();
        if (sizeError != ERROR_INSUFFICIENT_BUFFER) {
            if (error != nullptr) *error = sizeError;
            return std::nullopt;
        }
        // Size is in bytes and the vector counts characters. The additional zero element keeps the
        // text terminated even if the call wrote no terminator.
        std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, L'\0');
        DWORD length = size;
        EXPECT_TRUE(WinHttpQueryHeaders(request_, level, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &length,
                                        WINHTTP_NO_HEADER_INDEX))
            << GetLastError();
        // For the five characters "v1" with quotes and one more, size would cover six characters
        // and length five, so the two differ by exactly one WCHAR.
        EXPECT_EQ(length + sizeof(WCHAR), size) << "the size asked for counts the terminator, the answer does not";
        return narrow(text.data());
    }

    // Reads the body in chunks until it ends or a read fails (its code).
    DWORD readAll(std::string& body, DWORD chunk = 65536) {
        // A successful read of 0 bytes is the end of the body, and it looks the same whether the
        // body was complete or the connection ended early. Bytes that came before a failure stay
        // in body, so tests can check both the error and what had arrived.
        std::vector<char> buffer(chunk);
        for (;;) {
            DWORD count = 0;
            if (!WinHttpReadData(request_, buffer.data(), chunk, &count)) return GetLastError();
            if (count == 0) return 0;
            EXPECT_LE(count, chunk);
            body.append(buffer.data(), count);
        }
    }

private:
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    HINTERNET request_ = nullptr;
};

ExchangeSetup releaseSetup(const ReleaseServer& server) {
    // Leaves the defaults in place: TLS 1.2, a 5 second receive timeout, the shared pool and no
    // receive-response option. Tests change single fields afterwards.
    return ExchangeSetup{widen(server.host), server.path};
}

// A body as a row expects it.
struct BodyExpectation {
    // The default is to accept any body, for rows where the server's own text for a redirect or a
    // 404 is of no interest.
    enum Kind { anything, payloadSlice, literal } kind = anything;
    size_t offset = 0;
    size_t length = std::string::npos;  // payloadSlice: to the end
    const char* text = "";
};

// Follows substr: without a length it runs to the payload's end, and an offset beyond the payload
// throws. slice(1000) therefore needs a payload of at least 1,000 bytes.
BodyExpectation slice(size_t offset, size_t length = std::string::npos) {
    return BodyExpectation{BodyExpectation::payloadSlice, offset, length, ""};
}

BodyExpectation literal(const char* text) {
    return BodyExpectation{BodyExpectation::literal, 0, 0, text};
}

void expectBody(const std::string& body, const BodyExpectation& expected, const ReleaseServer& server) {
    std::string wanted;
    switch (expected.kind) {
    case BodyExpectation::anything: return;
    case BodyExpectation::payloadSlice: wanted = server.payload.substr(expected.offset, expected.length); break;
    case BodyExpectation::literal: wanted = expected.text; break;
    }
    // The sizes are compared on their own first, so a short body shows as two numbers. The
    // contents are compared as a bool, which keeps a failure from printing the whole payload.
    EXPECT_EQ(body.size(), wanted.size());
    EXPECT_TRUE(body == wanted) << "the body differs from the expected bytes";
}

// Level is a WINHTTP_QUERY_ constant. An expected value may hold the placeholders that expand()
// fills in.
struct HeaderExpectation {
    DWORD level;
    const char* value;  // null: absent (12150)
};

struct ScriptedCase {
    const char* label;
    const char* entry;    // the script entry for this request; "" for the normal answer
    const char* headers;  // the additional header block ("{size}" etc. filled in)
    const wchar_t* path;  // null: the release path
    DWORD status;
    std::vector<HeaderExpectation> expectedHeaders;
    BodyExpectation body;
    DWORD readError;  // of the read that ends the body; 0 when it ends normally
};

TEST(StandInWinHttp, ScriptedAnswersReachTheCallerUnchanged) {
    QM_REQUIRE_RELEASE_SERVER(server);
    // The first row keeps a pointer into this string, so it has to live as long as the table does.
    // The inner quotes are part of the ETag value and must come back with it.
    const std::string validators = R"({"etag": "\"v1\"", "last_modified": "Mon, 02 Jan 2023 03:04:05 GMT"})";
    const std::vector<ScriptedCase> rows = {
        {"plain GET: status, length, validators; absent headers are 12150", validators.c_str(),
         "Accept-Encoding: identity\r\nCache-Control: no-cache\r\n", nullptr, 200,
         {{WINHTTP_QUERY_CONTENT_LENGTH, "{size}"},
          {WINHTTP_QUERY_ETAG, "\"v1\""},
          {WINHTTP_QUERY_LAST_MODIFIED, "Mon, 02 Jan 2023 03:04:05 GMT"},
          {WINHTTP_QUERY_CONTENT_RANGE, nullptr},
          {WINHTTP_QUERY_CONTENT_ENCODING, nullptr}},
         slice(0), 0},
        {"closed range: 206 with its Content-Range", "", "Range: bytes=10-19\r\n", nullptr, 206,
         {{WINHTTP_QUERY_CONTENT_RANGE, "bytes 10-19/{size}"}, {WINHTTP_QUERY_CONTENT_LENGTH, "10"}}, slice(10, 10),
         0},
        {"open range to the end", "", "Range: bytes=1000-\r\n", nullptr, 206,
         {{WINHTTP_QUERY_CONTENT_RANGE, "bytes 1000-{last}/{size}"}}, slice(1000), 0},
        {"If-Range with another validator: the whole payload", "",
         "Range: bytes=0-0\r\nIf-Range: \"not-the-tag\"\r\n", nullptr, 200, {{WINHTTP_QUERY_CONTENT_RANGE, nullptr}},
         slice(0), 0},
        {"unsatisfiable range: 416, empty body", "", "Range: bytes={size}-\r\n", nullptr, 416,
         {{WINHTTP_QUERY_CONTENT_RANGE, "bytes */{size}"}}, literal(""), 0},
        {"a redirect comes back as its status, not followed", R"({"status": 302})", "", nullptr, 302,
         {{WINHTTP_QUERY_LOCATION, "https://{host}/elsewhere"}}, BodyExpectation{}, 0},
        {"an error status keeps its body", R"({"status": 503, "body": "busy"})", "", nullptr, 503, {}, literal("busy"),
         0},
        {"another path: 404", "", "", L"/not/the/release.7z", 404, {}, BodyExpectation{}, 0},
        {"a gzip label is not decoded: the raw bytes come", R"({"headers": {"Content-Encoding": "gzip"}})", "",
         nullptr, 200, {{WINHTTP_QUERY_CONTENT_ENCODING, "gzip"}}, slice(0), 0},
        {"a Content-Length that is no number reaches the caller as text",
         R"({"headers": {"Content-Length": "abc"}, "cut_after": 0})", "", nullptr, 200,
         {{WINHTTP_QUERY_CONTENT_LENGTH, "abc"}}, literal(""), 0},
        {"a signed Content-Length reaches the caller as text", R"({"headers": {"Content-Length": "+1"}, "cut_after": 0})",
         "", nullptr, 200, {{WINHTTP_QUERY_CONTENT_LENGTH, "+1"}}, literal(""), 0},
        {"bytes past Content-Length are not body", R"({"extra_body": 10})", "", nullptr, 200,
         {{WINHTTP_QUERY_CONTENT_LENGTH, "{size}"}}, slice(0), 0},
        {"without Content-Length the body runs to the connection's end",
         R"({"headers": {"Content-Length": null}})", "", nullptr, 200,
         {{WINHTTP_QUERY_CONTENT_LENGTH, nullptr}}, slice(0), 0},
        // Short of Content-Length, the body ends where the connection did:
        // WinHTTP reads 0 bytes and leaves the count to the caller.
        {"a connection cut inside the body: what came, then the end", R"({"cut_after": 100000})", "", nullptr, 200,
         {{WINHTTP_QUERY_CONTENT_LENGTH, "{size}"}}, slice(0, 100000), 0},
        {"a connection closed in good order inside the body: the same", R"({"close_after": 100000})", "", nullptr,
         200, {{WINHTTP_QUERY_CONTENT_LENGTH, "{size}"}}, slice(0, 100000), 0},
    };
    for (const ScriptedCase& row : rows) {
        SCOPED_TRACE(row.label);
        // The script has to be in place before the request goes out. A row with an empty entry
        // clears the one before it, so no row inherits the previous row's answer.
        writeScript(*server, row.entry);
        ExchangeSetup setup = releaseSetup(*server);
        if (row.path != nullptr) setup.path = row.path;
        Exchange exchange(setup);
        // The constructor can only record a failure. This stops the test before a null request is
        // used.
        ASSERT_NE(exchange.request(), nullptr);
        ASSERT_EQ(exchange.send(widen(expand(row.headers, *server))), 0u);
        ASSERT_EQ(exchange.receive(), 0u);
        EXPECT_EQ(exchange.status(), row.status);
        for (const HeaderExpectation& expected : row.expectedHeaders) {
            // One row can check several headers, and the level in the trace tells which of them
            // failed.
            SCOPED_TRACE(testing::Message() << "query level " << expected.level);
            DWORD error = 0;
            const std::optional<std::string> value = exchange.header(expected.level, &error);
            if (expected.value == nullptr) {
                // The value is streamed only when the check fails, and it fails only when there is
                // a value, so the dereference never meets an empty optional.
                EXPECT_FALSE(value.has_value()) << *value;
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
            } else {
                EXPECT_EQ(value.value_or("<absent>"), expand(expected.value, *server));
            }
        }
        std::string body;
        // Read after the header queries, to the end or to an error. For a cut connection the
        // expected code is still 0, and only expectBody shows that the body is short: 100,000
        // bytes against a larger Content-Length.
        EXPECT_EQ(exchange.readAll(body), row.readError);
        expectBody(body, row.body, *server);
    }
    writeScript(*server, "");
}

// The request lines the server received for one target, "Name: value" each.
std::vector<std::string> recordedHeaders(const ReleaseServer& server, const std::string& target) {
    // The Python source stands inside single quotes for the shell, so its own strings use double
    // quotes. It prints the headers of the first record for the target and stops there, so a
    // target used twice would give the older request.
    const std::string command = std::string(QM_PYTHON) +
                                " -c 'import json, sys\n"
                                "for line in open(sys.argv[1]):\n"
                                "    record = json.loads(line)\n"
                                "    if record[\"target\"] == sys.argv[2]:\n"
                                "        for name, value in record[\"headers\"]: print(name + \": \" + value)\n"
                                "        break\n'"
                                " '" +
                                server.controlDir + "/requests.jsonl' '" + target + "'";
    // The record is written when the response has ended, just after the
    // client saw its end.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Starts the script anew on each pass, because the record may not have been written yet. No
    // lines means no record so far; after 20 seconds the empty list is returned and the caller's
    // comparison fails.
    for (;;) {
        std::vector<std::string> lines;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, pipe) != nullptr) {
                std::string text = line;
                // fgets keeps the newline, which has to go before the line can equal an expected
                // one. A header with an empty value still ends in ": ", as in "X-Empty: ".
                if (!text.empty() && text.back() == '\n') text.pop_back();
                lines.push_back(text);
            }
            pclose(pipe);
        }
        if (!lines.empty() || Clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// WinHTTP sends Host, the agent, "Connection: Keep-Alive" and the caller's
// lines: no Accept, no Accept-Encoding of its own, no Range, nothing else.
TEST(StandInWinHttp, RequestCarriesExactlyTheAgentHostAndCallerLines) {
    QM_REQUIRE_RELEASE_SERVER(server);
    struct Row {
        const char* label;
        const char* target;
        const wchar_t* headers;
        std::vector<std::string> callerLines;
        bool ownConnectionLine = false;
    };
    const std::vector<Row> rows = {
        {"no additional headers", "/request-check/none", L"", {}},
        {"the program's ranged request",
         "/request-check/ranged",
         L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\nRange: bytes=0-0\r\nIf-Range: \"qm-1\"\r\n",
         {"Accept-Encoding: identity", "Cache-Control: no-cache", "Range: bytes=0-0", "If-Range: \"qm-1\""}},
        {"a block without a final CR LF, and an empty value", "/request-check/unterminated",
         L"X-First: 1\r\nX-Empty:\r\nX-Last: 2", {"X-First: 1", "X-Empty: ", "X-Last: 2"}},
        {"the caller's own Connection line takes the place of WinHTTP's", "/request-check/connection",
         L"connection: close\r\n", {"connection: close"}, true},
    };
    // Targets of their own, so a repeated run finds its own records.
    static int run = 0;
    // Counts the runs within one process, for a test that is repeated there; the process id below
    // separates one process from another. A target then looks like /request-check/none-4242-1.
    ++run;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string target = std::string(row.target) + "-" + std::to_string(getpid()) + "-" + std::to_string(run);
        ExchangeSetup setup = releaseSetup(*server);
        setup.path = widen(target);
        {
            // The status is not checked, because these paths are not the release and only the
            // request matters. The body is read to its end and the exchange closed before the
            // record is looked for.
            Exchange exchange(setup);
            ASSERT_EQ(exchange.send(row.headers), 0u);
            ASSERT_EQ(exchange.receive(), 0u);
            std::string body;
            EXPECT_EQ(exchange.readAll(body), 0u);
        }
        // The vectors are compared whole, so the order counts as well: Host, agent, Connection,
        // then the caller's lines in the order given. One additional or absent line fails the row.
        std::vector<std::string> expected = {"Host: " + server->host, "User-Agent: Quellmark-Setup/test"};
        if (!row.ownConnectionLine) expected.push_back("Connection: Keep-Alive");
        expected.insert(expected.end(), row.callerLines.begin(), row.callerLines.end());
        EXPECT_EQ(recordedHeaders(*server, target), expected);
    }
}

// Checks the size rules that Exchange::header() relies on, with direct calls so that the lengths
// and error codes in between can be seen.
TEST(StandInWinHttp, HeaderQueriesFollowWinHttpSizing) {
    QM_REQUIRE_RELEASE_SERVER(server);
    writeScript(*server, R"({"etag": "\"abc\""})");
    Exchange exchange(releaseSetup(*server));
    ASSERT_EQ(exchange.send(plainHeaders), 0u);

    // Before the response has been received there is nothing to ask.
    DWORD size = 0;
    // The request has been sent but its response not yet received. The error must name the wrong
    // state, 12019, and not claim that the header is absent.
    EXPECT_FALSE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_ETAG, nullptr, nullptr, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    ASSERT_EQ(exchange.receive(), 0u);

    // Five characters and a terminator, measured in bytes. With a 4-byte WCHAR that is 24: a
    // buffer of 23 or 20 is refused and told 24, and one of 24 succeeds and reports 20.
    const DWORD needed = 6 * sizeof(WCHAR);  // "abc" in quotes and the terminator
    struct Row {
        const char* label;
        bool withBuffer;
        DWORD bufferLength;
        BOOL ok;
        DWORD error;
        DWORD lengthAfter;
    };
    const Row rows[] = {
        {"size query: 122 and the bytes needed with the terminator", false, 0, FALSE, ERROR_INSUFFICIENT_BUFFER,
         needed},
        {"one byte short: 122 again", true, needed - 1, FALSE, ERROR_INSUFFICIENT_BUFFER, needed},
        {"room without the terminator: 122", true, needed - sizeof(WCHAR), FALSE, ERROR_INSUFFICIENT_BUFFER, needed},
        {"exact room: the text, its length without the terminator", true, needed, TRUE, ERROR_SUCCESS,
         needed - sizeof(WCHAR)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Filled with a visible character, so the terminator found later has to come from the call
        // and not from the buffer's first contents.
        std::vector<WCHAR> text(16, L'#');
        DWORD length = row.bufferLength;
        // A value none of the rows expects. The successful row expects 0, so the call must set the
        // last error on success too, not only on failure.
        SetLastError(12345);
        const BOOL ok = WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_ETAG, nullptr,
                                            row.withBuffer ? text.data() : nullptr, &length, nullptr);
        EXPECT_EQ(ok, row.ok);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(length, row.lengthAfter);
        if (ok) {
            EXPECT_EQ(std::wstring(text.data()), L"\"abc\"");
        }
    }

    // A number: 4 bytes, or 122 with 4 when there is less room.
    DWORD status = 0;
    // Deliberately too small for a DWORD. The call must refuse it and write the needed size back
    // instead of storing part of a number.
    DWORD statusSize = 2;
    EXPECT_FALSE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     nullptr, &status, &statusSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(statusSize, sizeof(DWORD));
    // The status as text, as a header can be.
    EXPECT_EQ(exchange.header(WINHTTP_QUERY_STATUS_CODE).value_or("<absent>"), "200");

    // An index walks the occurrences and ends with 12150.
    DWORD index = 0;
    // The size goes in as the buffer's length in bytes; 64 is well within the 32 characters
    // allotted.
    size = 64;
    std::vector<WCHAR> text(32);
    EXPECT_TRUE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_ETAG, nullptr, text.data(), &size, &index));
    // The index is read and advanced: 0 asked for the first ETag, and the 1 left behind makes the
    // next call ask for a second, which this answer does not have.
    EXPECT_EQ(index, 1u);
    // The call before replaced size with the length of the text, so it has to be set again before
    // the buffer is used once more.
    size = 64;
    EXPECT_FALSE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_ETAG, nullptr, text.data(), &size, &index));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
    std::string body;
    EXPECT_EQ(exchange.readAll(body), 0u);
    writeScript(*server, "");
}

// A fresh directory under the run's TMPDIR (else /tmp) for one fixture;
// empty when none could be made.
std::string scratchDirectory(const char* name) {
    const char* scratch = std::getenv("TMPDIR");
    std::string pattern =
        std::string(scratch != nullptr && *scratch != '\0' ? scratch : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    return pattern;
}

// A Python script for one test, which writes the port it listens on to
// DIR/ready once it does; stopped, and its directory removed, when the
// object goes.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const char* name) : dir_(scratchDirectory(name)) {}
    ~ScriptedPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }

protected:
    // args[1] is the script; "--ready-file DIR/ready" is added.
    void start(std::vector<std::string> args) {
        const std::string ready = dir_ + "/ready";
        const std::string script = args.at(1);
        args.push_back("--ready-file");
        args.push_back(ready);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << script;
            pid_ = -1;
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(ready)) {
            if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0) {
                ADD_FAILURE() << script << " did not come up";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = std::atoi(readFile(ready).c_str());
    }

    std::string dir_;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A server for one test, started from canned_tls_server.py.
class CannedServer : public ScriptedPeer {
public:
    CannedServer(const std::string& certDir, const std::string& response, bool tls13Only)
        : ScriptedPeer("qm-canned") {
        if (dir_.empty()) return;
        const std::string responseFile = dir_ + "/response";
        std::ofstream(responseFile, std::ios::binary) << response;
        std::vector<std::string> args = {QM_PYTHON, QM_CANNED_SERVER, "--cert-dir", certDir, "--response",
                                         responseFile};
        if (tls13Only) args.push_back("--tls13-only");
        start(args);
    }
};

// with_server's certificates: the release host's key lies beside the CA.
std::string certDirOf(const ReleaseServer& server) {
    return std::filesystem::path(server.caFile).parent_path().string();
}

std::string connectTo(const std::string& host, int port) {
    return host + ":443:127.0.0.1:" + std::to_string(port);
}

// Without an index the first occurrence; an index names one occurrence and
// moves on to the next, until 12150, as WinHTTP does (Wine 8.0 too: each
// response line is a header of its own, found by its position among those
// of its name).
TEST(StandInWinHttp, RepeatedHeaderAnswersWithItsFirstOccurrenceAndAnIndexWalksThemAll) {
    QM_REQUIRE_RELEASE_SERVER(server);
    const std::string response =
        "HTTP/1.1 206 Partial Content\r\n"
        "ETag: \"first\"\r\n"
        "Content-Encoding: identity\r\n"
        "Content-Range: bytes 0-1/10\r\n"
        "etag: \"second\"\r\n"
        "content-encoding: gzip\r\n"
        "Content-Range: bytes 5-6/10\r\n"
        "Content-Length: 2\r\n"
        "Connection: close\r\n"
        "\r\n"
        "ok";
    CannedServer canned(certDirOf(*server), response, false);
    ASSERT_NE(canned.port(), 0);
    ScopedEnv route("QM_PLATFORM_CONNECT_TO", connectTo(server->host, canned.port()));
    Exchange exchange(releaseSetup(*server));
    ASSERT_EQ(exchange.send(plainHeaders), 0u);
    ASSERT_EQ(exchange.receive(), 0u);
    EXPECT_EQ(exchange.status(), 206u);
    EXPECT_EQ(exchange.header(WINHTTP_QUERY_ETAG).value_or("<absent>"), "\"first\"");
    EXPECT_EQ(exchange.header(WINHTTP_QUERY_CONTENT_RANGE).value_or("<absent>"), "bytes 0-1/10");
    EXPECT_EQ(exchange.header(WINHTTP_QUERY_CONTENT_ENCODING).value_or("<absent>"), "identity");
    const wchar_t* const encodings[] = {L"identity", L"gzip"};
    DWORD index = 0;
    for (const wchar_t* expected : encodings) {
        SCOPED_TRACE(index);
        DWORD size = 0;
        EXPECT_FALSE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_CONTENT_ENCODING, nullptr, nullptr, &size,
                                         &index));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<WCHAR> text(size / sizeof(WCHAR) + 1);
        const DWORD asked = index;
        ASSERT_TRUE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_CONTENT_ENCODING, nullptr, text.data(),
                                        &size, &index));
        EXPECT_EQ(std::wstring(text.data()), expected);
        EXPECT_EQ(index, asked + 1);
    }
    DWORD size = 64;
    std::vector<WCHAR> text(32);
    EXPECT_FALSE(
        WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_CONTENT_ENCODING, nullptr, text.data(), &size, &index));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
    EXPECT_EQ(index, 2u);
    std::string body;
    EXPECT_EQ(exchange.readAll(body), 0u);
    EXPECT_EQ(body, "ok");
}

// Where a body ends, by its framing: short of its Content-Length it ends
// with the connection, as on Windows (the caller's count tells it short);
// a chunked body whose connection ends inside a chunk is an error. A head
// larger than WinHTTP's default limit (64 KiB) fails WinHttpReceiveResponse
// with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, one long line or many short ones.
TEST(StandInWinHttp, ABodyEndsWhereItsFramingSaysOrWithTheConnection) {
    QM_REQUIRE_RELEASE_SERVER(server);
    struct Row {
        const char* label;
        std::string response;  // the whole answer, then a close in good order
        const char* body;
        DWORD readError;
        DWORD receiveError = 0;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
    std::string smallHeaders;
    for (int index = 0; index < 20000; ++index) smallHeaders += "X-N: " + std::to_string(10000 + index) + "\r\n";
    // A head of this many bytes in all, the status line and the empty line
    // included. Where exactly Windows draws the line is not measured here.
    const auto headOf = [&](size_t bytes) {
        const std::string fill = "X-Fill: ";
        return ok + fill + std::string(bytes - ok.size() - fill.size() - 4, 'f') + "\r\n\r\n";
    };
    const std::vector<Row> rows = {
        {"a Content-Length of 10 and 4 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "0123", 0},
        {"a whole chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n0\r\n\r\n",
         "0123", 0},
        {"a chunked body that ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123",
         "0123", ERROR_WINHTTP_CONNECTION_ERROR},
        {"a head of 65,000 bytes", headOf(65000) + "0123", "0123", 0},
        {"a head of 66,000 bytes", headOf(66000) + "0123", "", 0, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {"one header line of 200 KB", headOf(200000) + "0123", "", 0, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {"20,000 small headers (200 KB)", ok + smallHeaders + "\r\n0123", "", 0, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CannedServer canned(certDirOf(*server), row.response, false);
        ASSERT_NE(canned.port(), 0);
        ScopedEnv route("QM_PLATFORM_CONNECT_TO", connectTo(server->host, canned.port()));
        Exchange exchange(releaseSetup(*server));
        ASSERT_EQ(exchange.send(plainHeaders), 0u);
        ASSERT_EQ(exchange.receive(), row.receiveError);
        if (row.receiveError != 0) continue;
        std::string body;
        EXPECT_EQ(exchange.readAll(body), row.readError);
        EXPECT_EQ(body, row.body);
    }
}

// A stalled server ends the wait with 12002 after about the receive timeout,
// whether it stalls before its head or inside the body.
TEST(StandInWinHttp, StalledServerTimesOutWithTheReceiveTimeout) {
    QM_REQUIRE_RELEASE_SERVER(server);
    const int receiveTimeoutMs = 1000;
    struct Row {
        const char* label;
        const char* entry;
        bool stallsBeforeHead;
        size_t bytesBeforeStall;
    };
    // The stalls last far longer than the test may take: a client that
    // waited them out would show as a failure, not as a slow pass.
    const Row rows[] = {
        {"no head comes", R"({"delay_seconds": 60})", true, 0},
        {"the body stops after 1,000 bytes", R"({"stall_after": 1000, "stall_seconds": 60})", false, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        writeScript(*server, row.entry);
        ExchangeSetup setup = releaseSetup(*server);
        setup.receiveTimeoutMs = receiveTimeoutMs;
        Exchange exchange(setup);
        ASSERT_EQ(exchange.send(plainHeaders), 0u);
        std::string body;
        // The clock starts after the send, so connecting and the TLS handshake do not count
        // towards the measured wait.
        const auto start = Clock::now();
        DWORD error = exchange.receive();
        // When the head arrives, receive() has to succeed, and the timeout is then expected from
        // the body read. In the other row receive() itself gives the code and body stays empty.
        if (!row.stallsBeforeHead) {
            ASSERT_EQ(error, 0u);
            error = exchange.readAll(body);
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
        EXPECT_EQ(body, server->payload.substr(0, row.bytesBeforeStall));
        // The 50 ms allow for timers that fire slightly early: with 1000 ms asked, 950 is still
        // accepted. The upper limit is half the server's 60 second stall, so a busy machine passes
        // while a client that waits for the server does not.
        EXPECT_GE(waited, receiveTimeoutMs - 50);
        EXPECT_LT(waited, 30000) << "the wait was not bounded by the receive timeout";
        // The request stays failed.
        DWORD count = 0;
        char byte = 0;
        EXPECT_FALSE(WinHttpReadData(exchange.request(), &byte, 1, &count));
        EXPECT_EQ(count, 0u);
    }
    writeScript(*server, "");
}

// WinHttpQueryDataAvailable waits only until some of the body has come (or
// the body has ended), bounded by the receive timeout, and a read of no more
// than it says returns those bytes. A server that sends part of the body and
// then stalls far longer than the test may take shows a count that waited
// for more as a 12002 before the bytes sent, not as a slow pass.
TEST(StandInWinHttp, DataAvailableWaitsOnlyForWhatHasArrived) {
    QM_REQUIRE_RELEASE_SERVER(server);
    const int receiveTimeoutMs = 1000;
    struct Row {
        const char* label;
        const char* entry;
        size_t bytes;      // of the payload, before the end or the stall
        DWORD finalError;  // of the query after them: 0 (a count of 0) or 12002
    };
    const Row rows[] = {
        {"the whole body, then 0 at its end", "", server->payload.size(), 0},
        {"1,000 bytes, then a stall: those bytes, then 12002", R"({"stall_after": 1000, "stall_seconds": 60})", 1000,
         ERROR_WINHTTP_TIMEOUT},
        {"a connection cut after 100,000 bytes: those bytes, then 0", R"({"cut_after": 100000})", 100000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        writeScript(*server, row.entry);
        ExchangeSetup setup = releaseSetup(*server);
        setup.receiveTimeoutMs = receiveTimeoutMs;
        Exchange exchange(setup);
        DWORD available = 0;
        EXPECT_FALSE(WinHttpQueryDataAvailable(exchange.request(), &available));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE)) << "before the response";
        ASSERT_EQ(exchange.send(plainHeaders), 0u);
        ASSERT_EQ(exchange.receive(), 0u);
        std::string body;
        std::vector<char> buffer(65536);
        DWORD error = 0;
        for (;;) {
            if (!WinHttpQueryDataAvailable(exchange.request(), &available)) {
                error = GetLastError();
                break;
            }
            if (available == 0) break;
            const DWORD asked = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
            DWORD count = 0;
            ASSERT_TRUE(WinHttpReadData(exchange.request(), buffer.data(), asked, &count)) << GetLastError();
            ASSERT_EQ(count, asked) << "a read of what was available got less";
            body.append(buffer.data(), count);
        }
        EXPECT_EQ(error, row.finalError);
        EXPECT_EQ(body.size(), row.bytes);
        EXPECT_TRUE(body == server->payload.substr(0, row.bytes)) << "the body differs from the payload";
        if (error == 0) {
            EXPECT_TRUE(WinHttpQueryDataAvailable(exchange.request(), &available)) << "after the end, again";
            EXPECT_EQ(available, 0u);
        }
    }
    writeScript(*server, "");
}

// A head whose lines (or whose 100 Continue answers) come steadily but never
// end is given up on after the receive-response timeout (WinHTTP's 90 s by
// default, shortened here by the stand-in's setting), whatever the receive
// timeout, which every receive restarts. Stand-in only: Wine 8.0 bounds each wait for a line by the
// option instead (a line every 0.5 s against 2,000 ms was waited on until
// the server's 120 s drip ended).
TEST(StandInWinHttp, AHeadThatNeverEndsIsBoundedByTheReceiveResponseTimeout) {
    QM_REQUIRE_RELEASE_SERVER(server);
    enum Where { setting, onSession, onRequest };
    struct Row {
        const char* label;
        Where where;        // where the 1,500 ms bound is given
        const char* entry;  // the server's endless head
        int receiveTimeoutMs = 60000;  // WinHttpSetTimeouts: each line is well within it
    };
    const char* drip = R"({"header_drip": 0.25})";
    const Row rows[] = {
        {"the default, as the setting shortens it", setting, drip},
        {"the option on the session", onSession, drip},
        {"the option on the request", onRequest, drip},
        {"100 Continue answers without end, the option on the session", onSession,
         R"({"continue_storm": 0.25})"},
        // Every receive restarts the receive timeout, part of a line too: only
        // the bound on the whole head ends it, not the 750 ms.
        {"one byte of a header line at a time, against a shorter receive timeout", onSession,
         R"({"header_byte_drip": 0.05})", 750},
    };
    const DWORD boundMs = 1500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::optional<ScopedEnv> shortened;
        if (row.where == setting) shortened.emplace("QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS", "1500");
        writeScript(*server, row.entry);
        ExchangeSetup setup = releaseSetup(*server);
        setup.receiveTimeoutMs = row.receiveTimeoutMs;
        if (row.where == onSession) setup.sessionReceiveResponseTimeoutMs = boundMs;
        Exchange exchange(setup);
        if (row.where == onRequest) {
            DWORD value = boundMs;
            ASSERT_TRUE(WinHttpSetOption(exchange.request(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                                         sizeof value))
                << GetLastError();
        }
        // Set after the option, the four timeouts leave it as it is.
        ASSERT_TRUE(WinHttpSetTimeouts(exchange.request(), 5000, 10000, 10000, row.receiveTimeoutMs));
        ASSERT_EQ(exchange.send(plainHeaders), 0u);
        const auto start = Clock::now();
        EXPECT_EQ(exchange.receive(), static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(waited, boundMs - 50);
        EXPECT_LT(waited, 30000) << "the wait was not bounded by the receive-response timeout";
    }
    writeScript(*server, "");
}

// Closing a request handle from another thread ends a read that waits on it,
// as WinHTTP does, instead of leaving the reader until the timeout.
TEST(StandInWinHttp, ClosingTheRequestEndsAWaitingRead) {
    QM_REQUIRE_RELEASE_SERVER(server);
    // A round where the close came before the reader had entered its call
    // (a busy machine) shows nothing and is run again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        writeScript(*server, R"({"stall_after": 1000, "stall_seconds": 60})");
        ExchangeSetup setup = releaseSetup(*server);
        // Long on purpose: if the close did not wake the reader, the read would last until this
        // timeout and break the 30 second limit below.
        setup.receiveTimeoutMs = 60000;
        Exchange exchange(setup);
        ASSERT_EQ(exchange.send(plainHeaders), 0u);
        ASSERT_EQ(exchange.receive(), 0u);
        // A copy for the reader thread, because closeRequest() sets the exchange's own member to
        // null.
        HINTERNET request = exchange.request();
        // The three counters are atomic because the main thread polls them while the reader runs.
        // readError is a plain variable and is read only after join().
        std::atomic<size_t> received{0};
        std::atomic<int> callsStarted{0};
        std::atomic<int> callsEnded{0};
        DWORD readError = 0;
        std::thread reader([&] {
            std::vector<char> buffer(65536);
            for (;;) {
                DWORD count = 0;
                ++callsStarted;
                // The first calls return the bytes before the stall, in one piece or several. The
                // last one blocks until the handle is closed and then fails, which ends the loop.
                const BOOL ok = WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &count);
                readError = ok ? 0 : GetLastError();
                received += count;
                ++callsEnded;
                if (!ok || count == 0) return;
            }
        });
        // The reader has the bytes before the stall and waits in its next call.
        while (received < 1000 || callsStarted == callsEnded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The counters can say that a call has started a moment before the thread is really
        // waiting inside it. The pause gives it time to get there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = Clock::now();
        EXPECT_TRUE(exchange.closeRequest());
        // Has to come before received and readError are judged: until the thread has ended, its
        // last call may still be storing its result.
        reader.join();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
        // The cancelled read must add nothing, so the count stays at the bytes sent before the
        // stall.
        EXPECT_EQ(received, 1000u);
        // The handle was already closed when the reader entered its call, so no waiting read was
        // interrupted and the round proves nothing. Any other code is checked and ends the rounds.
        if (readError == ERROR_INVALID_HANDLE) continue;
        EXPECT_EQ(readError, static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
        break;
    }
    writeScript(*server, "");
}

// Binds to port 0, which makes the system choose a free port, reads the number back and closes the
// socket. The socket never listened, so a connection to that port is refused. The result is in
// host byte order, ready for connectTo().
int closedLoopbackPort() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no free port";
    }
    close(listener);
    return ntohs(address.sin_port);
}

// Connection and TLS failures come from WinHttpSendRequest with WinHTTP's
// codes; certificate and host-name checks cannot be turned off.
TEST(StandInWinHttp, ConnectionFailuresCarryWinHttpCodes) {
    QM_REQUIRE_RELEASE_SERVER(server);
    const std::string okResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // Serves two rows, so it is started once outside the loop. The two belong together: the same
    // server refuses a TLS 1.2 client and accepts one with default protocols, which shows that the
    // protocol option causes the failure.
    CannedServer tls13Only(certDirOf(*server), okResponse, true);
    ASSERT_NE(tls13Only.port(), 0);
    // Routed to the release server's real port, so the connection itself works and only the name
    // in the certificate is wrong.
    const std::string otherHost = "other.quellmark.test";

    struct Row {
        const char* label;
        std::string host;
        std::string route;   // QM_PLATFORM_CONNECT_TO
        std::string caFile;  // SSL_CERT_FILE
        bool tls12;
        DWORD sendError;
    };
    const std::vector<Row> rows = {
        {"the release server over TLS 1.2", server->host, connectTo(server->host, server->port), server->caFile, true,
         0},
        {"a certificate for another name: 12175", otherHost, connectTo(otherHost, server->port), server->caFile, true,
         ERROR_WINHTTP_SECURE_FAILURE},
        {"a CA the machine does not trust: 12175", server->host, connectTo(server->host, server->port),
         "/etc/ssl/certs/ca-certificates.crt", true, ERROR_WINHTTP_SECURE_FAILURE},
        {"nothing listening: 12029", server->host, connectTo(server->host, closedLoopbackPort()), server->caFile,
         true, ERROR_WINHTTP_CANNOT_CONNECT},
        {"a TLS 1.3-only server when TLS 1.2 is asked: 12175", server->host, connectTo(server->host, tls13Only.port()),
         server->caFile, true, ERROR_WINHTTP_SECURE_FAILURE},
        {"the same server without the protocol option", server->host, connectTo(server->host, tls13Only.port()),
         server->caFile, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Both variables are set for each row before its session opens and put back after its
        // exchange has closed. The row values come from the cached ReleaseServer, not from the
        // environment being changed here.
        ScopedEnv route("QM_PLATFORM_CONNECT_TO", row.route);
        ScopedEnv trust("SSL_CERT_FILE", row.caFile);
        ExchangeSetup setup{widen(row.host), server->path, row.tls12, 5000};
        Exchange exchange(setup);
        EXPECT_EQ(exchange.send(plainHeaders), row.sendError);
        if (row.sendError != 0) {
            // After a failed send there is no response to wait for, so this must fail at once.
            // Which code it gives is left open.
            EXPECT_FALSE(WinHttpReceiveResponse(exchange.request(), nullptr));
            continue;
        }
        ASSERT_EQ(exchange.receive(), 0u);
        EXPECT_EQ(exchange.status(), 200u);
        // Read to the end but not compared, because the two servers that succeed here send
        // different bodies.
        std::string body;
        EXPECT_EQ(exchange.readAll(body), 0u);
    }
}

// Four transfers on four threads at once, each with its own session,
// connection and request, as the segment workers run them.
TEST(StandInWinHttp, FourRangedDownloadsAtOnce) {
    QM_REQUIRE_RELEASE_SERVER(server);
    writeScript(*server, "");
    const size_t size = server->payload.size();
    // Rounded up, so four segments cover the payload: 10 bytes give segments of 3 and the ranges
    // 0-2, 3-5, 6-8 and 9-9. The payload needs at least 10 bytes to be sure that the last range is
    // not empty.
    const size_t segment = (size + 3) / 4;
    struct Result {
        DWORD status = 0;
        DWORD error = 0;
        std::string body;
    };
    // Each thread writes only its own element, so no lock is needed. The elements are read after
    // every thread has been joined.
    Result results[4];
    std::vector<std::thread> workers;
    for (size_t i = 0; i < 4; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives them, since they are joined below.
        workers.emplace_back([&, i] {
            const size_t first = i * segment;
            // Range ends are inclusive, hence the 1 taken off. The min keeps the last segment
            // within the payload when the size is no multiple of 4.
            const size_t last = std::min(size, (i + 1) * segment) - 1;
            ExchangeSetup setup = releaseSetup(*server);
            setup.receiveTimeoutMs = 20000;
            setup.ownPool = true;
            Exchange exchange(setup);
            const std::wstring headers = std::wstring(plainHeaders) + L"Range: bytes=" + std::to_wstring(first) +
                                         L"-" + std::to_wstring(last) + L"\r\n";
            // The first step that fails leaves its code in error and ends the worker; status then
            // stays 0 and body empty, and the checks below report it.
            results[i].error = exchange.send(headers);
            if (results[i].error == 0) results[i].error = exchange.receive();
            if (results[i].error != 0) return;
            results[i].status = exchange.status();
            results[i].error = exchange.readAll(results[i].body);
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "segment " << i);
        EXPECT_EQ(results[i].error, 0u);
        EXPECT_EQ(results[i].status, 206u);
        // substr shortens the last slice to what the payload has left. A mismatch prints the
        // body's size instead of its bytes.
        EXPECT_TRUE(results[i].body == server->payload.substr(i * segment, segment)) << results[i].body.size();
    }
}

// Options and timeouts, on the handles they belong to. No server needed:
// nothing is sent.
TEST(StandInWinHttp, OptionsBelongToTheirHandles) {
    // The values serve as indexes into the handles array below, so both must keep the same order.
    enum Target { session, connection, request };
    struct Row {
        const char* label;
        Target target;
        DWORD option;
        DWORD value;
        DWORD length;
        const char* poolingSetting;  // QM_PLATFORM_NO_POOLING_OPTION; null: unset
        DWORD error;
    };
    const Row rows[] = {
        {"TLS 1.2 on the session", session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, 4,
         nullptr, 0},
        {"TLS 1.2 and 1.3 on the session", session, WINHTTP_OPTION_SECURE_PROTOCOLS,
         WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, 4, nullptr, 0},
        {"protocols without any TLS version", session, WINHTTP_OPTION_SECURE_PROTOCOLS,
         WINHTTP_FLAG_SECURE_PROTOCOL_SSL3, 4, nullptr, ERROR_INVALID_PARAMETER},
        {"protocols on a request", request, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, 4,
         nullptr, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"a value of the wrong size", session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2,
         2, nullptr, ERROR_INVALID_PARAMETER},
        {"own connection pool on the session", session, 195, 1, 4, nullptr, 0},
        {"own connection pool where the machine lacks the option: 12009", session, 195, 1, 4, "1",
         ERROR_WINHTTP_INVALID_OPTION},
        {"own connection pool where the machine refuses the option: 87", session, 195, 1, 4, "87",
         ERROR_INVALID_PARAMETER},
        {"redirects off on the request", request, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS, 4,
         nullptr, 0},
        {"redirects off on a connection", connection, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS, 4,
         nullptr, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"receive-response timeout on the session", session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 1000, 4,
         nullptr, 0},
        {"receive-response timeout on the request", request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 1000, 4,
         nullptr, 0},
        {"receive-response timeout on a connection", connection, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 1000, 4,
         nullptr, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"an option the stand-in does not know: 12009", session, 12345, 1, 4, nullptr, ERROR_WINHTTP_INVALID_OPTION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::optional<ScopedEnv> setting;
        if (row.poolingSetting != nullptr) setting.emplace("QM_PLATFORM_NO_POOLING_OPTION", row.poolingSetting);
        // Opened after the setting is in place. TLS 1.2 is left off so that the row's own call is
        // the first to set the protocols, and no server has to exist for the host because nothing
        // is sent.
        Exchange exchange(ExchangeSetup{L"releases.quellmark.test", L"/x", false, 5000});
        HINTERNET handles[] = {exchange.session(), exchange.connection(), exchange.request()};
        DWORD value = row.value;
        // A call that fails without setting an error would show as 777, not as whatever an earlier
        // row left behind.
        SetLastError(777);
        EXPECT_EQ(errorOf(WinHttpSetOption(handles[row.target], row.option, &value, row.length)), row.error);
    }

    // Timeouts: on sessions and requests; -1 means none; below that is refused.
    HINTERNET sessionHandle = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    // No request is opened here: the connection is needed only to show that it takes no timeouts,
    // while the session accepts them.
    HINTERNET connectionHandle = WinHttpConnect(sessionHandle, L"releases.quellmark.test", 443, 0);
    EXPECT_TRUE(WinHttpSetTimeouts(sessionHandle, -1, -1, -1, -1));
    EXPECT_EQ(errorOf(WinHttpSetTimeouts(sessionHandle, 5000, -2, 10000, 5000)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(errorOf(WinHttpSetTimeouts(connectionHandle, 5000, 10000, 10000, 5000)),
              static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    EXPECT_TRUE(WinHttpCloseHandle(connectionHandle));
    EXPECT_TRUE(WinHttpCloseHandle(sessionHandle));
}

// Text that would end a header line or the URL's host early is refused
// before anything is sent, so no caller's text can add a request line or
// send the request elsewhere. No server needed.
TEST(StandInWinHttp, TextThatCouldSplitTheRequestIsRefused) {
    struct Row {
        const char* label;
        const wchar_t* headers;
    };
    const Row blocks[] = {
        {"a line without a colon", L"Accept-Encoding identity\r\n"},
        {"a name with a space", L"Bad Name: x\r\n"},
        {"a bare CR inside the block", L"X-A: 1\rX-B: 2\r\n"},
        {"a character outside ASCII", L"X-A: caf\u00e9\r\n"},
        {"a control character", L"X-A: \x01\r\n"},
    };
    for (const Row& row : blocks) {
        SCOPED_TRACE(row.label);
        // A new exchange for each block, so a refused one cannot affect the next. The refusal must
        // come from the send as 12150's neighbour for bad headers, not as a connection error,
        // which shows that no connection was tried.
        Exchange exchange(ExchangeSetup{L"releases.quellmark.test", L"/x", true, 5000});
        EXPECT_EQ(exchange.send(row.headers), static_cast<DWORD>(ERROR_WINHTTP_INVALID_HEADER));
    }

    // Placed in a URL, each of these would be read as more than a host: a path, a query, a user
    // name before the real host, or another port. The port has its own parameter, so even a
    // well-formed ":444" is refused.
    const wchar_t* hosts[] = {L"evil.test/releases", L"evil.test?", L"user@evil.test", L"evil.test:444", L"a b",
                              L""};
    HINTERNET session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    for (const wchar_t* host : hosts) {
        SCOPED_TRACE(narrow(host));
        EXPECT_EQ(WinHttpConnect(session, host, 443, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INVALID_URL));
    }
    EXPECT_TRUE(WinHttpCloseHandle(session));

    // The agent becomes a request line of its own, so a line break in it would start another
    // header. It is refused when the session opens, before there is a request.
    EXPECT_EQ(WinHttpOpen(L"Agent\r\nX-Injected: 1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Kernel, WinHTTP and CNG handles are three families: each close call and
// each call of one API refuses the others' handles (6, or
// STATUS_INVALID_HANDLE), and a refused call leaves the handle working.
TEST(StandInHandles, FamiliesStayApart) {
    // Manual reset and not signalled at first, so the wait near the end succeeds only because
    // SetEvent worked on the handle after all the refused calls.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HINTERNET session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
    // Memory lent to the hash for its state. It belongs to the test and must stay in place until
    // the hash is destroyed.
    std::vector<UCHAR> hashObject(1024);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(algorithm, &hash, hashObject.data(), static_cast<ULONG>(hashObject.size()), nullptr,
                               0, 0),
              0);
    // A value that none of the calls here returned. It must be recognised as no handle without
    // being followed as a pointer.
    void* const madeUp = reinterpret_cast<void*>(uintptr_t{0x5150});
    // NTSTATUS is signed, so both sides are turned into DWORD. That lets one column hold Win32
    // error codes and status values alike.
    const DWORD invalidHandleStatus = STATUS_INVALID_HANDLE;

    struct Row {
        const char* label;
        // The calls are stored when the table is built and run later in the loop. They capture by
        // reference, so the handles, count and byte have to stay alive until then.
        std::function<DWORD()> call;  // the error code or NTSTATUS it gives
        DWORD expected;
    };
    auto lastError = [](BOOL ok) { return ok ? DWORD{0} : GetLastError(); };
    DWORD count = 0;
    char byte = 0;
    const std::vector<Row> rows = {
        {"CloseHandle on a WinHTTP session", [&] { return lastError(CloseHandle(session)); }, ERROR_INVALID_HANDLE},
        {"CloseHandle on a CNG provider", [&] { return lastError(CloseHandle(algorithm)); }, ERROR_INVALID_HANDLE},
        {"CloseHandle on a CNG hash", [&] { return lastError(CloseHandle(hash)); }, ERROR_INVALID_HANDLE},
        {"WinHttpCloseHandle on an event", [&] { return lastError(WinHttpCloseHandle(event)); }, ERROR_INVALID_HANDLE},
        {"WinHttpCloseHandle on a CNG provider", [&] { return lastError(WinHttpCloseHandle(algorithm)); },
         ERROR_INVALID_HANDLE},
        {"WinHttpCloseHandle on a made-up value", [&] { return lastError(WinHttpCloseHandle(madeUp)); },
         ERROR_INVALID_HANDLE},
        {"WinHttpReadData on an event", [&] { return lastError(WinHttpReadData(event, &byte, 1, &count)); },
         ERROR_INVALID_HANDLE},
        {"WinHttpReadData on a session", [&] { return lastError(WinHttpReadData(session, &byte, 1, &count)); },
         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"BCryptCloseAlgorithmProvider on a session",
         [&] { return static_cast<DWORD>(BCryptCloseAlgorithmProvider(session, 0)); }, invalidHandleStatus},
        {"BCryptCloseAlgorithmProvider on a hash",
         [&] { return static_cast<DWORD>(BCryptCloseAlgorithmProvider(hash, 0)); }, invalidHandleStatus},
        {"BCryptDestroyHash on a provider", [&] { return static_cast<DWORD>(BCryptDestroyHash(algorithm)); },
         invalidHandleStatus},
        {"BCryptHashData on an event",
         [&] { return static_cast<DWORD>(BCryptHashData(event, reinterpret_cast<PUCHAR>(&byte), 1, 0)); },
         invalidHandleStatus},
        {"BCryptDestroyHash on a made-up value", [&] { return static_cast<DWORD>(BCryptDestroyHash(madeUp)); },
         invalidHandleStatus},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.call(), row.expected);
    }

    // Every handle still works, and closes once, with its own call.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    UCHAR digest[32];
    EXPECT_EQ(BCryptFinishHash(hash, digest, sizeof digest, 0), 0);
    // No data was ever hashed, so this must be the SHA-256 digest of empty input. Any other value
    // would mean that a refused call had disturbed the hash.
    EXPECT_EQ(hexOf(digest, sizeof digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The hash is destroyed before the provider it came from. The second call on each handle must
    // be refused, which shows that a closed handle is no longer accepted.
    EXPECT_EQ(BCryptDestroyHash(hash), 0);
    EXPECT_EQ(static_cast<DWORD>(BCryptDestroyHash(hash)), invalidHandleStatus);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), 0);
    EXPECT_EQ(static_cast<DWORD>(BCryptCloseAlgorithmProvider(algorithm, 0)), invalidHandleStatus);
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_EQ(errorOf(WinHttpCloseHandle(session)), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(errorOf(CloseHandle(event)), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}


// A proxy for one row, started from one_answer_proxy.py with one answer to
// every CONNECT. Its log holds the CONNECTs.
class OneAnswerProxy : public ScriptedPeer {
public:
    OneAnswerProxy(const std::string& answer, const std::string& route) : ScriptedPeer("qm-proxy") {
        if (dir_.empty()) return;
        start({QM_PYTHON, QM_ONE_ANSWER_PROXY, "--answer", answer, "--log", dir_ + "/log", "--connect-to", route});
    }

    std::string log() const { return readFile(dir_ + "/log"); }
    // The request line of each CONNECT so far.
    std::vector<std::string> connects() const {
        std::vector<std::string> lines;
        std::istringstream log(readFile(dir_ + "/log"));
        for (std::string line; std::getline(log, line);) {
            const size_t start = line.find("\"line\": \"");
            if (start != std::string::npos) lines.push_back(line.substr(start + 9, line.find('"', start + 9) - start - 9));
        }
        return lines;
    }
};

// A machine whose WinHTTP settings (`netsh winhttp set proxy`) name a proxy,
// for as long as the object lives.
class MachineProxy {
public:
    MachineProxy(const std::string& proxy, const std::string& bypass) : dir_(scratchDirectory("qm-registry")) {
        if (dir_.empty()) return;
        registry_.emplace("QM_PLATFORM_REGISTRY", dir_);
        const std::string command = std::string(QM_PLATFORM_TOOL) + " proxy machine set '" + proxy + "' '" + bypass + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    ~MachineProxy() {
        registry_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    MachineProxy(const MachineProxy&) = delete;
    MachineProxy& operator=(const MachineProxy&) = delete;

private:
    std::string dir_;
    std::optional<ScopedEnv> registry_;
};

// HTTPS through the machine's proxy: one CONNECT tunnel per request, naming
// the host; what the caller sees when the proxy refuses or drops the tunnel.
// Windows documents the 407 that reaches the caller as the request's status
// (WinHTTP's authentication pages) and 12029 and 12007 for a proxy it cannot
// reach or name; for the other refusals nothing is documented, and these
// rows pin the stand-in's choice, shared with the Wine tier: a non-2xx
// answer to CONNECT is the request's status, with the proxy's header lines,
// and never TLS inside the refused tunnel; a proxy that closes instead of
// answering, or mid-answer, is 12030.
TEST(StandInWinHttp, HttpsGoesThroughTheMachinesProxyAndItsRefusalsReachTheCaller) {
    QM_REQUIRE_RELEASE_SERVER(server);
    writeScript(*server, "");
    const std::string route = server->host + ":443:127.0.0.1:" + std::to_string(server->port);
    struct Row {
        const char* label;
        const char* answer;  // one_answer_proxy.py's --answer
        const char* proxy;   // "" the one-answer proxy; else this proxy instead
        const char* bypass;
        DWORD error;         // of the first failing call, send or receive
        DWORD status;
        const char* proxyAuthenticate;  // "" absent
        size_t connects;     // CONNECTs that reached the one-answer proxy
    };
    const std::string down = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    const std::vector<Row> rows = {
        {"a tunnel to the release server", "tunnel", "", "", 0, 206, "", 1},
        {"407: the proxy's status and its Proxy-Authenticate", "407", "", "", 0, 407, "Basic realm=\"quellmark-test\"", 1},
        {"403: the proxy's status", "403", "", "", 0, 403, "", 1},
        {"502: the proxy's status", "502", "", "", 0, 502, "", 1},
        {"503: the proxy's status", "503", "", "", 0, 503, "", 1},
        {"a close without an answer: 12030", "close", "", "", ERROR_WINHTTP_CONNECTION_ERROR, 0, "", 1},
        {"a close in the middle of the status line: 12030", "cut", "", "", ERROR_WINHTTP_CONNECTION_ERROR, 0, "", 1},
        {"the bypass list names the host: direct", "407", "", "<local>;*.quellmark.test", 0, 206, "", 0},
        {"<local> alone does not name a dotted host", "407", "", "<local>", 0, 407, "Basic realm=\"quellmark-test\"", 1},
        {"a proxy that is down: 12029", "tunnel", down.c_str(), "", ERROR_WINHTTP_CANNOT_CONNECT, 0, "", 0},
        {"a proxy whose name does not resolve: 12007", "tunnel", "proxy.invalid:3128", "",
         ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneAnswerProxy proxy(row.answer, route);
        ASSERT_NE(proxy.port(), 0);
        MachineProxy machine(*row.proxy != '\0' ? row.proxy : "127.0.0.1:" + std::to_string(proxy.port()), row.bypass);
        Exchange exchange(releaseSetup(*server));
        ASSERT_NE(exchange.request(), nullptr);
        DWORD error = exchange.send(widen(std::string(narrow(plainHeaders)) + "Range: bytes=0-9\r\n"));
        if (error == 0) error = exchange.receive();
        EXPECT_EQ(error, row.error);
        if (row.error == 0 && error == 0) {
            EXPECT_EQ(exchange.status(), row.status);
            DWORD headerError = 0;
            DWORD size = 0;
            const BOOL found = WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_CUSTOM, L"Proxy-Authenticate",
                                                   WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
            headerError = found ? 0 : GetLastError();
            if (*row.proxyAuthenticate == '\0') {
                EXPECT_EQ(headerError, static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
            } else {
                std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, L'\0');
                EXPECT_TRUE(WinHttpQueryHeaders(exchange.request(), WINHTTP_QUERY_CUSTOM, L"Proxy-Authenticate",
                                                text.data(), &size, WINHTTP_NO_HEADER_INDEX));
                EXPECT_EQ(narrow(text.data()), row.proxyAuthenticate);
            }
            std::string body;
            EXPECT_EQ(exchange.readAll(body), 0u);
            if (row.status == 206) {
                expectBody(body, slice(0, 10), *server);
            } else {
                EXPECT_EQ(body, "") << "the refusal's body is the proxy's, not the caller's";
            }
        }
        const std::vector<std::string> connects = proxy.connects();
        EXPECT_EQ(connects.size(), row.connects);
        for (const std::string& line : connects) EXPECT_EQ(line, "CONNECT " + server->host + ":443 HTTP/1.1");
        // The request's own lines go inside the tunnel, not to the proxy.
        for (const char* name : {"\"Range\"", "\"Accept-Encoding\"", "\"Cache-Control\""}) {
            EXPECT_EQ(proxy.log().find(name), std::string::npos) << name << " in " << proxy.log();
        }
    }
}

}  // namespace
