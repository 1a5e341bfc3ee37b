// Text rules shared by the path and URL checks: only the ASCII letters A to Z
// fold case, and length limits count UTF-16 code units whatever wchar_t is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr wchar_t foldAsciiCase(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

constexpr bool equalIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAsciiCase(a[i]) != foldAsciiCase(b[i])) return false;
    }
    return true;
}

constexpr bool startsWithIgnoringAsciiCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && equalIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Number of UTF-16 code units of the text. Where wchar_t is 32 bits wide a
// character beyond the Basic Multilingual Plane takes two.
template <typename Char>
constexpr size_t utf16LengthOf(std::basic_string_view<Char> text) {
    size_t units = text.size();
    if constexpr (sizeof(Char) == 4) {
        for (Char c : text) {
            if (static_cast<uint32_t>(c) > 0xFFFF) ++units;
        }
    }
    return units;
}

constexpr size_t utf16Length(std::wstring_view text) {
    return utf16LengthOf(text);
}
