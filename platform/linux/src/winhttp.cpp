// WinHTTP's synchronous session, connection and request handles, their
// options and timeouts, and the reading of response headers. The exchange
// itself is winhttp_transfer.cpp's. Every call sets the last error, 0 on
// success, as WinHTTP does. What the stand-in does not offer (asynchronous
// sessions, a proxy named by the caller, request bodies, verbs other than
// GET) is refused with ERROR_INVALID_PARAMETER rather than half done. The
// proxy of the other access types comes from the machine's settings
// (proxy_settings.h).
#include <winhttp.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "handle_table.h"
#include "internal.h"
#include "proxy_settings.h"
#include "settings.h"
#include "winhttp_transfer.h"

namespace qm_platform {
namespace {

struct InternetObject {
    virtual ~InternetObject() = default;
    // WinHttpCloseHandle: a call waiting on the handle in another thread ends.
    virtual void abort() {}
};

// Never destroyed: handles may still be closed while the process exits.
HandleTable<InternetObject>& internetObjects() {
    static auto* table = new HandleTable<InternetObject>();
    return *table;
}

struct Session final : InternetObject {
    std::string userAgent;
    NetworkSettings settings;  // as they were when the session opened
    ProxyConfig proxy;         // likewise
    std::mutex mutex;          // guards what follows
    Timeouts timeouts;
    DWORD receiveResponseTimeout = defaultReceiveResponseTimeoutMs;
    DWORD secureProtocols = 0;
};

struct Connection final : InternetObject {
    std::shared_ptr<Session> session;
    std::string host;  // as it goes into a URL (an IPv6 literal in brackets)
    INTERNET_PORT port = 0;
    std::string name;  // the host as the bypass list sees it (no brackets)
};

struct Request final : InternetObject {
    std::shared_ptr<Connection> connection;
    std::string url;
    std::string proxy;  // "host:port", empty: direct
    std::unique_ptr<Transfer> transfer;
    std::mutex mutex;   // one call at a time on the exchange; guards what follows
    Timeouts timeouts;  // the session's when the request was opened, as is the next
    DWORD receiveResponseTimeout = defaultReceiveResponseTimeoutMs;
    DWORD disabledFeatures = 0;
    void abort() override { transfer->cancel(); }
};

BOOL succeed() {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The object behind a handle as type T: ERROR_INVALID_HANDLE when the handle
// is no live WinHTTP handle, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE when it is
// one of another kind.
template <typename T>
std::shared_ptr<T> find(HINTERNET handle) {
    std::shared_ptr<InternetObject> object = internetObjects().find(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
    if (typed == nullptr) SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return typed;
}

bool printableAscii(wchar_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Printable ASCII or tab only, so no text handed in can end a header line
// early or start another one.
bool narrowHeaderText(std::wstring_view text, std::string& narrow) {
    narrow.clear();
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        if (!printableAscii(c) && c != L'\t') return false;
        narrow.push_back(static_cast<char>(c));
    }
    return true;
}

// The header block of WinHttpSendRequest: lines ended by CR LF (a bare LF is
// taken too); empty lines are skipped; each line needs a name and a colon.
bool splitHeaderBlock(std::wstring_view block, std::vector<std::string>& lines) {
    while (!block.empty()) {
        const size_t end = block.find(L'\n');
        std::wstring_view line = block.substr(0, end);
        block = end == std::wstring_view::npos ? std::wstring_view{} : block.substr(end + 1);
        if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::string narrow;
        if (!narrowHeaderText(line, narrow)) return false;
        const size_t colon = narrow.find(':');
        if (colon == 0 || colon == std::string::npos) return false;
        if (narrow.find_first_of(" \t") < colon) return false;
        lines.push_back(std::move(narrow));
    }
    return true;
}

// A host name as it goes into a URL: letters, digits, '-', '.', '_' and
// non-ASCII letters (sent as UTF-8), or an IPv6 literal; nothing that could
// end the authority part and so change what the URL names.
bool urlHost(std::wstring_view name, std::string& host) {
    if (name.empty()) return false;
    const bool bracketed = name.front() == L'[' && name.back() == L']';
    std::wstring_view inner = bracketed ? name.substr(1, name.size() - 2) : name;
    if (inner.empty()) return false;
    const bool ipv6 = inner.find(L':') != std::wstring_view::npos;
    for (wchar_t c : inner) {
        const bool alnum = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
        if (ipv6) {
            const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
            if (!hex && c != L':' && c != L'.') return false;
        } else if (!alnum && c != L'-' && c != L'.' && c != L'_' && c < 0x80) {
            return false;
        }
    }
    if (bracketed && !ipv6) return false;
    // Appended piece by piece: GCC 12 at -O3 misreads "[" + string as an
    // overlapping copy (-Wrestrict).
    host.clear();
    if (ipv6) host.push_back('[');
    host.append(toUtf8(inner));
    if (ipv6) host.push_back(']');
    return true;
}

// The request target as WinHTTP sends it: its UTF-8 bytes, with controls,
// spaces, '#' and non-ASCII bytes escaped, so libcurl sends it unchanged.
std::string escapedObjectName(std::wstring_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    if (name.empty() || name.front() != L'/') escaped.push_back('/');
    for (const char byte : toUtf8(name)) {
        const auto c = static_cast<unsigned char>(byte);
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            escaped.push_back('%');
            escaped.push_back(hex[c >> 4]);
            escaped.push_back(hex[c & 0xF]);
        } else {
            escaped.push_back(static_cast<char>(c));
        }
    }
    return escaped;
}

// The header names behind the query levels the stand-in answers.
const char* headerNameOf(DWORD level) {
    switch (level) {
    case WINHTTP_QUERY_CONTENT_LENGTH: return "Content-Length";
    case WINHTTP_QUERY_LAST_MODIFIED: return "Last-Modified";
    case WINHTTP_QUERY_CONTENT_ENCODING: return "Content-Encoding";
    case WINHTTP_QUERY_LOCATION: return "Location";
    case WINHTTP_QUERY_CONTENT_RANGE: return "Content-Range";
    case WINHTTP_QUERY_ETAG: return "ETag";
    default: return nullptr;
    }
}

bool parseDword(std::string_view text, DWORD& value) {
    if (text.empty()) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > 0xFFFFFFFFu) return false;
    }
    value = static_cast<DWORD>(number);
    return true;
}

const DWORD knownSecureProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                                   WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                                   WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
const DWORD tlsProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                           WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR, LPCWSTR, DWORD flags) {
    const bool known = accessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY || accessType == WINHTTP_ACCESS_TYPE_NO_PROXY ||
                       accessType == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    if (!known || flags != 0) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    if (agent != nullptr && !narrowHeaderText(agent, session->userAgent)) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    session->settings = readNetworkSettings();
    // Type 0 takes the machine's WinHTTP settings alone (`netsh winhttp set
    // proxy`); type 4 the user's Internet Settings first (WinHttpOpen's
    // documentation: "system and per-user proxy settings").
    if (accessType == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        session->proxy = automaticProxySettings();
    } else if (accessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
        session->proxy = machineProxySettings().value_or(ProxyConfig{});
    }
    session->receiveResponseTimeout = session->settings.receiveResponseTimeoutMs;
    HINTERNET handle = internetObjects().add(std::move(session));
    succeed();
    return handle;
}

extern "C" BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                                          int receiveTimeout) {
    std::shared_ptr<InternetObject> object = internetObjects().find(handle);
    if (object == nullptr) return failWith(ERROR_INVALID_HANDLE);
    if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    const Timeouts timeouts{resolveTimeout, connectTimeout, sendTimeout, receiveTimeout};
    if (auto session = std::dynamic_pointer_cast<Session>(object)) {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->timeouts = timeouts;
    } else if (auto request = std::dynamic_pointer_cast<Request>(object)) {
        std::lock_guard<std::mutex> lock(request->mutex);
        request->timeouts = timeouts;
    } else {
        return failWith(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    }
    return succeed();
}

extern "C" BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
    std::shared_ptr<InternetObject> object = internetObjects().find(handle);
    if (object == nullptr) return failWith(ERROR_INVALID_HANDLE);
    auto session = std::dynamic_pointer_cast<Session>(object);
    auto request = std::dynamic_pointer_cast<Request>(object);
    const bool known = option == WINHTTP_OPTION_SECURE_PROTOCOLS || option == WINHTTP_OPTION_DISABLE_FEATURE ||
                       option == WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT ||
                       (option == WINHTTP_OPTION_DISABLE_GLOBAL_POOLING &&
                        !(session != nullptr && session->settings.noPoolingOption));
    if (!known) return failWith(ERROR_WINHTTP_INVALID_OPTION);
    if (buffer == nullptr || bufferLength != sizeof(DWORD)) return failWith(ERROR_INVALID_PARAMETER);
    DWORD value = 0;
    std::memcpy(&value, buffer, sizeof value);

    switch (option) {
    case WINHTTP_OPTION_SECURE_PROTOCOLS: {
        if (session == nullptr) return failWith(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if ((value & ~knownSecureProtocols) != 0 || (value & tlsProtocols) == 0) {
            return failWith(ERROR_INVALID_PARAMETER);
        }
        std::lock_guard<std::mutex> lock(session->mutex);
        session->secureProtocols = value;
        return succeed();
    }
    case WINHTTP_OPTION_DISABLE_GLOBAL_POOLING:
        // Every request has a connection cache of its own here: there is no
        // global pool to leave.
        if (session == nullptr) return failWith(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if (session->settings.poolingOptionInvalidParameter) return failWith(ERROR_INVALID_PARAMETER);
        return succeed();
    case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
        // The bound on the wait for a whole response head, apart from
        // WinHttpSetTimeouts' receive timeout, which bounds each wait for
        // data and leaves this one alone.
        if (session != nullptr) {
            std::lock_guard<std::mutex> lock(session->mutex);
            session->receiveResponseTimeout = value;
        } else if (request != nullptr) {
            std::lock_guard<std::mutex> lock(request->mutex);
            request->receiveResponseTimeout = value;
        } else {
            return failWith(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        }
        return succeed();
    case WINHTTP_OPTION_DISABLE_FEATURE: {
        // The program always turns redirects off, so the stand-in never
        // follows one, whether told to or not.
        if (request == nullptr) return failWith(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        std::lock_guard<std::mutex> lock(request->mutex);
        request->disabledFeatures |= value;
        return succeed();
    }
    }
    return failWith(ERROR_WINHTTP_INVALID_OPTION);
}

extern "C" HINTERNET WINAPI WinHttpConnect(HINTERNET sessionHandle, LPCWSTR serverName, INTERNET_PORT serverPort,
                                           DWORD reserved) {
    std::shared_ptr<Session> session = find<Session>(sessionHandle);
    if (session == nullptr) return nullptr;
    if (serverName == nullptr || reserved != 0) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    if (!urlHost(serverName, connection->host)) {
        failWith(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    connection->name = toUtf8(serverName);
    if (connection->name.size() > 1 && connection->name.front() == '[' && connection->name.back() == ']') {
        connection->name = connection->name.substr(1, connection->name.size() - 2);
    }
    connection->session = std::move(session);
    connection->port = serverPort;
    HINTERNET handle = internetObjects().add(std::move(connection));
    succeed();
    return handle;
}

extern "C" HINTERNET WINAPI WinHttpOpenRequest(HINTERNET connectionHandle, LPCWSTR verb, LPCWSTR objectName,
                                               LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes,
                                               DWORD flags) {
    std::shared_ptr<Connection> connection = find<Connection>(connectionHandle);
    if (connection == nullptr) return nullptr;
    const bool get = verb == nullptr || std::wcscmp(verb, L"GET") == 0;
    const bool http11 = version == nullptr || std::wcscmp(version, L"HTTP/1.1") == 0;
    if (!get || !http11 || referrer != nullptr || acceptTypes != nullptr || (flags & ~DWORD{WINHTTP_FLAG_SECURE}) != 0) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto request = std::make_shared<Request>();
    request->transfer = Transfer::create();
    if (request->transfer == nullptr) {
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const bool secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    const INTERNET_PORT defaultPort = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const INTERNET_PORT port = connection->port == INTERNET_DEFAULT_PORT ? defaultPort : connection->port;
    request->url = (secure ? "https://" : "http://") + connection->host;
    if (port != defaultPort) {
        // Two appends: GCC 12 at -O3 misreads ":" + string as an overlapping
        // copy (-Wrestrict).
        request->url += ':';
        request->url += std::to_string(port);
    }
    request->url += escapedObjectName(objectName == nullptr ? L"/" : objectName);
    request->proxy = proxyFor(connection->session->proxy, secure, connection->name, port);
    {
        std::lock_guard<std::mutex> lock(connection->session->mutex);
        request->timeouts = connection->session->timeouts;
        request->receiveResponseTimeout = connection->session->receiveResponseTimeout;
    }
    request->connection = std::move(connection);
    HINTERNET handle = internetObjects().add(std::move(request));
    succeed();
    return handle;
}

extern "C" BOOL WINAPI WinHttpSendRequest(HINTERNET requestHandle, LPCWSTR headers, DWORD headersLength,
                                          LPVOID optional, DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
    std::shared_ptr<Request> request = find<Request>(requestHandle);
    if (request == nullptr) return FALSE;
    if (optional != nullptr || optionalLength != 0 || totalLength != 0) return failWith(ERROR_INVALID_PARAMETER);

    const Session& session = *request->connection->session;
    RequestPlan plan;
    plan.url = request->url;
    plan.proxy = request->proxy;
    plan.userAgent = session.userAgent;
    plan.settings = session.settings;
    if (headers != nullptr && headersLength != 0) {
        const size_t length = headersLength == static_cast<DWORD>(-1) ? std::wcslen(headers) : headersLength;
        if (!splitHeaderBlock(std::wstring_view(headers, length), plan.headerLines)) {
            return failWith(ERROR_WINHTTP_INVALID_HEADER);
        }
    }
    {
        std::lock_guard<std::mutex> lock(request->connection->session->mutex);
        plan.secureProtocols = session.secureProtocols;
    }
    std::lock_guard<std::mutex> lock(request->mutex);
    plan.timeouts = request->timeouts;
    plan.receiveResponseTimeout = request->receiveResponseTimeout;
    const DWORD error = request->transfer->send(plan);
    return error == 0 ? succeed() : failWith(error);
}

extern "C" BOOL WINAPI WinHttpReceiveResponse(HINTERNET requestHandle, LPVOID reserved) {
    std::shared_ptr<Request> request = find<Request>(requestHandle);
    if (request == nullptr) return FALSE;
    if (reserved != nullptr) return failWith(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(request->mutex);
    const DWORD error = request->transfer->receiveResponse();
    return error == 0 ? succeed() : failWith(error);
}

// Text values are the header's bytes widened one to one; byte counts are in
// bytes of WCHAR, the terminator counted only when room is asked for.
extern "C" BOOL WINAPI WinHttpQueryHeaders(HINTERNET requestHandle, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                           LPDWORD bufferLength, LPDWORD index) {
    std::shared_ptr<Request> request = find<Request>(requestHandle);
    if (request == nullptr) return FALSE;
    if (bufferLength == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    const DWORD level = infoLevel & 0xFFFFu;
    const DWORD modifiers = infoLevel & 0xFFFF0000u;
    if ((modifiers & ~static_cast<DWORD>(WINHTTP_QUERY_FLAG_NUMBER)) != 0) {
        return failWith(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    }
    const bool asNumber = modifiers == WINHTTP_QUERY_FLAG_NUMBER;
    const DWORD occurrence = index == nullptr ? 0 : *index;

    std::lock_guard<std::mutex> lock(request->mutex);
    const ResponseHead* answered = request->transfer->head();
    if (answered == nullptr) return failWith(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const ResponseHead& head = *answered;

    std::string value;
    bool found = false;
    if (level == WINHTTP_QUERY_STATUS_CODE) {
        found = occurrence == 0;
        value = std::to_string(head.status);
    } else {
        std::string wanted;
        if (level == WINHTTP_QUERY_CUSTOM) {
            if (name == nullptr || !narrowHeaderText(name, wanted)) return failWith(ERROR_INVALID_PARAMETER);
        } else if (const char* known = headerNameOf(level)) {
            wanted = known;
        } else {
            return failWith(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
        }
        DWORD seen = 0;
        for (const HeaderField& field : head.fields) {
            if (!equalsAsciiNoCase(field.name, wanted)) continue;
            if (seen++ == occurrence) {
                value = field.value;
                found = true;
                break;
            }
        }
    }
    if (!found) return failWith(ERROR_WINHTTP_HEADER_NOT_FOUND);

    if (asNumber) {
        DWORD number = 0;
        if (!parseDword(value, number)) return failWith(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
        if (buffer == nullptr || *bufferLength < sizeof number) {
            *bufferLength = sizeof number;
            return failWith(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, &number, sizeof number);
        *bufferLength = sizeof number;
    } else {
        const DWORD needed = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
        if (buffer == nullptr || *bufferLength < needed) {
            *bufferLength = needed;
            return failWith(ERROR_INSUFFICIENT_BUFFER);
        }
        auto* text = static_cast<WCHAR*>(buffer);
        for (size_t i = 0; i < value.size(); ++i) text[i] = static_cast<WCHAR>(static_cast<unsigned char>(value[i]));
        text[value.size()] = L'\0';
        *bufferLength = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    }
    if (index != nullptr) ++*index;
    return succeed();
}

extern "C" BOOL WINAPI WinHttpReadData(HINTERNET requestHandle, LPVOID buffer, DWORD bytesToRead,
                                       LPDWORD bytesRead) {
    std::shared_ptr<Request> request = find<Request>(requestHandle);
    if (request == nullptr) return FALSE;
    if (bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) return failWith(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    std::lock_guard<std::mutex> lock(request->mutex);
    DWORD count = 0;
    const DWORD error = request->transfer->read(buffer, bytesToRead, count);
    *bytesRead = count;
    return error == 0 ? succeed() : failWith(error);
}

// Waits until some of the body is there or the body has ended, bounded by
// the receive timeout (12002), and gives how much can be read at once: 0
// only at the end of the body.
extern "C" BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET requestHandle, LPDWORD bytesAvailable) {
    std::shared_ptr<Request> request = find<Request>(requestHandle);
    if (request == nullptr) return FALSE;
    std::lock_guard<std::mutex> lock(request->mutex);
    DWORD count = 0;
    const DWORD error = request->transfer->available(count);
    if (error != 0) return failWith(error);
    if (bytesAvailable != nullptr) *bytesAvailable = count;
    return succeed();
}

extern "C" BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
    std::shared_ptr<InternetObject> object = internetObjects().remove(handle);
    if (object == nullptr) return failWith(ERROR_INVALID_HANDLE);
    object->abort();
    return succeed();
}
