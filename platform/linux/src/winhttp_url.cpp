// WinHttpCrackUrl without decoding or escaping (flags 0): it splits, it never
// judges. The error codes follow what Wine 8's WinHTTP was measured to give:
// 12006 when no http or https scheme leads the text ("", "not a url",
// "ftp://h/x"), 12005 when the scheme is known but the rest does not split
// ("https://", "https:host/x") or a written port is not a number up to 65535.
#include <winhttp.h>

#include <cwchar>
#include <string_view>

#include "internal.h"

using qm_platform::failWith;

namespace {

// Where a component lies in the URL; absent is not the same as empty
// ("https://:pw@host" has an empty user name, "https://host" none).
struct Piece {
    size_t start = 0;
    size_t length = 0;
    bool present = false;
};

Piece pieceOf(std::wstring_view url, std::wstring_view part) {
    return Piece{static_cast<size_t>(part.data() - url.data()), part.size(), true};
}

struct SplitUrl {
    Piece scheme, host, user, password, path, extra;
    INTERNET_SCHEME schemeNumber = 0;
    INTERNET_PORT port = 0;
};

bool isSchemeWord(std::wstring_view text, std::wstring_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != word[i]) return false;
    }
    return true;
}

// An empty port stands for the scheme's default, as an absent one does.
bool parsePort(std::wstring_view digits, INTERNET_PORT defaultPort, INTERNET_PORT& port) {
    if (digits.empty()) {
        port = defaultPort;
        return true;
    }
    DWORD value = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<DWORD>(c - L'0');
        if (value > 65535) return false;
    }
    port = static_cast<INTERNET_PORT>(value);
    return true;
}

// 0 on success, else the WinHTTP error code.
DWORD splitUrl(std::wstring_view url, SplitUrl& out) {
    const size_t colon = url.find(L':');
    if (colon == std::wstring_view::npos) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    const std::wstring_view scheme = url.substr(0, colon);
    INTERNET_PORT defaultPort = 0;
    if (isSchemeWord(scheme, L"http")) {
        out.schemeNumber = INTERNET_SCHEME_HTTP;
        defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (isSchemeWord(scheme, L"https")) {
        out.schemeNumber = INTERNET_SCHEME_HTTPS;
        defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    out.scheme = pieceOf(url, scheme);

    std::wstring_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != L"//") return ERROR_WINHTTP_INVALID_URL;
    rest.remove_prefix(2);

    const size_t authorityEnd = rest.find_first_of(L"/?#");
    std::wstring_view authority = rest.substr(0, authorityEnd);
    const std::wstring_view tail = authorityEnd == std::wstring_view::npos ? std::wstring_view{}
                                                                           : rest.substr(authorityEnd);

    // The first "@" ends the user information, as in Wine: "a@b@host" names
    // the host "b@host", which no release host matches.
    const size_t at = authority.find(L'@');
    if (at != std::wstring_view::npos) {
        const std::wstring_view userInfo = authority.substr(0, at);
        const size_t separator = userInfo.find(L':');
        out.user = pieceOf(url, userInfo.substr(0, separator));
        if (separator != std::wstring_view::npos) out.password = pieceOf(url, userInfo.substr(separator + 1));
        authority.remove_prefix(at + 1);
    }

    // A bracketed IPv6 literal keeps its brackets and its colons.
    std::wstring_view host;
    std::wstring_view portText;
    bool portWritten = false;
    if (!authority.empty() && authority.front() == L'[') {
        const size_t close = authority.find(L']');
        if (close == std::wstring_view::npos) return ERROR_WINHTTP_INVALID_URL;
        host = authority.substr(0, close + 1);
        const std::wstring_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != L':') return ERROR_WINHTTP_INVALID_URL;
            portText = after.substr(1);
            portWritten = true;
        }
    } else {
        const size_t portColon = authority.rfind(L':');
        host = authority.substr(0, portColon);
        if (portColon != std::wstring_view::npos) {
            portText = authority.substr(portColon + 1);
            portWritten = true;
        }
    }
    if (host.empty()) return ERROR_WINHTTP_INVALID_URL;
    out.host = pieceOf(url, host);
    if (!portWritten) {
        out.port = defaultPort;
    } else if (!parsePort(portText, defaultPort, out.port)) {
        return ERROR_WINHTTP_INVALID_URL;
    }

    // Path and extra information are always there, if empty: the pointer
    // then marks where they would start, as WinHTTP's does.
    const size_t tailStart = static_cast<size_t>(authority.data() - url.data()) + authority.size();
    const size_t extraStart = tail.find_first_of(L"?#");
    const size_t pathLength = extraStart == std::wstring_view::npos ? tail.size() : extraStart;
    out.path = Piece{tailStart, pathLength, true};
    out.extra = Piece{tailStart + pathLength, tail.size() - pathLength, true};
    return 0;
}

// WinHTTP's rule for one component: pointer and length both 0, not wanted;
// null pointer, point into the URL; a buffer, copy into it (the length being
// its size including the NUL). False when the buffer is too small, with the
// length raised to the size needed.
bool deliver(const wchar_t* url, const Piece& piece, LPWSTR& pointer, DWORD& length) {
    if (pointer == nullptr && length == 0) return true;
    if (pointer == nullptr) {
        pointer = piece.present ? const_cast<LPWSTR>(url + piece.start) : nullptr;
        length = static_cast<DWORD>(piece.length);
        return true;
    }
    if (length < piece.length + 1) {
        length = static_cast<DWORD>(piece.length + 1);
        return false;
    }
    if (piece.length > 0) std::wmemcpy(pointer, url + piece.start, piece.length);
    pointer[piece.length] = L'\0';
    length = static_cast<DWORD>(piece.length);
    return true;
}

}  // namespace

extern "C" BOOL WINAPI WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD, LPURL_COMPONENTS components) {
    if (url == nullptr || components == nullptr || components->dwStructSize != sizeof(URL_COMPONENTS)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    const std::wstring_view text(url, urlLength == 0 ? std::wcslen(url) : urlLength);

    SplitUrl split;
    if (const DWORD error = splitUrl(text, split); error != 0) return failWith(error);

    // Without a place for the extra information the path keeps it, so that
    // the path still names the whole resource.
    if (components->lpszExtraInfo == nullptr && components->dwExtraInfoLength == 0) {
        split.path.length += split.extra.length;
    }
    // Every component is delivered even when one buffer is too small, so the
    // caller learns all the sizes it needs from one call.
    bool fits = deliver(url, split.scheme, components->lpszScheme, components->dwSchemeLength);
    fits &= deliver(url, split.host, components->lpszHostName, components->dwHostNameLength);
    fits &= deliver(url, split.user, components->lpszUserName, components->dwUserNameLength);
    fits &= deliver(url, split.password, components->lpszPassword, components->dwPasswordLength);
    fits &= deliver(url, split.path, components->lpszUrlPath, components->dwUrlPathLength);
    fits &= deliver(url, split.extra, components->lpszExtraInfo, components->dwExtraInfoLength);
    components->nScheme = split.schemeNumber;
    components->nPort = split.port;
    if (!fits) return failWith(ERROR_INSUFFICIENT_BUFFER);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
