// Conditional expressions of callback ACEs: SDDL text to the application data
// Windows stores ("artx" and postfix tokens) and back. Nothing here evaluates
// a condition; the program only needs such ACEs to exist and be recognised.
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "security.h"

namespace qm_platform {
namespace {

// The three groups share one enum although their values overlap: 0x01 is an integer token, a plus
// sign or an octal base. Position decides which is meant, since sign and base bytes are the last
// two bytes of an integer token.
enum : BYTE {
    tokenPadding = 0x00,
    tokenInt8 = 0x01,
    tokenInt64 = 0x04,
    tokenString = 0x10,
    tokenOctets = 0x18,
    tokenComposite = 0x50,
    tokenSid = 0x51,
    tokenAnd = 0xA0,
    tokenOr = 0xA1,
    tokenNot = 0xA2,
    signPlus = 0x01,
    signMinus = 0x02,
    signNone = 0x03,
    baseOctal = 0x01,
    baseDecimal = 0x02,
    baseHex = 0x03,
};

const BYTE signature[] = {'a', 'r', 't', 'x'};

struct Code {
    const wchar_t* text;
    BYTE code;
};

// relationalOperator() tries the symbols in table order, so "<=" and ">=" must stay ahead of "<"
// and ">". With "<" first, "a <= 1" would match "<" and leave "= 1" as the value, which does not
// parse.
const Code relationalOperators[] = {
    {L"==", 0x80}, {L"!=", 0x81}, {L"<=", 0x83}, {L">=", 0x85}, {L"<", 0x82}, {L">", 0x84},
    {L"Contains", 0x86}, {L"Any_of", 0x88}, {L"Not_Contains", 0x8E}, {L"Not_Any_of", 0x8F},
};
// These take a SID operand and have no left-hand side. They are compared as whole words, so
// "Member_of" being the start of "Member_of_Any" does no harm and the order of entries is free.
const Code membershipOperators[] = {
    {L"Member_of", 0x89},         {L"Device_Member_of", 0x8A},     {L"Member_of_Any", 0x8B},
    {L"Device_Member_of_Any", 0x8C}, {L"Not_Member_of", 0x90},    {L"Not_Device_Member_of", 0x91},
    {L"Not_Member_of_Any", 0x92},    {L"Not_Device_Member_of_Any", 0x93},
};
const Code existenceOperators[] = {{L"Exists", 0x87}, {L"Not_Exists", 0x8D}};
// The empty prefix fits any word and therefore has to come last. Ahead of "@User." it would claim
// that word too, and attribute() would refuse the name for its leading "@".
const Code attributePrefixes[] = {{L"@User.", 0xF9}, {L"@Device.", 0xFB}, {L"@Resource.", 0xFA}, {L"", 0xF8}};

bool equalFolding(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

// Compares the whole word without regard to case, so "exists" finds "Exists". Null means the word
// is not in the table.
template <size_t N>
const Code* findWord(const Code (&table)[N], std::wstring_view word) {
    for (const Code& entry : table) {
        if (equalFolding(word, entry.text)) return &entry;
    }
    return nullptr;
}

template <size_t N>
const Code* findCode(const Code (&table)[N], BYTE code) {
    for (const Code& entry : table) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// Decides where peekWord() stops. The dot makes "@User.dept" one word, prefix and name together;
// digits count as well, so attribute() checks the first character of a name itself.
bool isWordChar(wchar_t c) {
    return std::iswalnum(c) || c == L'_' || c == L':' || c == L'/' || c == L'.';
}

// Low byte first: 0x10 becomes 10 00 00 00.
void appendDword(Bytes& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// wchar_t has 32 bits on Linux, so a character above U+FFFF needs two units. U+1F600 leaves 0xF600
// after the subtraction, giving D83D and DE00, stored as 3D D8 00 DE.
Bytes utf16(std::wstring_view text) {
    Bytes out;
    auto unit = [&](uint32_t u) {
        out.push_back(static_cast<BYTE>(u));
        out.push_back(static_cast<BYTE>(u >> 8));
    };
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// The reverse of utf16(). An odd byte count fails, but a surrogate without its partner is kept as
// a single character and is not an error.
bool fromUtf16(const BYTE* bytes, size_t size, std::wstring& text) {
    if (size % 2 != 0) return false;
    text.clear();
    for (size_t i = 0; i < size; i += 2) {
        uint32_t c = bytes[i] | (uint32_t{bytes[i + 1]} << 8);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < size) {
            const uint32_t low = bytes[i + 2] | (uint32_t{bytes[i + 3]} << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                // Together with the loop's own step this moves past all four bytes of the pair.
                i += 2;
            }
        }
        text.push_back(static_cast<wchar_t>(c));
    }
    return true;
}

// A length-prefixed token: code, DWORD byte count, bytes.
void appendBlob(Bytes& out, BYTE code, const Bytes& blob) {
    out.push_back(code);
    appendDword(out, static_cast<DWORD>(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
}

// Recursive descent over the SDDL grammar, emitting postfix tokens.
class ConditionCompiler {
public:
    // Keeps a view, not a copy, so the text must outlive the compiler object.
    explicit ConditionCompiler(std::wstring_view text) : text_(text) {}

    // Succeeds only if the whole text was used: "a == 1 )" parses as far as the bracket and then
    // fails. After a failure the buffer may hold part of the tokens, which is why
    // compileCondition() passes a scratch one.
    bool compile(Bytes& out) {
        if (!orExpression(out)) return false;
        skipSpaces();
        return pos_ == text_.size();
    }

private:
    void skipSpaces() {
        while (pos_ < text_.size() && std::iswspace(text_[pos_])) ++pos_;
    }

    // Spaces are consumed even if the symbol does not follow. There is no test for the end of a
    // word, so this suits punctuation; keywords go through peekWord().
    bool take(std::wstring_view symbol) {
        skipSpaces();
        if (text_.substr(pos_).starts_with(symbol)) {
            pos_ += symbol.size();
            return true;
        }
        return false;
    }

    // Does not consume the word: pos_ is left on its first character and the caller adds
    // word.size() to accept it. The result is empty at the end of the text or before punctuation.
    std::wstring_view peekWord() {
        skipSpaces();
        size_t end = pos_;
        if (end < text_.size() && text_[end] == L'@') ++end;
        while (end < text_.size() && isWordChar(text_[end])) ++end;
        return text_.substr(pos_, end - pos_);
    }

    // The weakest binding level. The operator is emitted after both operands, so "a || b && c"
    // becomes a, b, c, &&, ||, and "a || b || c" groups from the left as a, b, ||, c, ||.
    bool orExpression(Bytes& out) {
        if (!andExpression(out)) return false;
        while (take(L"||")) {
            if (!andExpression(out)) return false;
            out.push_back(tokenOr);
        }
        return true;
    }

    bool andExpression(Bytes& out) {
        if (!unary(out)) return false;
        while (take(L"&&")) {
            if (!unary(out)) return false;
            out.push_back(tokenAnd);
        }
        return true;
    }

    bool unary(Bytes& out) {
        skipSpaces();
        // The negation covers the whole primary, comparison included: "!a == 1" becomes a, 1, ==,
        // !. Repeated signs recurse and add one token each.
        if (text_.substr(pos_).starts_with(L"!") && !text_.substr(pos_).starts_with(L"!=")) {
            ++pos_;
            if (!unary(out)) return false;
            out.push_back(tokenNot);
            return true;
        }
        return primary(out);
    }

    bool primary(Bytes& out) {
        // A bracketed group is a complete operand. No relational operator is looked for behind it,
        // so "(a) == 1" stops after the bracket and compile() fails on the rest.
        if (take(L"(")) return orExpression(out) && take(L")");
        const std::wstring_view word = peekWord();
        // Operator words are tried before attributes, so an attribute called "Exists" is reachable
        // only with a prefix, as in "@User.Exists".
        if (const Code* op = findWord(existenceOperators, word)) {
            pos_ += word.size();
            if (!attribute(out)) return false;
            out.push_back(op->code);
            return true;
        }
        if (const Code* op = findWord(membershipOperators, word)) {
            pos_ += word.size();
            if (!sidOperand(out)) return false;
            out.push_back(op->code);
            return true;
        }
        if (!attribute(out)) return false;
        const Code* op = relationalOperator();
        if (op == nullptr) return true;  // a bare attribute tests for a non-zero value
        if (!value(out)) return false;
        out.push_back(op->code);
        return true;
    }

    const Code* relationalOperator() {
        skipSpaces();
        for (const Code& op : relationalOperators) {
            // take() would accept "Contains" as the beginning of a longer word, so the word
            // operators are left to the whole-word comparison below.
            if (std::iswalpha(op.text[0])) continue;
            if (take(op.text)) return &op;
        }
        const std::wstring_view word = peekWord();
        const Code* op = findWord(relationalOperators, word);
        if (op != nullptr) pos_ += word.size();
        return op;
    }

    bool attribute(Bytes& out) {
        const std::wstring_view word = peekWord();
        for (const Code& prefix : attributePrefixes) {
            const size_t length = std::wcslen(prefix.text);
            // The size test demands at least one character after the prefix. It makes name[0]
            // below valid and keeps an empty word from matching the empty prefix.
            if (word.size() <= length || !equalFolding(word.substr(0, length), prefix.text)) continue;
            const std::wstring_view name = word.substr(length);
            // A word with an unknown prefix such as "@Foo.x" gets here through the empty prefix,
            // still carrying its "@", and is refused.
            if (name[0] == L'@' || !(std::iswalpha(name[0]) || name[0] == L'_')) return false;
            pos_ += word.size();
            appendBlob(out, prefix.code, utf16(name));
            return true;
        }
        return false;
    }

    bool value(Bytes& out) {
        skipSpaces();
        if (pos_ < text_.size() && text_[pos_] == L'{') return composite(out, false);
        if (literal(out)) return true;
        return attribute(out);
    }

    bool sidOperand(Bytes& out) {
        skipSpaces();
        if (pos_ < text_.size() && text_[pos_] == L'{') return composite(out, true);
        return sidLiteral(out);
    }

    // The elements go to a buffer of their own because their byte count is written ahead of them.
    // "{}" gives an empty list, while "{1,}" fails, since an element must follow each comma.
    bool composite(Bytes& out, bool sidsOnly) {
        take(L"{");
        Bytes elements;
        if (!take(L"}")) {
            do {
                if (!(sidsOnly ? sidLiteral(elements) : literal(elements))) return false;
            } while (take(L","));
            if (!take(L"}")) return false;
        }
        appendBlob(out, tokenComposite, elements);
        return true;
    }

    bool sidLiteral(Bytes& out) {
        const std::wstring_view word = peekWord();
        // The bracket must follow the keyword directly: "SID (BA)" is refused.
        if (!equalFolding(word, L"SID") || pos_ + 3 >= text_.size() || text_[pos_ + 3] != L'(') return false;
        const size_t close = text_.find(L')', pos_ + 4);
        if (close == std::wstring_view::npos) return false;
        Bytes sid;
        if (!sidFromText(text_.substr(pos_ + 4, close - pos_ - 4), sid)) return false;
        pos_ = close + 1;
        appendBlob(out, tokenSid, sid);
        return true;
    }

    bool literal(Bytes& out) {
        skipSpaces();
        if (pos_ >= text_.size()) return false;
        const wchar_t c = text_[pos_];
        if (c == L'"') {
            const size_t close = text_.find(L'"', pos_ + 1);
            if (close == std::wstring_view::npos) return false;
            appendBlob(out, tokenString, utf16(text_.substr(pos_ + 1, close - pos_ - 1)));
            pos_ = close + 1;
            return true;
        }
        if (c == L'#') return octets(out);
        if (std::iswdigit(c) || c == L'-' || c == L'+') return integer(out);
        return sidLiteral(out);
    }

    // "#" stands for a zero digit after the first one, as Windows reads it.
    bool octets(Bytes& out) {
        ++pos_;
        std::wstring digits;
        while (pos_ < text_.size() && (std::iswxdigit(text_[pos_]) || text_[pos_] == L'#')) {
            digits.push_back(text_[pos_] == L'#' ? L'0' : text_[pos_]);
            ++pos_;
        }
        // Two digits make one byte: "#0a1#" gives 0A 10. A lone "#" gives an empty octet string.
        if (digits.size() % 2 != 0) return false;
        Bytes bytes;
        for (size_t i = 0; i < digits.size(); i += 2) {
            bytes.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        appendBlob(out, tokenOctets, bytes);
        return true;
    }

    // Writes eleven bytes: the code, eight value bytes with the lowest first, then sign and base.
    // The last two record the spelling, so integerText() can give "+0x10" back as it was written.
    bool integer(Bytes& out) {
        BYTE sign = signNone;
        if (text_[pos_] == L'-' || text_[pos_] == L'+') sign = text_[pos_++] == L'-' ? signMinus : signPlus;
        size_t start = pos_;
        BYTE base = baseDecimal;
        unsigned radix = 10;
        if (text_.substr(pos_).starts_with(L"0x") || text_.substr(pos_).starts_with(L"0X")) {
            base = baseHex;
            radix = 16;
            // Moving start makes a bare "0x" count as having no digits, which fails below. An
            // octal number keeps start, because its leading zero is a digit itself.
            start = pos_ += 2;
        } else if (text_.substr(pos_).starts_with(L"0") && pos_ + 1 < text_.size() && std::iswdigit(text_[pos_ + 1])) {
            base = baseOctal;
            radix = 8;
        }
        uint64_t magnitude = 0;
        // A negative number may reach 2^63, others 2^63 - 1, the range of a signed 64-bit value.
        const uint64_t limit = sign == signMinus ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        while (pos_ < text_.size() && std::iswxdigit(text_[pos_])) {
            const wchar_t d = text_[pos_];
            const unsigned digit = std::iswdigit(d) ? d - L'0' : (std::towlower(d) - L'a' + 10);
            // The division tests for magnitude * radix + digit > limit without computing a product
            // that could overflow. Hex digits are let into the loop for every radix so that "08"
            // fails here instead of ending after the zero.
            if (digit >= radix || magnitude > (limit - digit) / radix) return false;
            magnitude = magnitude * radix + digit;
            ++pos_;
        }
        if (pos_ == start || (pos_ < text_.size() && isWordChar(text_[pos_]))) return false;
        const uint64_t value = sign == signMinus ? ~magnitude + 1 : magnitude;
        out.push_back(tokenInt64);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
        out.push_back(sign);
        out.push_back(base);
        return true;
    }

    std::wstring_view text_;
    size_t pos_ = 0;
};

// Postfix tokens back to fully parenthesised text.
class ConditionDecompiler {
public:
    // Operands of a composite hold literals only; the top level ends in padding.
    bool decode(const BYTE* data, size_t size, bool topLevel, std::vector<std::wstring>& stack) {
        size_t pos = 0;
        // Checks the count against the bytes that remain before moving pos. As pos stays within
        // size, the subtractions cannot wrap. The result points into data and is not a copy.
        auto blob = [&](const BYTE*& bytes, size_t& length) {
            if (size - pos < 4) return false;
            DWORD count = 0;
            std::memcpy(&count, data + pos, 4);
            pos += 4;
            if (count > size - pos) return false;
            bytes = data + pos;
            length = count;
            pos += count;
            return true;
        };
        auto pop = [&](std::wstring& item) {
            if (stack.empty()) return false;
            item = std::move(stack.back());
            stack.pop_back();
            return true;
        };
        while (pos < size) {
            const BYTE code = data[pos++];
            const BYTE* bytes = nullptr;
            size_t length = 0;
            std::wstring a, b;
            // Zero bytes inside an operand are consumed with their token, so a zero in code
            // position ends the tokens, and only zeros may follow it.
            if (code == tokenPadding) {
                if (!topLevel) return false;
                for (; pos < size; ++pos) {
                    if (data[pos] != 0) return false;
                }
                break;
            }
            // The four integer codes share one layout: eight value bytes, sign and base, ten in
            // all.
            if (code >= tokenInt8 && code <= tokenInt64) {
                if (size - pos < 10) return false;
                stack.push_back(integerText(data + pos));
                pos += 10;
            } else if (code == tokenString) {
                if (!blob(bytes, length) || !fromUtf16(bytes, length, a)) return false;
                stack.push_back(L"\"" + a + L"\"");
            } else if (code == tokenOctets) {
                if (!blob(bytes, length)) return false;
                a = L"#";
                for (size_t i = 0; i < length; ++i) {
                    wchar_t hex[4];
                    std::swprintf(hex, 4, L"%02x", bytes[i]);
                    a += hex;
                }
                stack.push_back(a);
            } else if (code == tokenComposite) {
                // The elements get a separate stack, so they cannot mix with operands waiting in
                // the outer expression.
                std::vector<std::wstring> elements;
                if (!blob(bytes, length) || !decode(bytes, length, false, elements)) return false;
                a = L"{";
                for (size_t i = 0; i < elements.size(); ++i) a += (i > 0 ? L", " : L"") + elements[i];
                stack.push_back(a + L"}");
            } else if (code == tokenSid) {
                if (!blob(bytes, length) || !validSidIn(bytes, length)) return false;
                stack.push_back(L"SID(" + sidAliasOrText(bytes) + L")");
            } else if (const Code* prefix = findCode(attributePrefixes, code)) {
                if (!topLevel || !blob(bytes, length) || !fromUtf16(bytes, length, a)) return false;
                stack.push_back(prefix->text + a);
            } else if (!topLevel) {
                return false;
            } else if (const Code* op = findCode(relationalOperators, code)) {
                // The right operand was pushed last and comes off first. In the other order "a <
                // 1" would turn into "1 < a".
                if (!pop(b) || !pop(a)) return false;
                stack.push_back(L"(" + a + L" " + op->text + L" " + b + L")");
            } else if (const Code* op = findCode(membershipOperators, code)) {
                if (!pop(a)) return false;
                stack.push_back(L"(" + std::wstring(op->text) + L" " + a + L")");
            } else if (const Code* op = findCode(existenceOperators, code)) {
                if (!pop(a)) return false;
                stack.push_back(L"(" + std::wstring(op->text) + L" " + a + L")");
            } else if (code == tokenAnd || code == tokenOr) {
                if (!pop(b) || !pop(a)) return false;
                stack.push_back(L"(" + a + (code == tokenAnd ? L" && " : L" || ") + b + L")");
            } else if (code == tokenNot) {
                if (!pop(a)) return false;
                stack.push_back(L"(!" + a + L")");
            } else {
                return false;
            }
        }
        return true;
    }

private:
    static std::wstring integerText(const BYTE* data) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
        const BYTE sign = data[8], base = data[9];
        // The sign byte takes precedence; the top bit of the value counts only if no sign was
        // recorded.
        const bool negative = sign == signMinus || (sign == signNone && (value >> 63));
        const uint64_t magnitude = negative ? ~value + 1 : value;
        wchar_t digits[32];
        if (base == baseHex) {
            std::swprintf(digits, 32, L"0x%llx", static_cast<unsigned long long>(magnitude));
        } else if (base == baseOctal) {
            std::swprintf(digits, 32, L"0%llo", static_cast<unsigned long long>(magnitude));
        } else {
            std::swprintf(digits, 32, L"%llu", static_cast<unsigned long long>(magnitude));
        }
        return (negative ? L"-" : sign == signPlus ? L"+" : L"") + std::wstring(digits);
    }
};

}  // namespace

// For "a == 1" the signature takes 4 bytes, the attribute 7, the integer 11 and the operator 1;
// the 23 bytes are padded to 24. The output is touched only after the text has compiled.
bool compileCondition(std::wstring_view text, Bytes& applicationData) {
    Bytes tokens;
    if (!ConditionCompiler(text).compile(tokens)) return false;
    applicationData.assign(std::begin(signature), std::end(signature));
    applicationData.insert(applicationData.end(), tokens.begin(), tokens.end());
    applicationData.resize((applicationData.size() + 3) & ~size_t{3}, tokenPadding);
    return true;
}

bool conditionText(const BYTE* data, size_t size, std::wstring& text) {
    if (size < sizeof(signature) || std::memcmp(data, signature, sizeof(signature)) != 0) return false;
    std::vector<std::wstring> stack;
    // Exactly one text must remain: none means there were no tokens, several mean operands that no
    // operator joined.
    if (!ConditionDecompiler().decode(data + sizeof(signature), size - sizeof(signature), true, stack) ||
        stack.size() != 1) {
        return false;
    }
    // Operators bracket their own result, but a lone operand does not: "a" becomes "(a)".
    text = stack.front().starts_with(L"(") ? stack.front() : L"(" + stack.front() + L")";
    return true;
}

}  // namespace qm_platform
