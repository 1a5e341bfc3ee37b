// The release URL policy, and the WinHttpCrackUrl splits it stands on. Every
// row holds for the stand-in and for the WinHTTP that Wine runs; URLs are
// built from the compiled-in release, whose host and digest can be anything.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/failure.h"
#include "core/release_info.h"
#include "core/win32.h"
#include "test_machine.h"
#include "transfer/url_policy.h"

namespace {

// Checks that validateSourceUrl lets the compiled-in address through and refuses altered forms of
// it, then tests the splitting call WinHttpCrackUrl by itself. The policy rows are pieced together
// from host, path and url, three strings copied once from releaseInfo and only read afterwards.
// The splitting rows mostly go through crack(), which fills a Split with pointers into the text,
// and piece() turns those into strings to compare. Tests share no changing state, so they can run
// in any order.
const std::wstring host{releaseInfo.releaseHost};
const std::wstring path{releaseInfo.releasePath};
const std::wstring url{releaseInfo.sourceUrl};

// Takes its text by value, so the caller's string keeps its case. Only a to z are shifted, which
// leaves digits, dots and hyphens alone and keeps the locale out of it: "h1.example" becomes
// "H1.EXAMPLE".
std::wstring upperAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return text;
}

std::wstring replaced(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // Only the first match is replaced, and text without a match comes back unchanged. A policy
    // row built on a missing pattern can therefore equal url, and the loop over the rows then
    // passes over it.
    const size_t at = text.find(from);
    if (at != std::wstring::npos) text.replace(at, from.size(), to);
    return text;
}

// Printable form for failure messages; the URLs here are ASCII.
std::string narrow(const std::wstring& text) {
    std::string out;
    // One character out for each one in, so positions still match the original. An embedded NUL
    // shows as '?' instead of cutting the message short.
    for (wchar_t c : text) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return out;
}

std::wstring otherDigest() {
    std::wstring digest{releaseInfo.expectedSha256};
    // Changes the first digit to one it is not: "a3..." becomes "03..." and "0f..." becomes
    // "1f...". Length and hex form stay the same, so the value alone is wrong. The digest must not
    // be empty, since its first character is overwritten.
    digest[0] = digest[0] == L'0' ? L'1' : L'0';
    return digest;
}

TEST(UrlPolicy, AcceptsTheCompiledInUrl) {
    EXPECT_NO_THROW(validateSourceUrl(url));
}

struct RejectedUrl {
    const char* label;
    std::wstring url;
    // The Win32 code expected along with the failure kind. Text that cannot be split carries the
    // splitter's own error; an address that splits but is not the release URL carries
    // ERROR_INVALID_PARAMETER.
    uint32_t code;
};

TEST(UrlPolicy, RejectsEveryOtherUrlAsConfiguration) {
    const std::wstring digest{releaseInfo.expectedSha256};
    // Many rows lead to the same resource by the usual URL rules, such as capitals in the host or
    // ":443" on https, and must still fail because the policy wants the exact spelling. In the row
    // with the host as user name, the text before '@' is only a user name, so the server addressed
    // would be mirror.invalid.
    const std::vector<RejectedUrl> rows = {
        {"host in capitals", L"https://" + upperAscii(host) + path, ERROR_INVALID_PARAMETER},
        {"scheme in capitals", L"HTTPS://" + host + path, ERROR_INVALID_PARAMETER},
        {"default port written out", L"https://" + host + L":443" + path, ERROR_INVALID_PARAMETER},
        {"query string", url + L"?mirror=1", ERROR_INVALID_PARAMETER},
        {"empty query string", url + L"?", ERROR_INVALID_PARAMETER},
        {"fragment", url + L"#part", ERROR_INVALID_PARAMETER},
        {"http scheme", L"http://" + host + path, ERROR_INVALID_PARAMETER},
        {"user name", L"https://user@" + host + path, ERROR_INVALID_PARAMETER},
        {"user name and password", L"https://user:secret@" + host + path, ERROR_INVALID_PARAMETER},
        {"password only", L"https://:secret@" + host + path, ERROR_INVALID_PARAMETER},
        {"another version",
         L"https://" + host + L"/releases/Quellmark/" + QM_PRODUCT_VERSION + L".1/" + digest + L".7z",
         ERROR_INVALID_PARAMETER},
        {"another digest", L"https://" + host + replaced(path, digest, otherDigest()), ERROR_INVALID_PARAMETER},
        {"path in another case", L"https://" + host + replaced(path, L"Quellmark", L"quellmark"),
         ERROR_INVALID_PARAMETER},
        {"trailing slash", url + L"/", ERROR_INVALID_PARAMETER},
        {"other host", L"https://" + host + L".invalid" + path, ERROR_INVALID_PARAMETER},
        {"host as user name of another host", L"https://" + host + L"@mirror.invalid" + path,
         ERROR_INVALID_PARAMETER},
        // WinHttpCrackUrl reads up to the NUL, so only the whole-string
        // comparison sees the tail.
        {"text after a NUL", url + std::wstring(1, L'\0') + L"tail", ERROR_INVALID_PARAMETER},
        {"empty string", L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"not a url", L"not a url", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"ftp scheme", L"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    };
    for (const RejectedUrl& row : rows) {
        // Such a row is the very address the acceptance test requires to pass, so expecting a
        // failure from it would contradict that test.
        if (row.url == url) continue;  // a host without letters has no capitals
        SCOPED_TRACE(std::string(row.label) + ": " + narrow(row.url));
        QM_EXPECT_FAILURE(validateSourceUrl(row.url), FailureKind::configuration, row.code);
    }
}

// Every component asked for the way the policy asks: pointers into the URL.
struct Split {
    BOOL ok;
    // Zero after a successful split, otherwise the error code of the failed call.
    DWORD error;
    URL_COMPONENTS parts;
};

// The result points into text, so text must outlive the returned Split; a temporary string would
// leave the pointers dangling. A length of 0 means the text runs up to its NUL.
Split crack(const std::wstring& text, DWORD length = 0) {
    Split split{};
    split.parts.dwStructSize = sizeof(URL_COMPONENTS);
    // A null pointer with a nonzero length asks for a pointer into the URL instead of a copy. The
    // pointers are already null from Split{}, so setting the lengths is enough.
    split.parts.dwSchemeLength = static_cast<DWORD>(-1);
    split.parts.dwHostNameLength = static_cast<DWORD>(-1);
    split.parts.dwUserNameLength = static_cast<DWORD>(-1);
    split.parts.dwPasswordLength = static_cast<DWORD>(-1);
    split.parts.dwUrlPathLength = static_cast<DWORD>(-1);
    split.parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    split.ok = WinHttpCrackUrl(text.c_str(), length, 0, &split.parts);
    // Read straight after the call, before another API call can overwrite it, and only on failure,
    // because success need not reset the last error.
    split.error = split.ok ? 0 : GetLastError();
    return split;
}

std::wstring piece(LPCWSTR pointer, DWORD length) {
    return pointer ? std::wstring(pointer, length) : std::wstring();
}

struct CrackRow {
    const char* label;
    std::wstring url;
    INTERNET_SCHEME scheme;
    INTERNET_PORT port;
    // An empty string means the component is absent. The extra part keeps its leading '?' or '#',
    // so "/x?q=1#f" splits into "/x" and "?q=1#f".
    std::wstring host, user, password, path, extra;
};

TEST(CrackUrl, SplitsIntoComponents) {
    const std::vector<CrackRow> rows = {
        {"release URL", url, INTERNET_SCHEME_HTTPS, 443, host, L"", L"", path, L""},
        {"http default port", L"http://h.example/x", INTERNET_SCHEME_HTTP, 80, L"h.example", L"", L"", L"/x", L""},
        {"scheme ignores case", L"HtTpS://h.example/x", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"", L"", L"/x", L""},
        {"written port", L"https://h.example:8443/x", INTERNET_SCHEME_HTTPS, 8443, L"h.example", L"", L"", L"/x", L""},
        {"port is not the scheme's", L"http://h.example:443/x", INTERNET_SCHEME_HTTP, 443, L"h.example", L"", L"",
         L"/x", L""},
        {"highest port", L"https://h.example:65535/x", INTERNET_SCHEME_HTTPS, 65535, L"h.example", L"", L"", L"/x",
         L""},
        {"user and password", L"https://user:pw@h.example/x", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"user", L"pw",
         L"/x", L""},
        {"user only", L"https://user@h.example/x", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"user", L"", L"/x", L""},
        {"password only", L"https://:pw@h.example/x", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"", L"pw", L"/x",
         L""},
        {"query and fragment", L"https://h.example/x?q=1#f", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"", L"", L"/x",
         L"?q=1#f"},
        {"empty query", L"https://h.example/x?", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"", L"", L"/x", L"?"},
        {"no path", L"https://h.example", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"", L"", L"", L""},
        {"root path", L"https://h.example/", INTERNET_SCHEME_HTTPS, 443, L"h.example", L"", L"", L"/", L""},
    };
    for (const CrackRow& row : rows) {
        SCOPED_TRACE(std::string(row.label) + ": " + narrow(row.url));
        const Split split = crack(row.url);
        // Stops the test here, since the components mean nothing after a failed split.
        ASSERT_TRUE(split.ok) << "error " << split.error;
        const URL_COMPONENTS& parts = split.parts;
        EXPECT_EQ(parts.nScheme, row.scheme);
        EXPECT_EQ(parts.nPort, row.port);
        // Counts the letters before the colon: 5 for "https", 4 for "http".
        EXPECT_EQ(parts.dwSchemeLength, row.scheme == INTERNET_SCHEME_HTTPS ? 5u : 4u);
        EXPECT_EQ(parts.dwHostNameLength, row.host.size());
        EXPECT_EQ(parts.dwUserNameLength, row.user.size());
        EXPECT_EQ(parts.dwPasswordLength, row.password.size());
        EXPECT_EQ(parts.dwUrlPathLength, row.path.size());
        EXPECT_EQ(parts.dwExtraInfoLength, row.extra.size());
        EXPECT_EQ(narrow(piece(parts.lpszHostName, parts.dwHostNameLength)), narrow(row.host));
        EXPECT_EQ(narrow(piece(parts.lpszUserName, parts.dwUserNameLength)), narrow(row.user));
        EXPECT_EQ(narrow(piece(parts.lpszPassword, parts.dwPasswordLength)), narrow(row.password));
        EXPECT_EQ(narrow(piece(parts.lpszUrlPath, parts.dwUrlPathLength)), narrow(row.path));
        EXPECT_EQ(narrow(piece(parts.lpszExtraInfo, parts.dwExtraInfoLength)), narrow(row.extra));
    }
}

struct UnsplittableRow {
    const char* label;
    std::wstring url;
    // A port of 65536 is one more than 16 bits hold and makes the URL invalid, a different error
    // from the one for an unknown or missing scheme.
    DWORD error;
};

TEST(CrackUrl, FailsWithTheReasonForTextItCannotSplit) {
    const std::vector<UnsplittableRow> rows = {
        {"empty", L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"no scheme", L"not a url", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"ftp scheme", L"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"port above 65535", L"https://h.example:65536/x", ERROR_WINHTTP_INVALID_URL},
    };
    for (const UnsplittableRow& row : rows) {
        SCOPED_TRACE(std::string(row.label) + ": " + narrow(row.url));
        const Split split = crack(row.url);
        EXPECT_FALSE(split.ok);
        EXPECT_EQ(split.error, row.error);
    }
}

TEST(CrackUrl, LengthArgumentLimitsTheText) {
    const std::wstring text = L"https://h.example/abc/def";
    const Split split = crack(text, static_cast<DWORD>(text.find(L"/def")));
    ASSERT_TRUE(split.ok) << "error " << split.error;
    EXPECT_EQ(narrow(piece(split.parts.lpszUrlPath, split.parts.dwUrlPathLength)), "/abc");
}

TEST(CrackUrl, CopiesIntoCallerBuffers) {
    wchar_t hostBuffer[6] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostBuffer;
    parts.dwHostNameLength = 5;  // "abcde" needs 6 with its NUL
    EXPECT_FALSE(WinHttpCrackUrl(L"https://abcde:8080/x", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // On failure the field holds the size needed, NUL included; after the successful call below it
    // holds 5, the characters without the NUL.
    EXPECT_EQ(parts.dwHostNameLength, 6u);

    parts.dwHostNameLength = 6;
    ASSERT_TRUE(WinHttpCrackUrl(L"https://abcde:8080/x", 0, 0, &parts)) << "error " << GetLastError();
    // The pointer still names the caller's buffer, which shows the host was copied there and not
    // returned as a pointer into the URL.
    EXPECT_EQ(parts.lpszHostName, hostBuffer);
    EXPECT_EQ(parts.dwHostNameLength, 5u);
    EXPECT_EQ(narrow(hostBuffer), "abcde");
    // Components asked for by neither pointer nor length stay untouched;
    // scheme and port are filled whatever was asked.
    EXPECT_EQ(parts.lpszUrlPath, nullptr);
    EXPECT_EQ(parts.dwUrlPathLength, 0u);
    EXPECT_EQ(parts.nScheme, INTERNET_SCHEME_HTTPS);
    EXPECT_EQ(parts.nPort, 8080);
}

TEST(CrackUrl, RefusesBadArguments) {
    URL_COMPONENTS parts{};
    // One byte short of the real size. The URL and the host request are valid, so the size alone
    // must cause the refusal.
    parts.dwStructSize = sizeof(parts) - 1;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    EXPECT_FALSE(WinHttpCrackUrl(L"https://h.example/x", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // With the size put right, the null URL is the only reason left to fail.
    parts.dwStructSize = sizeof(parts);
    EXPECT_FALSE(WinHttpCrackUrl(nullptr, 0, 0, &parts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
