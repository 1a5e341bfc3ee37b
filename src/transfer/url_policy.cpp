/*
 * Splits a URL with WinHTTP and accepts it only when it equals the release URL in releaseInfo
 * character for character. validateSourceUrl has crackUrl fill a URL_COMPONENTS, tests the parts
 * and raises a configuration failure without retry on a mismatch. The parts are pointers into the
 * caller's string, so they hold only while that string lives unchanged.
 */
#include "transfer/url_policy.h"

#include <string>

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/release_info.h"
#include "core/win32.h"

bool crackUrl(const std::wstring& url, URL_COMPONENTS& parts) {
    parts = URL_COMPONENTS{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    return WinHttpCrackUrl(url.c_str(), 0, 0, &parts) != FALSE;
}

void validateSourceUrl(const std::wstring& url) {
    URL_COMPONENTS parts{};
    if (!crackUrl(url, parts)) raiseFailure(FailureKind::configuration, GetLastError(), Retry::no);

    // The parts are not NUL-terminated: the host pointer runs on into the path, so each view is
    // bounded by its length.
    const std::wstring_view host(parts.lpszHostName ? parts.lpszHostName : L"", parts.dwHostNameLength);
    const std::wstring_view path(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);

    // Every test but the last is implied by it; they stay so that a rejected
    // URL is rejected for the first reason a reader would name.
    const bool accepted = parts.nScheme == INTERNET_SCHEME_HTTPS && parts.nPort == INTERNET_DEFAULT_HTTPS_PORT &&
                          parts.dwUserNameLength == 0 && parts.dwPasswordLength == 0 &&
                          parts.dwExtraInfoLength == 0 && equalIgnoringAsciiCase(host, releaseInfo.releaseHost) &&
                          path == releaseInfo.releasePath && std::wstring_view(url) == releaseInfo.sourceUrl;
    if (!accepted) {
        raiseFailure(FailureKind::configuration, ERROR_INVALID_PARAMETER, Retry::no);
    }
}
