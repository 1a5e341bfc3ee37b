// SDDL text for SIDs and security descriptors, both ways, as advapi32 reads
// and writes it. A fault inside an ACE fails with ERROR_INVALID_ACL, as
// Windows since Vista answers for a bad type, right or SID there (Wine's
// conformance tests, which run on Windows, say so); other malformed
// descriptor text with ERROR_INVALID_PARAMETER (Windows sometimes says 1337
// instead); malformed SID text with ERROR_INVALID_SID, as
// ConvertStringSidToSidW does. The conditional expressions of callback ACEs
// are not compiled, nor written back: the program never uses them, and tests
// plant such ACEs as bytes.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <sddl.h>

#include "security.h"

namespace qm_platform {
namespace {

// One row of a token table. The tables for ACE types, flags and rights share this shape, so lookup
// and nameOf serve them all, one for reading and the other for writing.
struct Name {
    const wchar_t* text;
    DWORD value;
};

// Abbreviations that need no domain; domain-relative ones (DA, DU, LA ...)
// have no meaning on this machine and are refused.
struct SidAlias {
    const wchar_t* alias;
    const wchar_t* sid;
};
// sidFromText compares these aliases exactly, so "sy" is not SY. Each SID string here must be one
// parseSidString accepts, because sidAliasOrText parses the rows without checking the result.
const SidAlias sidAliases[] = {
    {L"WD", L"S-1-1-0"},        {L"CO", L"S-1-3-0"},        {L"CG", L"S-1-3-1"},        {L"OW", L"S-1-3-4"},
    {L"NU", L"S-1-5-2"},        {L"IU", L"S-1-5-4"},        {L"SU", L"S-1-5-6"},        {L"AN", L"S-1-5-7"},
    {L"ED", L"S-1-5-9"},        {L"PS", L"S-1-5-10"},       {L"AU", L"S-1-5-11"},       {L"RC", L"S-1-5-12"},
    {L"SY", L"S-1-5-18"},       {L"LS", L"S-1-5-19"},       {L"NS", L"S-1-5-20"},       {L"WR", L"S-1-5-33"},
    {L"BA", L"S-1-5-32-544"},   {L"BU", L"S-1-5-32-545"},   {L"BG", L"S-1-5-32-546"},   {L"PU", L"S-1-5-32-547"},
    {L"AO", L"S-1-5-32-548"},   {L"SO", L"S-1-5-32-549"},   {L"PO", L"S-1-5-32-550"},   {L"BO", L"S-1-5-32-551"},
    {L"RE", L"S-1-5-32-552"},   {L"RU", L"S-1-5-32-554"},   {L"RD", L"S-1-5-32-555"},   {L"NO", L"S-1-5-32-556"},
    {L"MU", L"S-1-5-32-558"},   {L"LU", L"S-1-5-32-559"},   {L"IS", L"S-1-5-32-568"},   {L"CY", L"S-1-5-32-569"},
    {L"ER", L"S-1-5-32-573"},   {L"RM", L"S-1-5-32-580"},   {L"AC", L"S-1-15-2-1"},     {L"LW", L"S-1-16-4096"},
    {L"ME", L"S-1-16-8192"},    {L"MP", L"S-1-16-8448"},    {L"HI", L"S-1-16-12288"},   {L"SI", L"S-1-16-16384"},
};

// A type with no row here can be neither read nor written: parseAce and appendAce both answer
// ERROR_INVALID_ACL for it.
const Name aceTypes[] = {
    {L"A", ACCESS_ALLOWED_ACE_TYPE},
    {L"D", ACCESS_DENIED_ACE_TYPE},
    {L"AU", SYSTEM_AUDIT_ACE_TYPE},
    {L"AL", SYSTEM_ALARM_ACE_TYPE},
    {L"OA", ACCESS_ALLOWED_OBJECT_ACE_TYPE},
    {L"OD", ACCESS_DENIED_OBJECT_ACE_TYPE},
    {L"OU", SYSTEM_AUDIT_OBJECT_ACE_TYPE},
    {L"OL", SYSTEM_ALARM_OBJECT_ACE_TYPE},
    {L"XA", ACCESS_ALLOWED_CALLBACK_ACE_TYPE},
    {L"XD", ACCESS_DENIED_CALLBACK_ACE_TYPE},
    {L"ZA", ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE},
    {L"XU", SYSTEM_AUDIT_CALLBACK_ACE_TYPE},
    {L"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
};

// In the order Windows writes them.
const Name aceFlags[] = {
    {L"OI", OBJECT_INHERIT_ACE}, {L"CI", CONTAINER_INHERIT_ACE},   {L"NP", NO_PROPAGATE_INHERIT_ACE},
    {L"IO", INHERIT_ONLY_ACE},   {L"ID", INHERITED_ACE},           {L"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {L"FA", FAILED_ACCESS_ACE_FLAG},
};

// Whole masks that have a name of their own; writing prefers these.
const Name rightAliases[] = {
    {L"FA", FILE_ALL_ACCESS}, {L"FR", FILE_GENERIC_READ}, {L"FW", FILE_GENERIC_WRITE}, {L"FX", FILE_GENERIC_EXECUTE},
    {L"KA", 0xF003F},         {L"KR", 0x20019},           {L"KW", 0x20006},            {L"KX", 0x20019},
};

// Single bits, in the order they are written: Windows writes GENERIC_READ |
// GENERIC_EXECUTE as "GXGR" (Program Files carries "(A;OICIIO;GXGR;;;BU)").
const Name rightBits[] = {
    {L"GA", GENERIC_ALL}, {L"GX", GENERIC_EXECUTE}, {L"GW", GENERIC_WRITE}, {L"GR", GENERIC_READ},
    {L"CC", 0x1},         {L"DC", 0x2},          {L"LC", 0x4},           {L"SW", 0x8},
    {L"RP", 0x10},        {L"WP", 0x20},         {L"DT", 0x40},          {L"LO", 0x80},
    {L"CR", 0x100},       {L"SD", DELETE},       {L"RC", READ_CONTROL},  {L"WD", WRITE_DAC},
    {L"WO", WRITE_OWNER},
};

// Mandatory-label rights share their letters with nothing else.
const Name labelRights[] = {{L"NW", 0x1}, {L"NR", 0x2}, {L"NX", 0x4}};

// The comparison is exact and case-sensitive, and an empty optional means an unknown token, which
// keeps it apart from a value of 0.
template <size_t N>
std::optional<DWORD> lookup(const Name (&table)[N], std::wstring_view text) {
    for (const Name& entry : table) {
        if (text == entry.text) return entry.value;
    }
    return std::nullopt;
}

// The first row with the value wins. KR and KX both stand for 0x20019, so that mask is written as
// KR although both are read. Returns null when no row matches.
template <size_t N>
const wchar_t* nameOf(const Name (&table)[N], DWORD value) {
    for (const Name& entry : table) {
        if (entry.value == value) return entry.text;
    }
    return nullptr;
}

bool isDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads all of the text as decimal, or as hex after 0x, and fails on empty text, a stray character
// or a value above limit. A leading zero does not mean octal: "010" is 10. The limit must be at
// least 15, or the subtraction in the loop could wrap.
bool parseNumber(std::wstring_view text, uint64_t limit, uint64_t& value) {
    value = 0;
    if (text.empty()) return false;
    // A bare "0x" has only two characters, so it is taken as decimal and fails at the x.
    const bool hex = text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
    const uint64_t base = hex ? 16 : 10;
    for (wchar_t c : hex ? text.substr(2) : text) {
        const int digit = hex ? hexValue(c) : (isDigit(c) ? c - L'0' : -1);
        // Tests for overflow before multiplying. With limit 4294967295 and value 429496729, a next
        // digit of 5 passes, since 4294967290 / 10 is 429496729; a 6 fails, since 4294967289 / 10
        // is 429496728.
        if (digit < 0 || value > (limit - static_cast<uint64_t>(digit)) / base) return false;
        value = value * base + static_cast<uint64_t>(digit);
    }
    return true;
}

// Splits the text after "S-" at the dashes into revision, authority and subauthorities, then
// builds the binary SID. A failure in a subauthority leaves sid partly built, so callers must not
// use it after false.
bool parseSidString(std::wstring_view text, Bytes& sid) {
    if (text.size() < 2 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return false;
    std::vector<std::wstring_view> parts;
    size_t start = 2;
    for (;;) {
        const size_t dash = text.find(L'-', start);
        // Two dashes in a row, or one at the end, give an empty part, which parseNumber or the
        // revision test then refuses.
        parts.push_back(text.substr(start, dash == std::wstring_view::npos ? std::wstring_view::npos : dash - start));
        if (dash == std::wstring_view::npos) break;
        start = dash + 1;
    }
    // The size is compared with 2 first because the unsigned subtraction after it would wrap.
    // "S-1-5" passes with no subauthorities; ConvertStringSidToSidW refuses that form itself.
    if (parts.size() < 2 || parts.size() - 2 > maxSubAuthorities || parts[0] != L"1") return false;
    uint64_t authority = 0;
    // An authority has 48 bits. Hex is allowed here because sidText writes large authorities that
    // way.
    if (!parseNumber(parts[1], 0xFFFFFFFFFFFFull, authority)) return false;
    sid = makeSid(authority, {});
    for (size_t i = 2; i < parts.size(); ++i) {
        uint64_t sub = 0;
        // parseNumber would accept 0x, so hex subauthorities have to be turned away before it is
        // called.
        const bool hex = parts[i].size() > 1 && (parts[i][1] == L'x' || parts[i][1] == L'X');
        if (hex || !parseNumber(parts[i], 0xFFFFFFFFu, sub)) return false;
        const DWORD value = static_cast<DWORD>(sub);
        // The value is appended in the machine's own byte order, and sidText copies it back the
        // same way.
        const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
        sid.insert(sid.end(), bytes, bytes + sizeof(value));
    }
    // Byte 1 of a SID holds the number of subauthorities. makeSid was given none, so the count is
    // set once all of them have been appended.
    sid[1] = static_cast<BYTE>(parts.size() - 2);
    return true;
}

// GUIDs are written without braces: 8-4-4-4-12 hex digits.
bool parseGuid(std::wstring_view text, GUID& guid) {
    // 32 digits and 4 dashes make 36. This test also keeps text[i + 1] in range and the output at
    // exactly 16 bytes.
    if (text.size() != 36) return false;
    BYTE bytes[16];
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        // Each group has an even number of digits, so stepping by pairs lands exactly on the dash
        // positions 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != L'-') return false;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[out++] = static_cast<BYTE>(high * 16 + low);
        i += 2;
    }
    // The first three groups are little-endian numbers; the rest is bytes.
    guid.Data1 = (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
    guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

// The GUID is copied out first, since bytes points into an ACE and need not be aligned for a GUID.
// The text takes 36 characters and a terminator, which fits the buffer of 40.
std::wstring guidText(const BYTE* bytes) {
    GUID guid;
    std::memcpy(&guid, bytes, sizeof(guid));
    wchar_t text[40];
    std::swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

// Reads the text as two-letter tokens and ORs their values, so order and repeats do not matter:
// "OICI" gives 0x1 | 0x2 = 0x3. Empty text succeeds with 0, which is how an ACE without flags is
// read.
template <size_t N>
bool parseTokens(const Name (&table)[N], std::wstring_view text, DWORD& value) {
    value = 0;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto bit = lookup(table, text.substr(i, 2));
        if (!bit) return false;
        value |= *bit;
    }
    return true;
}

// Rights are either one number or a run of two-letter tokens, never a mixture. No token starts
// with a digit, so the first character decides. Empty text gives a mask of 0, matching what
// rightsText writes for 0.
bool parseRights(std::wstring_view text, BYTE type, DWORD& mask) {
    uint64_t number = 0;
    if (!text.empty() && isDigit(text[0])) {
        if (!parseNumber(text, 0xFFFFFFFFu, number)) return false;
        mask = static_cast<DWORD>(number);
        return true;
    }
    // Label ACEs use bits 0x1, 0x2 and 0x4 under names of their own, so the type has to be known
    // before the rights can be read.
    if (type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) return parseTokens(labelRights, text, mask);
    mask = 0;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::wstring_view token = text.substr(i, 2);
        // Aliases and single bits can be combined: each token adds its bits to the mask. The two
        // tables share no token, so the order of the lookups does not change the result.
        auto bits = lookup(rightAliases, token);
        if (!bits) bits = lookup(rightBits, token);
        if (!bits) return false;
        mask |= *bits;
    }
    return true;
}

// Gives the text for a mask in a form parseRights reads back to the same value: a whole-mask
// alias, a run of tokens, or hex when tokens cannot express every bit.
std::wstring rightsText(ACCESS_MASK mask, BYTE type) {
    if (mask == 0) return {};
    if (type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
        std::wstring text;
        ACCESS_MASK rest = mask;
        for (const Name& bit : labelRights) {
            if (mask & bit.value) {
                text += bit.text;
                rest &= ~bit.value;
            }
        }
        if (rest == 0) return text;
    } else {
        // An alias is used only when it equals the entire mask; it is not combined with tokens for
        // further bits.
        if (const wchar_t* alias = nameOf(rightAliases, mask)) return alias;
        std::wstring text;
        ACCESS_MASK rest = mask;
        for (const Name& bit : rightBits) {
            if (mask & bit.value) {
                text += bit.text;
                rest &= ~bit.value;
            }
        }
        // Any bit left over discards the letters gathered so far. For 0x1200a9 the loop finds CC,
        // SW, WP, LO and RC, but 0x100000 has no token, so the whole mask is written as
        // "0x1200a9".
        if (rest == 0) return text;
    }
    wchar_t hex[16];
    std::swprintf(hex, 16, L"0x%x", mask);
    return hex;
}

// Splits at top-level separators, leaving parentheses, braces and quoted
// text (conditional expressions) whole.
std::vector<std::wstring_view> splitFields(std::wstring_view text) {
    std::vector<std::wstring_view> fields;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // Brackets and semicolons inside quotes must not count. The closing quote itself clears
        // the flag and then matches none of the tests below.
        if (c == L'"') quoted = !quoted;
        if (quoted) continue;
        if (c == L'(' || c == L'{') ++depth;
        if (c == L')' || c == L'}') --depth;
        if (c == L';' && depth == 0) {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last field has no separator after it, so the result always holds at least one field.
    // "A;;FA;;;SY" gives six, three of them empty.
    fields.push_back(text.substr(start));
    return fields;
}

// The index of the parenthesis closing the one at `open`, or npos.
size_t closingParenthesis(std::wstring_view text, size_t open) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = open; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"') quoted = !quoted;
        if (quoted) continue;
        if (c == L'(') ++depth;
        // The depth drops only on a closing parenthesis, and reaching 0 means that the one at open
        // has been matched.
        if (c == L')' && --depth == 0) return i;
    }
    return std::wstring_view::npos;
}

// Parses the text between an ACE's parentheses: type, flags, rights, object GUID, inherited object
// GUID, SID and an optional condition. The ACE is added to acl only after every field has been
// read. error is set to ERROR_INVALID_ACL even when the call succeeds, so the caller must reset
// it.
bool parseAce(std::wstring_view text, AclBuilder& acl, DWORD& error) {
    error = ERROR_INVALID_ACL;
    const std::vector<std::wstring_view> fields = splitFields(text);
    if (fields.size() != 6 && fields.size() != 7) return false;
    const auto type = lookup(aceTypes, fields[0]);
    if (!type) return false;
    const BYTE aceType = static_cast<BYTE>(*type);
    DWORD flags = 0, mask = 0;
    if (!parseTokens(aceFlags, fields[1], flags) || !parseRights(fields[2], aceType, mask)) return false;
    GUID objectType{}, inheritedObjectType{};
    const bool hasObject = !fields[3].empty(), hasInherited = !fields[4].empty();
    // Only object ACE types have room for GUIDs. Such a type may still leave both fields empty.
    if ((hasObject || hasInherited) && !isObjectAceType(aceType)) return false;
    if (hasObject && !parseGuid(fields[3], objectType)) return false;
    if (hasInherited && !parseGuid(fields[4], inheritedObjectType)) return false;
    Bytes sid;
    if (!sidFromText(fields[5], sid)) return false;
    if (fields.size() == 7) {
        // A conditional expression: the program never writes one, so it is
        // not compiled here (whether it is well formed is not judged either).
        const std::wstring_view field = fields[6];
        // The first parenthesis must close at the very last character, so "(a)(b)" keeps
        // ERROR_INVALID_ACL, while a single bracketed condition on a callback type is reported as
        // unsupported.
        if (isCallbackAceType(aceType) && field.size() >= 2 && field.front() == L'(' && field.back() == L')' &&
            closingParenthesis(field, 0) == field.size() - 1) {
            error = ERROR_NOT_SUPPORTED;
        }
        return false;
    }
    // A null pointer says that the GUID is absent, which differs from a GUID that is present and
    // all zeros.
    acl.add(aceType, static_cast<BYTE>(flags), mask, sid, hasObject ? &objectType : nullptr,
            hasInherited ? &inheritedObjectType : nullptr);
    return true;
}

// The result of one D: or S: component. null marks NO_ACCESS_CONTROL and leaves bytes empty; an
// ACL without ACEs has null false and still fills bytes. The two must stay apart, since on Windows
// a null DACL grants everyone access and an empty one grants none.
struct ParsedAcl {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    bool null = false;
    Bytes bytes;
};

// Flags, then ACEs in parentheses; stops before the next component.
bool parseAcl(std::wstring_view text, size_t& i, bool dacl, ParsedAcl& out, DWORD& error) {
    error = ERROR_INVALID_PARAMETER;
    out.control = dacl ? SE_DACL_PRESENT : SE_SACL_PRESENT;
    // The flags may come in any order and may repeat. The loop ends at the first text that is no
    // flag: an ACE, the next component or the end.
    for (;;) {
        const std::wstring_view rest = text.substr(i);
        if (rest.starts_with(L"NO_ACCESS_CONTROL")) {
            out.null = true;
            i += std::wcslen(L"NO_ACCESS_CONTROL");
        } else if (rest.starts_with(L"P")) {
            out.control |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
            i += 1;
        } else if (rest.starts_with(L"AI")) {
            out.control |= dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
            i += 2;
        } else if (rest.starts_with(L"AR")) {
            out.control |= dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
            i += 2;
        } else {
            break;
        }
    }
    AclBuilder acl;
    size_t count = 0;
    while (i < text.size() && text[i] == L'(') {
        const size_t close = closingParenthesis(text, i);
        if (close == std::wstring_view::npos) return false;
        if (!parseAce(text.substr(i + 1, close - i - 1), acl, error)) return false;
        ++count;
        i = close + 1;
    }
    // parseAce has left its own error code behind, so it is put back for the faults that concern
    // the whole ACL.
    error = ERROR_INVALID_PARAMETER;
    // NO_ACCESS_CONTROL means there is no list, so ACEs after it contradict it. The size is
    // checked before finish builds the bytes.
    if ((out.null && count > 0) || acl.tooLarge()) return false;
    if (!out.null) out.bytes = acl.finish();
    return true;
}

// Appends one ACE in the form parseAce reads. On failure text may already hold part of the ACE, so
// the caller has to discard it.
bool appendAce(const BYTE* ace, std::wstring& text, DWORD& error) {
    AceView view;
    const wchar_t* type = readAce(ace, view) ? nameOf(aceTypes, view.type) : nullptr;
    if (type == nullptr) {
        error = ERROR_INVALID_ACL;  // no SDDL form
        return false;
    }
    text += L'(';
    text += type;
    text += L';';
    for (const Name& flag : aceFlags) {
        if (view.flags & flag.value) text += flag.text;
    }
    text += L';';
    text += rightsText(view.mask, view.type);
    text += L';';
    if (view.objectType != nullptr) text += guidText(view.objectType);
    text += L';';
    if (view.inheritedObjectType != nullptr) text += guidText(view.inheritedObjectType);
    text += L';';
    text += sidAliasOrText(view.sid);
    // Application data on a callback ACE holds its condition. Writing the ACE without it would
    // turn a conditional rule into an unconditional one, so the conversion fails instead.
    if (isCallbackAceType(view.type) && view.applicationDataSize > 0) {
        error = ERROR_NOT_SUPPORTED;  // a condition, which is not decompiled here
        return false;
    }
    text += L')';
    return true;
}

// Writes one ACL with its prefix and control flags. acl may be null, which gives
// NO_ACCESS_CONTROL; otherwise it must be well formed, because the walk relies on AceCount and on
// each AceSize.
bool appendAcl(const BYTE* acl, SECURITY_DESCRIPTOR_CONTROL control, bool dacl, std::wstring& text, DWORD& error) {
    text += dacl ? L"D:" : L"S:";
    if (control & (dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED)) text += L'P';
    if (control & (dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ)) text += L"AR";
    if (control & (dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED)) text += L"AI";
    if (acl == nullptr) {
        text += L"NO_ACCESS_CONTROL";
        return true;
    }
    ACL header;
    std::memcpy(&header, acl, sizeof(header));
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < header.AceCount; ++i) {
        if (!appendAce(acl + offset, text, error)) return false;
        ACE_HEADER ace;
        std::memcpy(&ace, acl + offset, sizeof(ace));
        // ACEs vary in length, so the next one is found by adding this one's stored size.
        offset += ace.AceSize;
    }
    return true;
}

// Copies the text with its terminator into memory the caller releases through LocalFree. The
// exported functions check the result for null.
LPWSTR mallocText(const std::wstring& text) {
    return static_cast<LPWSTR>(mallocCopy(text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// Tries the aliases first, then the S-1-... form. An alias missing from the table, such as DA,
// falls through and is refused because it does not start with "S-".
bool sidFromText(std::wstring_view text, Bytes& sid) {
    for (const SidAlias& alias : sidAliases) {
        if (text == alias.alias) return parseSidString(alias.sid, sid);
    }
    return parseSidString(text, sid);
}

// Each call parses the table's rows until one equals sid, and falls back to the numeric form when
// none does.
std::wstring sidAliasOrText(const BYTE* sid) {
    for (const SidAlias& alias : sidAliases) {
        Bytes known;
        parseSidString(alias.sid, known);
        if (sameSid(known.data(), sid)) return alias.alias;
    }
    return sidText(sid);
}

std::wstring sidText(const BYTE* sid) {
    uint64_t authority = 0;
    // The authority is stored in bytes 2 to 7 with the highest byte first, so 0 0 0 0 0 5 becomes
    // 5.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    wchar_t number[24];
    // Windows writes authorities beyond 32 bits in hex.
    if (authority >> 32) {
        // Twelve digits cover all 48 bits: 4294967296 is written as 0x000100000000, which
        // parseSidString reads back.
        std::swprintf(number, 24, L"0x%012llX", static_cast<unsigned long long>(authority));
    } else {
        std::swprintf(number, 24, L"%llu", static_cast<unsigned long long>(authority));
    }
    std::wstring text = L"S-1-";
    text += number;
    for (BYTE i = 0; i < sid[1]; ++i) {
        DWORD sub;
        std::memcpy(&sub, sid + sidHeaderSize + i * sizeof(DWORD), sizeof(sub));
        std::swprintf(number, 24, L"-%lu", static_cast<unsigned long>(sub));
        text += number;
    }
    return text;
}

// Reads the O:, G:, D: and S: components in any order, each at most once, then builds a
// self-relative descriptor from them. Empty text succeeds with none of the parts set. descriptor
// is written only on success.
bool descriptorFromSddl(std::wstring_view text, Bytes& descriptor, DWORD& error) {
    error = ERROR_INVALID_PARAMETER;
    Bytes owner, group;
    std::optional<ParsedAcl> dacl, sacl;
    size_t i = 0;
    while (i < text.size()) {
        if (i + 1 >= text.size() || text[i + 1] != L':') return false;
        const wchar_t component = text[i];
        i += 2;
        if (component == L'O' || component == L'G') {
            Bytes& sid = component == L'O' ? owner : group;
            if (!sid.empty()) return false;
            // The SID runs up to the letter that starts the next component.
            const size_t colon = text.find(L':', i);
            // The letter just before the next colon belongs to the next component. In "O:SYG:BA"
            // the search from 2 finds the colon at 5, so the SID is "SY" at 2 and 3, and parsing
            // goes on at the G.
            const size_t end = colon == std::wstring_view::npos ? text.size() : colon - 1;
            // This also refuses an empty SID, as in "O:" or "O:G:BA". A bad SID here keeps
            // ERROR_INVALID_PARAMETER, not the SID error.
            if (end <= i || !sidFromText(text.substr(i, end - i), sid)) return false;
            i = end;
        } else if (component == L'D' || component == L'S') {
            std::optional<ParsedAcl>& acl = component == L'D' ? dacl : sacl;
            if (acl) return false;
            acl.emplace();
            if (!parseAcl(text, i, component == L'D', *acl, error)) return false;
        } else {
            return false;
        }
    }
    // parts only points into the local buffers, so the descriptor has to be built before they go
    // out of scope.
    SecurityParts parts;
    if (!owner.empty()) parts.owner = owner.data();
    if (!group.empty()) parts.group = group.data();
    if (dacl) {
        parts.control |= dacl->control;
        // For a null DACL only the present bit is set and the pointer is left alone;
        // descriptorToSddl turns that pair back into NO_ACCESS_CONTROL.
        if (!dacl->null) parts.dacl = dacl->bytes.data();
    }
    if (sacl) {
        parts.control |= sacl->control;
        if (!sacl->null) parts.sacl = sacl->bytes.data();
    }
    descriptor = selfRelativeDescriptor(parts);
    return true;
}

// Writes the requested parts in the fixed order O, G, D, S. A part that was asked for but is
// absent is left out without an error. After false, text may be incomplete.
bool descriptorToSddl(const SecurityParts& parts, SECURITY_INFORMATION information, std::wstring& text,
                      DWORD& error) {
    text.clear();
    if ((information & OWNER_SECURITY_INFORMATION) && parts.owner != nullptr) {
        text += L"O:" + sidAliasOrText(parts.owner);
    }
    if ((information & GROUP_SECURITY_INFORMATION) && parts.group != nullptr) {
        text += L"G:" + sidAliasOrText(parts.group);
    }
    // The control bit, not the pointer, decides whether there is a DACL: a null pointer with the
    // bit set is a null DACL, which must be written.
    if ((information & DACL_SECURITY_INFORMATION) && (parts.control & SE_DACL_PRESENT) &&
        !appendAcl(parts.dacl, parts.control, true, text, error)) {
        return false;
    }
    if ((information & SACL_SECURITY_INFORMATION) && (parts.control & SE_SACL_PRESENT) &&
        !appendAcl(parts.sacl, parts.control, false, text, error)) {
        return false;
    }
    return true;
}

}  // namespace qm_platform

using namespace qm_platform;

// Accepts aliases as well as S-1-... text. The caller owns the returned SID and frees it with
// LocalFree.
extern "C" BOOL WINAPI ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (text == nullptr || sid == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    Bytes bytes;
    // Windows refuses "S-1-5", a SID without subauthorities, as text.
    if (!sidFromText(text, bytes) || bytes[1] == 0) return failWith(ERROR_INVALID_SID);
    *sid = mallocCopy(bytes.data(), bytes.size());
    if (*sid == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

extern "C" BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    if (text == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    // The SID is validated first because sidText reads as many subauthorities as byte 1 claims.
    // The result is the numeric form, never an alias.
    if (!IsValidSid(sid)) return failWith(ERROR_INVALID_SID);
    *text = mallocText(sidText(static_cast<const BYTE*>(sid)));
    if (*text == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

extern "C" BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                            PSECURITY_DESCRIPTOR* descriptor,
                                                                            PULONG size) {
    if (text == nullptr || descriptor == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    if (revision != SDDL_REVISION_1) return failWith(ERROR_UNKNOWN_REVISION);
    Bytes bytes;
    DWORD error = ERROR_SUCCESS;
    // The parser's own code is passed on, so callers can tell a bad ACE from other malformed text
    // and from an unsupported condition.
    if (!descriptorFromSddl(text, bytes, error)) return failWith(error);
    *descriptor = mallocCopy(bytes.data(), bytes.size());
    if (*descriptor == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
    // The size is optional and is set only once the copy has succeeded.
    if (size != nullptr) *size = static_cast<ULONG>(bytes.size());
    return TRUE;
}

extern "C" BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                                            DWORD revision,
                                                                            SECURITY_INFORMATION information,
                                                                            LPWSTR* text, PULONG length) {
    if (descriptor == nullptr || text == nullptr) return failWith(ERROR_INVALID_PARAMETER);
    if (revision != SDDL_REVISION_1) return failWith(ERROR_UNKNOWN_REVISION);
    SecurityParts parts;
    if (!readAnyDescriptor(descriptor, parts)) return failWith(ERROR_INVALID_SECURITY_DESCR);
    // The text is built in a local string, so a conversion that fails halfway never reaches the
    // caller.
    std::wstring sddl;
    DWORD error = ERROR_SUCCESS;
    if (!descriptorToSddl(parts, information, sddl, error)) return failWith(error);
    *text = mallocText(sddl);
    if (*text == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
    // The buffer's size, terminator included, as Windows counts it.
    if (length != nullptr) *length = static_cast<ULONG>(sddl.size() + 1);
    return TRUE;
}
