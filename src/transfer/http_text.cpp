/*
 * Converts the numbers, ranges and validators of an HTTP exchange and keeps no state between
 * calls. Malformed input comes back as false or an empty string, which the caller has to test.
 */
#include "transfer/http_text.h"

bool parseDecimal(std::wstring_view text, uint64_t& value) {
    value = 0;
    if (text.empty()) return false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        const auto digit = static_cast<uint64_t>(c - L'0');
        // Checked before multiplying, because unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 still fits and gives 2^64 - 1, a digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::wstring formatDecimal(uint64_t value) {
    wchar_t digits[20];
    size_t count = 0;
    do {
        // Digits arrive lowest first, 120 as 0, 2, 1, and are reversed below; the do loop gives
        // zero its one digit.
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::wstring text;
    text.reserve(count);
    while (count > 0) text.push_back(digits[--count]);
    return text;
}

bool parseContentRange(std::wstring_view text, uint64_t expectedFirst, uint64_t size, uint64_t& last) {
    constexpr std::wstring_view unit = L"bytes ";
    if (text.size() < unit.size() || text.substr(0, unit.size()) != unit) return false;
    const size_t dash = text.find(L'-', unit.size());
    if (dash == std::wstring_view::npos) return false;
    const size_t slash = text.find(L'/', dash);
    if (slash == std::wstring_view::npos) return false;

    uint64_t first = 0, total = 0;
    if (!parseDecimal(text.substr(unit.size(), dash - unit.size()), first)) return false;
    if (!parseDecimal(text.substr(dash + 1, slash - dash - 1), last)) return false;
    if (!parseDecimal(text.substr(slash + 1), total)) return false;
    return first == expectedFirst && last >= first && last < size && total == size;
}

std::string toPrintableAscii(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text) {
        if (c < 0x20 || c > 0x7E) return {};
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

std::wstring widenAscii(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 where char is signed.
    for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

std::string sanitizeValidator(std::string validator) {
    // Dropped whole, not trimmed: a shortened validator would no longer equal the server's.
    if (validator.size() > validatorLimit) return {};
    for (char c : validator) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return {};
    }
    return validator;
}
