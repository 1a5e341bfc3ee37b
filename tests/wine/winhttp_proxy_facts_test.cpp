// What the Wine tier's WinHTTP does with a proxy and with a name of several
// addresses, where the program's behaviour behind a proxy rests on it
// (Windows build only). Each row holds Windows' answer, which the DLL of
// tools/wine/build-winhttp (QM_WINHTTP set) gives, and Wine 8.0's own.
// They run beside tests/server/with_scripted_proxy's proxy, inside the
// namespaces of with_server --netns, and skip without it.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/owner.h"
#include "release_server_session.h"
#include "test_machine.h"
#include "wine_machine.h"

namespace {

bool patchedWinHttp() {
    const char* dll = std::getenv("QM_WINHTTP");
    return dll != nullptr && *dll != '\0';
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// One request head as the proxy recorded it: the port it came in on, the
// request line's method and target, its header lines.
struct ProxiedRequest {
    int port = 0;
    std::string method;
    std::string target;
    std::vector<std::string> headers;

    bool hasHeader(const std::string& name) const {
        for (const std::string& line : headers) {
            if (line.size() > name.size() && line[name.size()] == ':' &&
                _strnicmp(line.c_str(), name.c_str(), name.size()) == 0) {
                return true;
            }
        }
        return false;
    }
};

// tests/server/scripted_proxy.py: its script (what it answers to CONNECT)
// and its record of the request heads that came since this object was made.
class ScriptedProxy {
public:
    static bool available() { return !environment("QM_TEST_PROXY_CONTROL_DIR").empty(); }

    ScriptedProxy()
        : dir_(windowsPathOfHostFile(environment("QM_TEST_PROXY_CONTROL_DIR"))), start_(record().size()) {}

    void script(const std::string& action) const {
        const std::wstring path = dir_ + L"\\proxy-script.txt";
        writeTestFile(path + L".tmp", action + "\n");
        ASSERT_TRUE(MoveFileExW((path + L".tmp").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
            << GetLastError();
    }

    std::vector<ProxiedRequest> requests() const {
        std::vector<ProxiedRequest> result;
        const std::string text = record().substr(start_);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            ProxiedRequest request;
            std::istringstream fields(line);
            std::string field;
            std::getline(fields, field, '\t');
            std::istringstream requestLine(field);
            requestLine >> request.port >> request.method >> request.target;
            while (std::getline(fields, field, '\t')) request.headers.push_back(field);
            result.push_back(request);
        }
        return result;
    }

private:
    std::string record() const {
        const std::string text = readTestFile(dir_ + L"\\proxy-requests.txt");
        return text == "<missing>" ? "" : text;
    }

    std::wstring dir_;
    size_t start_;
};

// The user's proxy left in place but turned off, as the switch of Windows'
// proxy page does.
void turnUserProxyOff() {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    const DWORD off = 0;
    EXPECT_EQ(RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof(off)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The settings that access type 4 reads go back to none after each row.
struct ScopedProxySettings {
    ScopedProxySettings() { reset(); }
    ~ScopedProxySettings() { reset(); }
    static void reset() {
        EXPECT_EQ(qm_wine_machine::resetMachineProxy(), 0u);
        EXPECT_EQ(qm_wine_machine::resetUserProxy(), 0u);
    }
};

constexpr int machineProxyPort = 3128;
constexpr int userProxyPort = 3129;
constexpr INTERNET_PORT originPort = 3130;

// What one GET ended with: "status N" or "error N", and the body read.
struct Answer {
    std::string outcome;
    std::string body;
    bool proxyChallenge = false;  // a Proxy-Authenticate header came with it
};

WinHttpHandle openSession(DWORD access, const wchar_t* proxy) {
    WinHttpHandle session(WinHttpOpen(L"qm-test", access, proxy == nullptr ? WINHTTP_NO_PROXY_NAME : proxy,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
    EXPECT_TRUE(session.valid()) << GetLastError();
    // A dead address costs 2 s. Wine 8.0's own reads on into a refused
    // tunnel (TLS) under the receive-response timeout, infinite by default.
    EXPECT_TRUE(WinHttpSetTimeouts(session.get(), 5000, 2000, 5000, 2000)) << GetLastError();
    DWORD wholeReply = 3000;
    EXPECT_TRUE(WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wholeReply,
                                 sizeof(wholeReply)))
        << GetLastError();
    return session;
}

Answer fetch(HINTERNET session, const std::wstring& host, INTERNET_PORT port, const std::wstring& path, bool secure) {
    auto failed = [](DWORD error) { return Answer{"error " + std::to_string(error), "", false}; };
    const WinHttpHandle connection(WinHttpConnect(session, host.c_str(), port, 0));
    if (!connection.valid()) return failed(GetLastError());
    const WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request.valid()) return failed(GetLastError());
    // No connection outlives its row: a pooled tunnel would serve the next.
    DWORD disable = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable))) {
        return failed(GetLastError());
    }
    const wchar_t range[] = L"Range: bytes=0-0\r\n";
    if (!WinHttpSendRequest(request.get(), range, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        return failed(GetLastError());
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return failed(GetLastError());
    }
    Answer answer{"status " + std::to_string(status), "", false};
    size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_PROXY_AUTHENTICATE, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    answer.proxyChallenge = GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    char buffer[256];
    DWORD read = 0;
    while (answer.body.size() < 4096 && WinHttpReadData(request.get(), buffer, sizeof(buffer), &read) && read != 0) {
        answer.body.append(buffer, read);
    }
    return answer;
}

class WineWinHttpProxyFacts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ScriptedProxy::available() || !ReleaseServerSession::available()) {
            GTEST_SKIP() << "needs the release server and the scripted proxy "
                            "(tests/server/with_server --netns ... -- tests/server/with_scripted_proxy)";
        }
    }
    const bool patched_ = patchedWinHttp();
    const char* tier() const { return patched_ ? "tools/wine/build-winhttp's DLL" : "Wine 8.0's own WinHTTP"; }
};

// Access type 4 (the program's): which settings send a plain request to
// which proxy, seen at the proxy: on a proxy's port in the absolute form, on
// the origin's port in the origin form when it went direct.
TEST_F(WineWinHttpProxyFacts, TheAutomaticProxyTakesTheUsersThenTheMachinesSettings) {
    struct Row {
        const char* label;
        const wchar_t* machineProxy;  // nullptr: none; L"": set, then reset (netsh winhttp reset proxy)
        const wchar_t* machineBypass;
        const wchar_t* userProxy;  // as for machineProxy, but L"": set, then ProxyEnable 0
        const wchar_t* userBypass;
        const wchar_t* host;
        int via;  // the proxy's port, or 0: direct; Wine 8.0's own goes direct for every row
    };
    const wchar_t* machine = L"127.0.0.1:3128";
    const wchar_t* user = L"127.0.0.1:3129";
    const Row rows[] = {
        {"no setting: direct", nullptr, L"", nullptr, L"", L"origin.test", 0},
        {"the machine's WinHTTP setting", machine, L"", nullptr, L"", L"origin.test", machineProxyPort},
        {"the machine's setting reset: direct", L"", L"", nullptr, L"", L"origin.test", 0},
        {"the user's setting", nullptr, L"", user, L"", L"origin.test", userProxyPort},
        {"the user's setting before the machine's", machine, L"", user, L"", L"origin.test", userProxyPort},
        {"the user's setting turned off (ProxyEnable 0) leaves the machine's", machine, L"", L"", L"",
         L"origin.test", machineProxyPort},
        {"<local> sends a name without a dot direct", machine, L"<local>", nullptr, L"", L"origin", 0},
        {"<local> keeps a name with a dot on the proxy", machine, L"<local>", nullptr, L"", L"origin.test",
         machineProxyPort},
        {"a wildcard entry sends its hosts direct", machine, L"*.example;*.test", nullptr, L"", L"origin.test", 0},
        {"the user's bypass list", nullptr, L"", user, L"origin.*", L"origin.test", 0},
        {"a list by scheme: http takes http=", L"http=127.0.0.1:3129;https=127.0.0.1:3128", L"", nullptr, L"",
         L"origin.test", userProxyPort},
        {"a list by scheme without http=: direct", L"https=127.0.0.1:3128", L"", nullptr, L"", L"origin.test", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ScopedProxySettings settings;
        if (row.machineProxy != nullptr) {
            ASSERT_EQ(qm_wine_machine::setMachineProxy(*row.machineProxy ? row.machineProxy : machine,
                                                       row.machineBypass),
                      0u);
            if (!*row.machineProxy) {
                ASSERT_EQ(qm_wine_machine::resetMachineProxy(), 0u);
            }
        }
        if (row.userProxy != nullptr) {
            ASSERT_EQ(qm_wine_machine::setUserProxy(*row.userProxy ? row.userProxy : user, row.userBypass), 0u);
            if (!*row.userProxy) turnUserProxyOff();
        }
        const ScriptedProxy proxy;
        const WinHttpHandle session = openSession(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr);
        EXPECT_EQ(fetch(session.get(), row.host, originPort, L"/", false).outcome, "status 200") << tier();
        const std::vector<ProxiedRequest> requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        const int via = patched_ ? row.via : 0;
        const std::wstring origin = std::wstring(L"http://") + row.host + L":3130/";
        EXPECT_EQ(requests[0].port, via == 0 ? originPort : via) << tier();
        EXPECT_EQ(widen(requests[0].target), via == 0 ? L"/" : origin) << tier();
    }
}

// HTTPS through a proxy: what a request shows for each answer to its
// CONNECT. The proxy is named (access type 3), so that Wine's own takes it too.
TEST_F(WineWinHttpProxyFacts, ARefusedOrDroppedTunnelIsAnsweredAsWindowsAnswersIt) {
    struct Row {
        const char* label;
        const char* script;
        const wchar_t* proxy;
        const char* outcome;       // Windows', and the patched DLL's
        const char* wineOutcome;   // Wine 8.0's own
    };
    const Row rows[] = {
        // Wine's own names the absolute URL inside the tunnel, which the test
        // server does not take for its path.
        {"a tunnel", "tunnel", L"127.0.0.1:3128", "status 206", "status 404"},
        {"407 with a Basic challenge", "status 407", L"127.0.0.1:3128", "status 407", "error 12157"},
        {"403", "status 403", L"127.0.0.1:3128", "status 403", "error 12157"},
        {"502", "status 502", L"127.0.0.1:3128", "status 502", "error 12157"},
        {"503", "status 503", L"127.0.0.1:3128", "status 503", "error 12157"},
        {"a close before any answer", "close-before-answer", L"127.0.0.1:3128", "error 12030", "error 12152"},
        {"a close after the status line", "close-after-status-line", L"127.0.0.1:3128", "error 12030",
         "error 12157"},
        {"a proxy that is down", "tunnel", L"127.0.0.1:1", "error 12029", "error 12029"},
        {"a proxy whose name does not resolve", "tunnel", L"noproxy.invalid:3128", "error 12007", "error 12007"},
    };
    const std::wstring host = widen(environment("QM_TEST_SERVER_HOST"));
    const std::wstring path = widen(environment("QM_TEST_SERVER_PATH"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ScriptedProxy proxy;
        proxy.script(row.script);
        const WinHttpHandle session = openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, row.proxy);
        const Answer answer = fetch(session.get(), host, INTERNET_DEFAULT_HTTPS_PORT, path, true);
        EXPECT_EQ(answer.outcome, patched_ ? row.outcome : row.wineOutcome) << tier();
        if (patched_ && std::string(row.script).rfind("status ", 0) == 0) {
            // The proxy's own answer, body and all, as for any reply.
            EXPECT_EQ(answer.body, "refused by the scripted proxy\n");
            EXPECT_EQ(answer.proxyChallenge, std::string(row.script) == "status 407");
        }
    }
}

// What goes to the proxy in the clear and what through the tunnel: the
// CONNECT carries none of the request's own headers (Wine 8.0's carried them
// all, Range here), and inside the tunnel the request names its path, not
// the absolute URL. Access type 4 picks the https= entry of a list.
TEST_F(WineWinHttpProxyFacts, ATunnelCarriesOnlyWhatTheProxyNeeds) {
    const std::wstring host = widen(environment("QM_TEST_SERVER_HOST"));
    const std::wstring path = widen(environment("QM_TEST_SERVER_PATH"));
    const ScopedProxySettings settings;
    ASSERT_EQ(qm_wine_machine::setMachineProxy(L"http=127.0.0.1:3129;https=127.0.0.1:3128", L""), 0u);
    const ScriptedProxy proxy;
    proxy.script("tunnel");
    ReleaseServerSession server;
    const WinHttpHandle session = openSession(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr);
    EXPECT_EQ(fetch(session.get(), host, INTERNET_DEFAULT_HTTPS_PORT, path, true).outcome, "status 206") << tier();
    const std::vector<ProxiedRequest> requests = proxy.requests();
    const std::vector<RecordedRequest> served = server.requests(1);
    ASSERT_EQ(served.size(), 1u);
    if (!patched_) {
        // Wine's own goes direct for access type 4.
        EXPECT_TRUE(requests.empty());
        return;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].port, machineProxyPort);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(widen(requests[0].target), host + L":443");
    EXPECT_TRUE(requests[0].hasHeader("Host"));
    EXPECT_FALSE(requests[0].hasHeader("Range")) << "the request's own header went to the proxy";
    EXPECT_EQ(widen(served[0].target), path);
}

// A pooled tunnel leads to the origin it was opened for: a second origin
// behind the same proxy gets a tunnel of its own (Wine 8.0 kept tunnels by
// the proxy's name alone and sent the second origin's request down the
// first one's). The second origin is the release server by another port
// (tests/server/with_scripted_proxy's alias 4443).
TEST_F(WineWinHttpProxyFacts, APooledTunnelServesOnlyItsOrigin) {
    const std::wstring host = widen(environment("QM_TEST_SERVER_HOST"));
    const std::wstring path = widen(environment("QM_TEST_SERVER_PATH"));
    const ScriptedProxy proxy;
    proxy.script("tunnel");
    const WinHttpHandle session = openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"127.0.0.1:3128");
    for (INTERNET_PORT port : {INTERNET_PORT{443}, INTERNET_PORT{4443}}) {
        SCOPED_TRACE(port);
        const WinHttpHandle connection(WinHttpConnect(session.get(), host.c_str(), port, 0));
        ASSERT_TRUE(connection.valid()) << GetLastError();
        const WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                       WINHTTP_FLAG_SECURE));
        ASSERT_TRUE(request.valid()) << GetLastError();
        const wchar_t range[] = L"Range: bytes=0-0\r\n";
        ASSERT_TRUE(WinHttpSendRequest(request.get(), range, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                       0) &&
                    WinHttpReceiveResponse(request.get(), nullptr))
            << GetLastError();
        // Read to its end, so that the connection goes back to the pool.
        char buffer[64];
        DWORD read = 0;
        do {
            ASSERT_TRUE(WinHttpReadData(request.get(), buffer, sizeof(buffer), &read)) << GetLastError();
        } while (read != 0);
    }
    std::vector<std::string> targets;
    for (const ProxiedRequest& request : proxy.requests()) targets.push_back(request.target);
    const std::string name(host.begin(), host.end());
    EXPECT_EQ(targets, (patched_ ? std::vector<std::string>{name + ":443", name + ":4443"}
                                 : std::vector<std::string>{name + ":443"}))
        << tier();
}

// A name whose first address drops every SYN: each address is tried in
// turn, each within the connect timeout (Windows); Wine 8.0 tries only the
// first IPv4 one, so it fails where a dead IPv6 one comes first by luck.
TEST_F(WineWinHttpProxyFacts, EachAddressOfANameIsTriedInTurn) {
    struct Row {
        const char* label;
        const wchar_t* host;  // tests/server/with_scripted_proxy's names
        const char* outcome;
        const char* wineOutcome;
    };
    const Row rows[] = {
        {"a dead IPv4 address, then a good one", L"failover.test", "status 200", "error 12002"},
        {"a dead IPv6 address, then a good IPv4 one", L"failover6.test", "status 200", "status 200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ScriptedProxy proxy;
        const WinHttpHandle session = openSession(WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr);
        EXPECT_EQ(fetch(session.get(), row.host, originPort, L"/", false).outcome,
                  patched_ ? row.outcome : row.wineOutcome)
            << tier();
    }
}

}  // namespace
