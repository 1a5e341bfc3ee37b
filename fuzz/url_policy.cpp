// validateSourceUrl and the WinHttpCrackUrl split under it: only the
// compiled-in release URL passes; everything else is a configuration
// Failure that is never retried; every component of a split lies inside the
// text it was split from. Input: the URL as UTF-8 (NUL bytes included).
#include <cstdint>
#include <cwchar>
#include <string>

#include "core/failure.h"
#include "core/release_info.h"
#include "core/win32.h"
#include "fuzz_support.h"
#include "transfer/url_policy.h"

namespace {

void checkComponent(const std::wstring& url, LPCWSTR pointer, DWORD length, const char* name) {
    if (pointer == nullptr) {
        FUZZ_CHECK(length == 0, std::string(name) + " has a length but no text in " + printable(url));
        return;
    }
    // WinHttpCrackUrl reads up to the first NUL.
    const wchar_t* begin = url.c_str();
    const wchar_t* end = begin + std::wcslen(begin);
    FUZZ_CHECK(pointer >= begin && pointer <= end && length <= static_cast<size_t>(end - pointer),
               std::string(name) + " lies outside " + printable(url));
}

void checkSplit(const std::wstring& url) {
    URL_COMPONENTS parts{};
    if (!crackUrl(url, parts)) return;
    checkComponent(url, parts.lpszHostName, parts.dwHostNameLength, "host");
    checkComponent(url, parts.lpszUserName, parts.dwUserNameLength, "user name");
    checkComponent(url, parts.lpszPassword, parts.dwPasswordLength, "password");
    checkComponent(url, parts.lpszUrlPath, parts.dwUrlPathLength, "path");
    checkComponent(url, parts.lpszExtraInfo, parts.dwExtraInfoLength, "extra info");
    FUZZ_CHECK(parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS,
               "scheme of " + printable(url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring url = wideFromFuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
    checkSplit(url);
    const bool release = url == releaseInfo.sourceUrl;
    try {
        validateSourceUrl(url);
        FUZZ_CHECK(release, "accepted " + printable(url));
    } catch (const Failure& failure) {
        FUZZ_CHECK(!release, "refused the release URL, code " + std::to_string(failure.code));
        FUZZ_CHECK(failure.kind == FailureKind::configuration && !failure.retryable,
                   "refused as kind " + std::to_string(static_cast<int>(failure.kind)) + ": " + printable(url));
        FUZZ_CHECK(failure.code != 0, "refused without a code: " + printable(url));
    }
    return 0;
}
