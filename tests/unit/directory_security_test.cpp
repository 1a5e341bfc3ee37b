// The descriptor judge on its own, fed descriptors that the platform's SDDL
// parser builds (so the same rows run under Wine on Wine's own descriptors),
// under the three trusts the program uses.
#include <cstring>
#include <string>
#include <vector>

#include "core/owner.h"
#include "storage/directory_security.h"
#include "test_machine.h"

namespace {

struct Verdicts {
    bool cache;
    bool ancestor;
    bool install;
};

struct Judged {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
};

void parse(const std::wstring& sddl, Judged& judged) {
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     judged.descriptor.put(), nullptr))
        << narrowForTrace(sddl) << ": " << GetLastError();
    // The parser hands out the self-relative form, with offsets in place of pointers.
    auto* bytes = static_cast<BYTE*>(judged.descriptor.get());
    const auto* header = reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(bytes);
    ASSERT_NE(header->Control & SE_SELF_RELATIVE, 0);
    if (header->Owner != 0) judged.owner = bytes + header->Owner;
    if ((header->Control & SE_DACL_PRESENT) != 0 && header->Dacl != 0) {
        judged.dacl = reinterpret_cast<PACL>(bytes + header->Dacl);
    }
}

void expectVerdicts(PSID owner, PACL dacl, Verdicts expected) {
    EXPECT_EQ(isAcceptableSecurity(owner, dacl, cacheDirectoryTrust), expected.cache) << "as the cache";
    EXPECT_EQ(isAcceptableSecurity(owner, dacl, cacheAncestorTrust), expected.ancestor) << "as an ancestor";
    EXPECT_EQ(isAcceptableSecurity(owner, dacl, installDirectoryTrust), expected.install) << "as an install level";
}

const std::wstring trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::wstring adminsOnly = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

TEST(DirectorySecurityJudge, JudgesOwnersAndAllowAcesByTrust) {
    struct Row {
        const char* label;
        std::wstring sddl;
        Verdicts verdicts;
    };
    const Row rows[] = {
        {"the cache descriptor", L"O:BAG:BA" + adminsOnly, {true, true, true}},
        {"owner SYSTEM", L"O:SY" + adminsOnly, {true, true, true}},
        {"owner TrustedInstaller", L"O:" + trustedInstaller + adminsOnly, {false, true, true}},
        {"owner an ordinary user", L"O:S-1-5-21-1-2-3-1001" + adminsOnly, {false, false, false}},
        {"no DACL at all", L"O:BA", {false, false, false}},
        {"empty DACL", L"O:BAD:P", {true, true, true}},
        // Each write-like right alone is enough for the cache and install checks;
        // for an ancestor only replacing children or rewriting rules counts.
        {"Users FILE_ADD_SUBDIRECTORY (0x4)", L"O:BA" + adminsOnly + L"(A;;0x4;;;BU)", {false, true, false}},
        {"Users FILE_WRITE_EA (0x10)", L"O:BA" + adminsOnly + L"(A;;0x10;;;BU)", {false, true, false}},
        {"Users FILE_DELETE_CHILD (0x40)", L"O:BA" + adminsOnly + L"(A;;0x40;;;BU)", {false, false, false}},
        {"Users FILE_WRITE_ATTRIBUTES (0x100)", L"O:BA" + adminsOnly + L"(A;;0x100;;;BU)", {false, true, false}},
        {"Users DELETE", L"O:BA" + adminsOnly + L"(A;;SD;;;BU)", {false, false, false}},
        {"Everyone WRITE_DAC", L"O:BA" + adminsOnly + L"(A;;WD;;;WD)", {false, false, false}},
        {"Everyone WRITE_OWNER", L"O:BA" + adminsOnly + L"(A;;WO;;;WD)", {false, false, false}},
        {"Users GENERIC_ALL", L"O:BA" + adminsOnly + L"(A;;GA;;;BU)", {false, false, false}},
        {"Users GENERIC_WRITE", L"O:BA" + adminsOnly + L"(A;;GW;;;BU)", {false, true, false}},
        {"Everyone full control", L"O:BA" + adminsOnly + L"(A;OICI;FA;;;WD)", {false, false, false}},
        {"Users full control, inherit-only", L"O:BA" + adminsOnly + L"(A;OICIIO;FA;;;BU)", {false, true, true}},
        {"Users read and execute", L"O:BA" + adminsOnly + L"(A;OICI;FRFX;;;BU)", {true, true, true}},
        {"TrustedInstaller full control", L"O:BA" + adminsOnly + L"(A;;FA;;;" + trustedInstaller + L")",
         {false, true, true}},
        {"deny ACEs only take away", L"O:BAD:P(D;;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", {true, true, true}},
        // What a default Windows installation has on the drive root and on ProgramData.
        {"default drive root",
         L"O:" + trustedInstaller +
             L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CI;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)",
         {false, true, false}},
        {"default ProgramData",
         L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)",
         {false, true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Judged judged;
        parse(row.sddl, judged);
        expectVerdicts(judged.owner, judged.dacl, row.verdicts);
    }
}

// An ACL built byte by byte: SDDL cannot write every ACE type without a
// condition language, and a malformed ACE cannot be written at all.
struct RawAcl {
    std::vector<BYTE> bytes;

    explicit RawAcl(const std::vector<std::vector<BYTE>>& aces) {
        size_t size = sizeof(ACL);
        for (const auto& ace : aces) size += ace.size();
        bytes.assign(size, 0);
        ACL header{};
        header.AclRevision = ACL_REVISION_DS;
        header.AclSize = static_cast<WORD>(size);
        header.AceCount = static_cast<WORD>(aces.size());
        std::memcpy(bytes.data(), &header, sizeof(header));
        size_t offset = sizeof(ACL);
        for (const auto& ace : aces) {
            std::memcpy(bytes.data() + offset, ace.data(), ace.size());
            offset += ace.size();
        }
    }
    PACL get() { return reinterpret_cast<PACL>(bytes.data()); }
};

// Header, mask and the SID of Administrators (S-1-5-32-544), then any trailer.
std::vector<BYTE> aceNamingAdministrators(BYTE type, BYTE flags, DWORD mask, std::vector<BYTE> trailer = {}) {
    std::vector<BYTE> ace = {type, flags, 0, 0,
                             static_cast<BYTE>(mask), static_cast<BYTE>(mask >> 8), static_cast<BYTE>(mask >> 16),
                             static_cast<BYTE>(mask >> 24)};
    const BYTE sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    // Appended byte by byte: GCC 12 misreads a range insert of an empty trailer as out of bounds.
    for (BYTE value : sid) ace.push_back(value);
    for (BYTE value : trailer) ace.push_back(value);
    while (ace.size() % 4 != 0) ace.push_back(0);
    ace[2] = static_cast<BYTE>(ace.size());
    return ace;
}

TEST(DirectorySecurityJudge, RefusesConditionalAndObjectAcesWhateverTheyName) {
    Judged owner;
    parse(L"O:BA", owner);
    // "artx" opens a conditional expression; its content does not matter here.
    const std::vector<BYTE> condition = {'a', 'r', 't', 'x', 0, 0, 0, 0};
    struct Row {
        const char* label;
        std::vector<BYTE> ace;
        Verdicts verdicts;
    };
    const Row rows[] = {
        {"plain allow ACE", aceNamingAdministrators(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS), {true, true, true}},
        {"callback ACE", aceNamingAdministrators(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_ALL_ACCESS, condition),
         {false, false, false}},
        {"callback ACE, inherit-only",
         aceNamingAdministrators(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, INHERIT_ONLY_ACE, FILE_ALL_ACCESS, condition),
         {false, true, true}},
        // The object forms carry flags and GUIDs before the SID; the judge must
        // refuse them without reading a SID at the plain offset.
        {"callback-object ACE",
         aceNamingAdministrators(ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 0, FILE_GENERIC_READ, condition),
         {false, false, false}},
        {"allowed-object ACE", aceNamingAdministrators(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_GENERIC_READ),
         {false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RawAcl acl({row.ace});
        expectVerdicts(owner.owner, acl.get(), row.verdicts);
    }
}

// A null DACL grants everyone everything. Given directly: Wine's parser turns
// "D:NO_ACCESS_CONTROL" into an empty DACL instead, and rejects "OA" ACEs.
TEST(DirectorySecurityJudge, RefusesANullDacl) {
    Judged owner;
    parse(L"O:BA", owner);
    expectVerdicts(owner.owner, nullptr, {false, false, false});
}

TEST(DirectorySecurityJudge, RefusesAnAllowAceTooShortForItsSid) {
    Judged owner;
    parse(L"O:BA", owner);
    std::vector<BYTE> ace = aceNamingAdministrators(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ);
    ace[2] = 12;  // claims to end in the middle of its SID
    ace.resize(12);
    RawAcl acl({ace});
    expectVerdicts(owner.owner, acl.get(), {false, false, false});
}

}  // namespace
