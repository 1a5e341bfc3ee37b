// UTF-8 at the Linux boundary, wide text (one wchar_t per code point) inside,
// and the case folding of names.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace qm_platform {

std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Invalid UTF-8 becomes U+FFFD, one for each invalid sequence, as
// MultiByteToWideChar gives it (rows measured under Wine 8.0): a byte that
// cannot start a sequence is one; a lead byte with the continuation bytes
// that follow it, up to the first that does not fit, is one; and a second
// byte that makes the sequence overlong, a surrogate or beyond U+10FFFF ends
// the sequence with itself ("\xe0\x80\xaf" is two, "\xc0\xaf" two, never "/").
std::wstring fromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
        } else {
            out.push_back(static_cast<wchar_t>(0xFFFD));  // a continuation byte, C0, C1 or F5 to FF
            ++i;
            continue;
        }
        uint32_t c = lead & (0x3F >> extra);
        size_t used = 1;
        bool valid = true;
        while (used <= extra) {
            if (i + used >= text.size()) {
                valid = false;  // cut off by the end
                break;
            }
            const unsigned char next = static_cast<unsigned char>(text[i + used]);
            if ((next & 0xC0) != 0x80) {
                valid = false;  // the next byte starts something else
                break;
            }
            c = (c << 6) | (next & 0x3F);
            ++used;
            if (used == 2) {
                // The first two bytes decide: c holds the top bits of the code point.
                const bool overlong = (extra == 2 && c < 0x20) || (extra == 3 && c < 0x10);
                const bool surrogate = extra == 2 && c >= 0x360 && c < 0x380;
                const bool tooLarge = extra == 3 && c >= 0x110;
                if (overlong || surrogate || tooLarge) {
                    valid = false;
                    break;
                }
            }
        }
        out.push_back(static_cast<wchar_t>(valid ? c : 0xFFFD));
        i += used;
    }
    return out;
}

}  // namespace qm_platform

namespace qm_platform {
namespace {

// NTFS compares names by upper-casing each UTF-16 unit through the volume's
// upcase table. Wine 8.0's table (RtlUpcaseUnicodeChar, all 65,536 units read
// out) is exactly the simple upper-case mappings of glibc's C.UTF-8 locale
// that lower-case back to where they started, 1,163 of them: U+017F long s,
// U+0131 dotless i, U+03C2 final sigma, U+00B5 micro and the title-case
// digraphs keep their case, and nothing beyond the BMP folds.
//
// Static storage, not the heap: the program's operator new may be set to
// fail for one size (QM_PLATFORM_FAIL_ALLOCATION_OF), and this table's
// 131,072 bytes are the size of the program's own merge and digest buffers.
struct UpcaseTable {
    static constexpr uint32_t size = 0x10000;
    char16_t units[size];

    UpcaseTable() {
        for (uint32_t unit = 0; unit < size; ++unit) units[unit] = static_cast<char16_t>(unit);
        for (uint32_t c = 'a'; c <= 'z'; ++c) units[c] = static_cast<char16_t>(c - 'a' + 'A');
        const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8 == static_cast<locale_t>(nullptr)) return;  // ASCII letters at least, as every table has them
        for (uint32_t unit = 0x80; unit < size; ++unit) {
            if (unit >= 0xD800 && unit <= 0xDFFF) continue;
            const wint_t upper = towupper_l(static_cast<wint_t>(unit), utf8);
            if (upper != unit && upper < size && towlower_l(upper, utf8) == static_cast<wint_t>(unit)) {
                units[unit] = static_cast<char16_t>(upper);
            }
        }
        freelocale(utf8);
    }
};

}  // namespace

wchar_t upcaseUnit(wchar_t c) {
    static const UpcaseTable table;
    const uint32_t unit = static_cast<uint32_t>(c);
    return unit < UpcaseTable::size ? static_cast<wchar_t>(table.units[unit]) : c;
}

bool equalIgnoringCase(std::wstring_view first, std::wstring_view second) {
    if (first.size() != second.size()) return false;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i] != second[i] && upcaseUnit(first[i]) != upcaseUnit(second[i])) return false;
    }
    return true;
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace qm_platform

using namespace qm_platform;

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textLength, LPWSTR wide,
                                          int wideLength) {
    if (codePage != CP_UTF8 || text == nullptr || textLength == 0 || wideLength < 0 ||
        (wide == nullptr && wideLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A negative length means up to and with the terminating null.
    const size_t length = textLength < 0 ? std::strlen(text) + 1 : static_cast<size_t>(textLength);
    const std::wstring converted = fromUtf8(std::string_view(text, length));
    const int needed = static_cast<int>(converted.size());
    if (wideLength == 0) return needed;
    if (wideLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(converted.begin(), converted.end(), wide);
    return needed;
}
