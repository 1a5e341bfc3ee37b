#include "transfer/request_layer.h"

#include <algorithm>
#include <vector>

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/release_info.h"
#include "transfer/http_text.h"
#include "transfer/url_policy.h"

namespace {

// WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, spelled out because mingw-w64's
// winhttp.h lacks the name.
constexpr DWORD disableGlobalPoolingOption = 195;

[[noreturn]] void raiseNetworkError(Retry retry) {
    raiseFailure(FailureKind::network, GetLastError(), retry);
}

void setDwordOption(HINTERNET handle, DWORD option, DWORD value) {
    if (!WinHttpSetOption(handle, option, &value, sizeof(value))) raiseNetworkError(Retry::no);
}

}  // namespace

std::optional<HttpRequest> HttpRequest::open(const std::wstring& url, ConnectionPool pool) {
    URL_COMPONENTS parts{};
    if (!crackUrl(url, parts)) raiseFailure(FailureKind::system, GetLastError(), Retry::no);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    HttpRequest http;
    const std::wstring agent(releaseInfo.userAgent);
    http.session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!http.session_.valid()) raiseNetworkError(Retry::yes);
    if (!WinHttpSetTimeouts(http.session_.get(), resolveTimeoutMs, connectTimeoutMs, sendTimeoutMs,
                            receiveTimeoutMs)) {
        raiseNetworkError(Retry::no);
    }
    setDwordOption(http.session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receiveResponseTimeoutMs);
    setDwordOption(http.session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    if (pool == ConnectionPool::own) {
        DWORD disable = 1;
        if (!WinHttpSetOption(http.session_.get(), disableGlobalPoolingOption, &disable, sizeof(disable))) {
            const DWORD error = GetLastError();
            if (error == ERROR_WINHTTP_INVALID_OPTION || error == ERROR_INVALID_PARAMETER) return std::nullopt;
            raiseFailure(FailureKind::network, error, Retry::no);
        }
    }
    http.connection_.reset(WinHttpConnect(http.session_.get(), host.c_str(), parts.nPort, 0));
    if (!http.connection_.valid()) raiseNetworkError(Retry::yes);
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    http.request_.reset(WinHttpOpenRequest(http.connection_.get(), L"GET", object.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!http.request_.valid()) raiseNetworkError(Retry::yes);
    setDwordOption(http.request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);
    return http;
}

std::wstring requestHeaders(const std::wstring& range, const std::string& validator) {
    std::wstring headers = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";
    if (range.empty()) return headers;
    headers.append(L"Range: bytes=").append(range).append(L"\r\n");
    // If-Range makes the server send the part only while the validator still matches, and the
    // whole payload with 200 otherwise, so old and new bytes are not joined. It has no meaning
    // without a Range line.
    if (!validator.empty()) headers.append(L"If-Range: ").append(widenAscii(validator)).append(L"\r\n");
    return headers;
}

uint32_t HttpRequest::send(const std::wstring& range, const std::string& validator) {
    const std::wstring headers = requestHeaders(range, validator);
    if (!WinHttpSendRequest(request_.get(), headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(request_.get(), nullptr)) {
        raiseNetworkError(Retry::yes);
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        raiseNetworkError(Retry::no);
    }
    return status;
}

uint32_t HttpRequest::sendRangeRequest(uint64_t first, uint64_t last, const std::string& validator) {
    // Both ends are inclusive: 0 and 99 ask for "0-99", 100 bytes.
    return send(formatDecimal(first) + L"-" + formatDecimal(last), validator);
}

uint64_t HttpRequest::contentRangeLast(uint64_t first, uint64_t total) {
    uint64_t last = 0;
    if (!parseContentRange(queryHeader(WINHTTP_QUERY_CONTENT_RANGE), first, total, last)) {
        raiseFailure(FailureKind::network, failureCode::contentRangeMismatch, Retry::no);
    }
    return last;
}

void HttpRequest::checkContentLength(uint64_t bodyLength) {
    const std::wstring length = queryHeader(WINHTTP_QUERY_CONTENT_LENGTH);
    uint64_t parsedLength = 0;
    if (!length.empty() && (!parseDecimal(length, parsedLength) || parsedLength != bodyLength)) {
        raiseFailure(FailureKind::network, failureCode::contentLengthMismatch, Retry::no);
    }
}

void HttpRequest::checkContentRange(uint64_t first, uint64_t last, uint64_t total) {
    if (contentRangeLast(first, total) != last) {
        raiseFailure(FailureKind::network, failureCode::contentRangeMismatch, Retry::no);
    }
    checkContentLength(last - first + 1);
    checkContentEncoding();
}

void HttpRequest::checkContentEncoding() {
    // Every occurrence: a second header ("identity", then "gzip") codes the
    // body as surely as one that lists both, and WinHTTP answers an
    // unindexed query with the first occurrence alone.
    DWORD index = 0;
    while (const std::optional<std::wstring> encoding = queryOccurrence(WINHTTP_QUERY_CONTENT_ENCODING, index)) {
        if (!encoding->empty() && !equalIgnoringAsciiCase(*encoding, L"identity")) {
            raiseFailure(FailureKind::network, failureCode::contentEncoded, Retry::no);
        }
    }
}

void statusFailure(uint32_t status) {
    raiseFailure(FailureKind::network, failureCode::httpStatus(status),
                 status == 408 || status == 429 || status >= 500 ? Retry::yes : Retry::no);
}

std::wstring HttpRequest::queryHeader(DWORD level) {
    DWORD index = 0;
    return queryOccurrence(level, index).value_or(std::wstring());
}

std::optional<std::wstring> HttpRequest::queryOccurrence(DWORD level, DWORD& index) {
    const DWORD asked = index;
    DWORD bytes = 0;
    if (WinHttpQueryHeaders(request_.get(), level, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                            &index) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
    }
    // The size is in bytes; a spare character keeps the text terminated
    // whatever the reported size.
    const size_t units = bytes / sizeof(wchar_t) + 1;
    std::vector<wchar_t> buffer(units, L'\0');
    DWORD size = static_cast<DWORD>(units * sizeof(wchar_t));
    index = asked;
    if (!WinHttpQueryHeaders(request_.get(), level, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size, &index) ||
        index <= asked) {
        // Unreadable, or an index that did not move on: no further occurrence
        // can be told apart from this one.
        return std::nullopt;
    }
    buffer.back() = L'\0';
    return std::wstring(buffer.data());
}

std::string HttpRequest::readValidator() {
    const std::string tag = toPrintableAscii(queryHeader(WINHTTP_QUERY_ETAG));
    // Weak tags, marked W/, are passed over because If-Range requires a strong match. A tag with
    // unprintable characters has become empty and also falls through to the date.
    if (!tag.empty() && (tag.size() < 2 || tag.compare(0, 2, "W/") != 0)) return tag;
    return toPrintableAscii(queryHeader(WINHTTP_QUERY_LAST_MODIFIED));
}

// A read waits only for what has arrived. WinHttpReadData alone may wait
// until the whole buffer is full (Wine 8.0's does: 64 KiB at a byte every
// 2 s never returns, and with it no cancel probe and no transfer limit
// runs); WinHttpQueryDataAvailable waits until some data is there, bounded
// by the receive timeout, and a read of no more than that returns at once.
size_t HttpRequest::readChunk(void* buffer, size_t capacity) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) raiseNetworkError(Retry::yes);
    if (available == 0) return 0;
    DWORD read = 0;
    const auto asked = static_cast<DWORD>(std::min<size_t>(capacity, available));
    if (!WinHttpReadData(request_.get(), buffer, asked, &read)) raiseNetworkError(Retry::yes);
    return read;
}
