// UTF-8 at the Linux boundary, wide text (one wchar_t per code point) inside,
// and the case folding of names.
#include <locale.h>
#include <wctype.h>

#include <vector>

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

std::wstring fromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t c = 0;
        size_t extra = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
        } else {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        if (i + extra >= text.size()) {  // sequence cut off by the end
            out.push_back(static_cast<wchar_t>(0xFFFD));
            break;
        }
        bool valid = true;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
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
std::vector<char16_t> buildUpcaseTable() {
    std::vector<char16_t> table(0x10000);
    for (uint32_t unit = 0; unit < table.size(); ++unit) table[unit] = static_cast<char16_t>(unit);
    for (uint32_t c = 'a'; c <= 'z'; ++c) table[c] = static_cast<char16_t>(c - 'a' + 'A');
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return table;  // ASCII letters at least, as every table has them
    for (uint32_t unit = 0x80; unit < table.size(); ++unit) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        const wint_t upper = towupper_l(static_cast<wint_t>(unit), utf8);
        if (upper != unit && upper < 0x10000 && towlower_l(upper, utf8) == static_cast<wint_t>(unit)) {
            table[unit] = static_cast<char16_t>(upper);
        }
    }
    freelocale(utf8);
    return table;
}

}  // namespace

wchar_t upcaseUnit(wchar_t c) {
    static const std::vector<char16_t> table = buildUpcaseTable();
    const uint32_t unit = static_cast<uint32_t>(c);
    return unit < table.size() ? static_cast<wchar_t>(table[unit]) : c;
}

bool equalIgnoringCase(std::wstring_view first, std::wstring_view second) {
    if (first.size() != second.size()) return false;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i] != second[i] && upcaseUnit(first[i]) != upcaseUnit(second[i])) return false;
    }
    return true;
}

}  // namespace qm_platform
