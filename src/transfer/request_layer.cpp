#include "transfer/request_layer.h"

#include <vector>

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "core/release_info.h"
#include "transfer/http_text.h"
#include "transfer/url_policy.h"

namespace {

// WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, spelled out because mingw-w64's
// winhttp.h lacks the name.
constexpr DWORD disableGlobalPoolingOption = 195;

[[noreturn]] void raiseNetworkError(bool retryable) {
    raiseFailure(FailureKind::network, GetLastError(), retryable);
}

void setDwordOption(HINTERNET handle, DWORD option, DWORD value) {
    if (!WinHttpSetOption(handle, option, &value, sizeof(value))) raiseNetworkError(false);
}

HttpRequest openRequestWith(bool privatePool) {
    const std::wstring& url = jobState.sourceUrl;
    URL_COMPONENTS parts{};
    if (!crackUrl(url, parts)) raiseFailure(FailureKind::system, GetLastError(), false);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    HttpRequest http;
    const std::wstring agent(releaseInfo.userAgent);
    http.session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!http.session.valid()) raiseNetworkError(true);
    if (!WinHttpSetTimeouts(http.session.get(), resolveTimeoutMs, connectTimeoutMs, sendTimeoutMs,
                            receiveTimeoutMs)) {
        raiseNetworkError(false);
    }
    setDwordOption(http.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    if (privatePool) {
        DWORD disable = 1;
        if (!WinHttpSetOption(http.session.get(), disableGlobalPoolingOption, &disable,
                              sizeof(disable))) {
            const DWORD error = GetLastError();
            if (error == ERROR_WINHTTP_INVALID_OPTION || error == ERROR_INVALID_PARAMETER) throw ParallelUnavailable{};
            raiseFailure(FailureKind::network, error, false);
        }
    }
    http.connection.reset(WinHttpConnect(http.session.get(), host.c_str(), parts.nPort, 0));
    if (!http.connection.valid()) raiseNetworkError(true);
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    http.request.reset(WinHttpOpenRequest(http.connection.get(), L"GET", object.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!http.request.valid()) raiseNetworkError(true);
    setDwordOption(http.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS);
    return http;
}

}  // namespace

HttpRequest openRequest() {
    return openRequestWith(true);
}

HttpRequest openSharedPoolRequest() {
    return openRequestWith(false);
}

std::wstring requestHeaders(const std::wstring& range, const std::string& validator) {
    std::wstring headers = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";
    if (range.empty()) return headers;
    headers.append(L"Range: bytes=").append(range).append(L"\r\n");
    if (!validator.empty()) headers.append(L"If-Range: ").append(widenAscii(validator)).append(L"\r\n");
    return headers;
}

uint32_t sendRequest(HINTERNET request, const std::wstring& headers) {
    if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        raiseNetworkError(true);
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        raiseNetworkError(false);
    }
    return status;
}

uint32_t HttpRequest::sendRangeRequest(uint64_t first, uint64_t last, const std::string& validator) {
    return sendRequest(request.get(), requestHeaders(formatDecimal(first) + L"-" + formatDecimal(last), validator));
}

void HttpRequest::checkContentRange(uint64_t first, uint64_t last) {
    uint64_t parsedLast = 0;
    if (!parseContentRange(queryHeader(request.get(), WINHTTP_QUERY_CONTENT_RANGE), first, parsedLast) ||
        parsedLast != last) {
        raiseFailure(FailureKind::network, failureCode::contentRangeMismatch, false);
    }
    const std::wstring length = queryHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH);
    uint64_t parsedLength = 0;
    if (!length.empty() && (!parseDecimal(length, parsedLength) || parsedLength != last - first + 1)) {
        raiseFailure(FailureKind::network, failureCode::contentLengthMismatch, false);
    }
    const std::wstring encoding = queryHeader(request.get(), WINHTTP_QUERY_CONTENT_ENCODING);
    if (!encoding.empty() && !equalIgnoringAsciiCase(encoding, L"identity")) {
        raiseFailure(FailureKind::network, failureCode::contentEncoded, false);
    }
}

void throwIfTransferTooLong(uint64_t start) {
    if (GetTickCount64() - start > transferLimitMs) raiseFailure(FailureKind::network, ERROR_TIMEOUT, true);
}

void statusFailure(uint32_t status) {
    raiseFailure(FailureKind::network, failureCode::httpStatus(status), status == 408 || status == 429 || status >= 500);
}

std::wstring queryHeader(HINTERNET request, DWORD level) {
    DWORD bytes = 0;
    if (WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                            WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    // The size is in bytes; a spare character keeps the text terminated
    // whatever the reported size.
    const size_t units = bytes / sizeof(wchar_t) + 1;
    std::vector<wchar_t> buffer(units, L'\0');
    DWORD size = static_cast<DWORD>(units * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    buffer.back() = L'\0';
    return std::wstring(buffer.data());
}

std::string readValidator(HINTERNET request) {
    const std::string tag = toPrintableAscii(queryHeader(request, WINHTTP_QUERY_ETAG));
    if (!tag.empty() && (tag.size() < 2 || tag.compare(0, 2, "W/") != 0)) return tag;
    return toPrintableAscii(queryHeader(request, WINHTTP_QUERY_LAST_MODIFIED));
}

size_t readChunk(HINTERNET request, void* buffer, size_t capacity) {
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer, static_cast<DWORD>(capacity), &read)) raiseNetworkError(true);
    return read;
}
