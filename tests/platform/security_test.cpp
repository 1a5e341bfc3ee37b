// The stand-in's security model: SDDL gives the bytes Windows gives, SIDs,
// ACLs and descriptors have Windows' layout, and descriptors live with files
// (stored, or derived from POSIX owner and mode bits).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/owner.h"
#include "security.h"
#include "storage/directory_security.h"
#include "test_machine.h"

namespace {

using qm_platform::Bytes;

constexpr const wchar_t* programSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

Bytes descriptorBytes(const wchar_t* sddl) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), &size)) {
        ADD_FAILURE() << "SDDL refused, error " << GetLastError();
        return {};
    }
    const BYTE* bytes = static_cast<const BYTE*>(descriptor.get());
    return Bytes(bytes, bytes + size);
}

std::wstring sidString(PSID sid) {
    LocalMemory<LPWSTR> text;
    if (!ConvertSidToStringSidW(sid, text.put())) return L"<invalid " + std::to_wstring(GetLastError()) + L">";
    return text.get();
}

std::wstring sddlOf(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION information) {
    LocalMemory<LPWSTR> text;
    ULONG length = 0;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, information, text.put(),
                                                              &length)) {
        return L"<error " + std::to_wstring(GetLastError()) + L">";
    }
    EXPECT_EQ(length, std::wcslen(text.get()) + 1) << "length counts the terminator";
    return text.get();
}

constexpr SECURITY_INFORMATION ownerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

struct ExpectedAce {
    BYTE type;
    BYTE flags;
    WORD size;
    ACCESS_MASK mask;
    const wchar_t* sid;
};

void expectAces(PACL acl, const std::vector<ExpectedAce>& expected) {
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->AceCount, expected.size());
    for (DWORD i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("ACE " + std::to_string(i));
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, expected[i].type);
        EXPECT_EQ(allowed->Header.AceFlags, expected[i].flags);
        if (expected[i].size != 0) {
            EXPECT_EQ(allowed->Header.AceSize, expected[i].size);
        }
        EXPECT_EQ(allowed->Mask, expected[i].mask);
        EXPECT_EQ(sidString(const_cast<DWORD*>(&allowed->SidStart)), expected[i].sid);
    }
}

TEST(Sddl, ProgramDescriptorHasWindowsBytes) {
    // What advapi32 makes of the text: header, DACL, owner, group, in that order.
    const Bytes expected = {
        0x01, 0x00, 0x04, 0x90, 0x48, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
        0x14, 0x00, 0x00, 0x00,                                                                          //
        0x02, 0x00, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00,                                                  // ACL
        0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00,                                                  // SY
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,                          //
        0x00, 0x03, 0x18, 0x00, 0xFF, 0x01, 0x1F, 0x00,                                                  // BA
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,  //
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,  // owner
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,  // group
    };
    Bytes bytes = descriptorBytes(programSddl);
    EXPECT_EQ(bytes, expected);
    ASSERT_EQ(bytes.size(), 104u);

    auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
    EXPECT_EQ(header->Revision, SECURITY_DESCRIPTOR_REVISION);
    EXPECT_EQ(header->Control, SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);
    EXPECT_EQ(header->Sacl, 0u);
    EXPECT_EQ(header->Dacl, 20u);
    EXPECT_EQ(header->Owner, 72u);
    EXPECT_EQ(header->Group, 88u);
    auto* acl = reinterpret_cast<PACL>(bytes.data() + header->Dacl);
    EXPECT_EQ(acl->AclRevision, ACL_REVISION);
    EXPECT_EQ(acl->AclSize, 52);
    expectAces(acl, {{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 20, FILE_ALL_ACCESS,
                      L"S-1-5-18"},
                     {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 24, FILE_ALL_ACCESS,
                      L"S-1-5-32-544"}});
    EXPECT_EQ(sidString(bytes.data() + header->Owner), L"S-1-5-32-544");
    EXPECT_EQ(sidString(bytes.data() + header->Group), L"S-1-5-32-544");

    EXPECT_TRUE(IsValidSecurityDescriptor(bytes.data()));
    EXPECT_EQ(GetSecurityDescriptorLength(bytes.data()), 104u);
    LPVOID ace = nullptr;
    EXPECT_FALSE(GetAce(acl, 2, &ace));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Sddl, AceFieldsBecomeTypesFlagsAndMasks) {
    struct Row {
        const wchar_t* sddl;
        ExpectedAce ace;
    };
    const Row rows[] = {
        {L"D:(A;;FR;;;WD)", {ACCESS_ALLOWED_ACE_TYPE, 0, 20, FILE_GENERIC_READ, L"S-1-1-0"}},
        {L"D:(D;NPIO;FW;;;BU)",
         {ACCESS_DENIED_ACE_TYPE, NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE, 24, FILE_GENERIC_WRITE,
          L"S-1-5-32-545"}},
        {L"D:(A;ID;FX;;;AU)", {ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, 20, FILE_GENERIC_EXECUTE, L"S-1-5-11"}},
        {L"D:(A;CIIO;GA;;;CO)",
         {ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, 20, GENERIC_ALL, L"S-1-3-0"}},
        {L"D:(A;;GRGWGX;;;SY)", {ACCESS_ALLOWED_ACE_TYPE, 0, 20, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE,
                                 L"S-1-5-18"}},
        {L"D:(A;;RCSDWDWO;;;BA)",
         {ACCESS_ALLOWED_ACE_TYPE, 0, 24, READ_CONTROL | DELETE | WRITE_DAC | WRITE_OWNER, L"S-1-5-32-544"}},
        {L"D:(A;;0x1200a9;;;BU)", {ACCESS_ALLOWED_ACE_TYPE, 0, 24, 0x1200A9, L"S-1-5-32-545"}},
        {L"S:(AU;SAFA;FA;;;WD)",
         {SYSTEM_AUDIT_ACE_TYPE, SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG, 20, FILE_ALL_ACCESS,
          L"S-1-1-0"}},
        {L"D:(AU;;FA;;;WD)", {SYSTEM_AUDIT_ACE_TYPE, 0, 20, FILE_ALL_ACCESS, L"S-1-1-0"}},
        {L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)",
         {ACCESS_ALLOWED_ACE_TYPE, 0, 36, FILE_ALL_ACCESS, L"S-1-5-21-1-2-3-1001"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sddl);
        LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1,
                                                                         descriptor.put(), nullptr));
        auto* header = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor.get());
        const bool sacl = row.sddl[0] == L'S';
        EXPECT_EQ(header->Control, SE_SELF_RELATIVE | (sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT));
        expectAces(reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor.get()) + (sacl ? header->Sacl : header->Dacl)),
                   {row.ace});
    }
}

TEST(Sddl, DescriptorWithoutAclsOrWithNullDacl) {
    struct Row {
        const wchar_t* sddl;
        SECURITY_DESCRIPTOR_CONTROL control;
        bool daclOffset;
    };
    const Row rows[] = {
        {L"", SE_SELF_RELATIVE, false},
        {L"O:SY", SE_SELF_RELATIVE, false},
        {L"D:NO_ACCESS_CONTROL", SE_SELF_RELATIVE | SE_DACL_PRESENT, false},
        {L"D:", SE_SELF_RELATIVE | SE_DACL_PRESENT, true},
        {L"D:PAI", SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sddl);
        Bytes bytes = descriptorBytes(row.sddl);
        ASSERT_GE(bytes.size(), sizeof(SECURITY_DESCRIPTOR_RELATIVE));
        auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        EXPECT_EQ(header->Control, row.control);
        EXPECT_EQ(header->Dacl != 0, row.daclOffset);
        if (row.daclOffset) {
            EXPECT_EQ(reinterpret_cast<PACL>(bytes.data() + header->Dacl)->AceCount, 0);
        }
    }
}

TEST(Sddl, ObjectAceLayoutFollowsPresentGuids) {
    // bf967aba-0de6-11d0-a285-00aa003049e2 is the user object class.
    const GUID user = {0xBF967ABA, 0x0DE6, 0x11D0, {0xA2, 0x85, 0x00, 0xAA, 0x00, 0x30, 0x49, 0xE2}};
    struct Row {
        const wchar_t* sddl;
        DWORD flags;
        WORD size;
        size_t sidOffset;
    };
    const Row rows[] = {
        {L"D:(OA;;CC;;;WD)", 0, 24, offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType)},
        {L"D:(OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", ACE_OBJECT_TYPE_PRESENT, 40,
         offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType)},
        {L"D:(OA;;CC;;bf967aba-0de6-11d0-a285-00aa003049e2;WD)", ACE_INHERITED_OBJECT_TYPE_PRESENT, 40,
         offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType)},
        {L"D:(OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;bf967aba-0de6-11d0-a285-00aa003049e2;WD)",
         ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT, 56,
         offsetof(ACCESS_ALLOWED_OBJECT_ACE, SidStart)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sddl);
        Bytes bytes = descriptorBytes(row.sddl);
        ASSERT_FALSE(bytes.empty());
        auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        auto* acl = reinterpret_cast<PACL>(bytes.data() + header->Dacl);
        EXPECT_EQ(acl->AclRevision, ACL_REVISION_DS);
        EXPECT_EQ(acl->AclSize, sizeof(ACL) + row.size);
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(acl, 0, &ace));
        const auto* object = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace);
        EXPECT_EQ(object->Header.AceType, ACCESS_ALLOWED_OBJECT_ACE_TYPE);
        EXPECT_EQ(object->Header.AceSize, row.size);
        EXPECT_EQ(object->Mask, 0x1u);
        EXPECT_EQ(object->Flags, row.flags);
        const BYTE* base = static_cast<const BYTE*>(ace);
        const BYTE* firstGuid = base + offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
        if (row.flags != 0) {
            EXPECT_EQ(std::memcmp(firstGuid, &user, sizeof(GUID)), 0);
        }
        if (row.flags == 3) {
            EXPECT_EQ(std::memcmp(firstGuid + sizeof(GUID), &user, sizeof(GUID)), 0);
        }
        EXPECT_EQ(sidString(const_cast<BYTE*>(base + row.sidOffset)), L"S-1-1-0");
        EXPECT_EQ(sddlOf(bytes.data(), DACL_SECURITY_INFORMATION), row.sddl);
    }
}

TEST(Sddl, CallbackAcesWithoutConditions) {
    Bytes bytes = descriptorBytes(L"D:(XA;;FA;;;WD)(ZA;;CC;;;WD)(XD;;FA;;;BU)");
    ASSERT_FALSE(bytes.empty());
    auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
    auto* acl = reinterpret_cast<PACL>(bytes.data() + header->Dacl);
    ASSERT_EQ(acl->AceCount, 3);
    EXPECT_EQ(acl->AclRevision, ACL_REVISION_DS);
    const std::pair<BYTE, WORD> expected[] = {
        {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 20},
        {ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 24},
        {ACCESS_DENIED_CALLBACK_ACE_TYPE, 24},
    };
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, expected[i].first);
        EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceSize, expected[i].second);
    }
}

TEST(Sddl, DescriptorsConvertBackToText) {
    struct Row {
        const wchar_t* input;
        const wchar_t* output;
    };
    const Row rows[] = {
        {programSddl, programSddl},
        {L"O:S-1-5-21-0-0-0-1000G:SYD:(A;;0x1200a9;;;BU)(D;OICIIO;FW;;;WD)",
         L"O:S-1-5-21-0-0-0-1000G:SYD:(A;;0x1200a9;;;BU)(D;OICIIO;FW;;;WD)"},
        {L"D:PAI(A;OICIID;0x1F01FF;;;AU)", L"D:PAI(A;OICIID;FA;;;AU)"},
        {L"D:NO_ACCESS_CONTROL", L"D:NO_ACCESS_CONTROL"},
        // Generic rights are written GX before GR, as Program Files carries
        // "(A;OICIIO;GXGR;;;BU)".
        {L"D:(A;;GRGX;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
         L"D:(A;;GXGR;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"},
        {L"D:(A;;GAGRGWGX;;;WD)", L"D:(A;;GAGXGWGR;;;WD)"},
        {L"D:(XA;;FA;;;WD)", L"D:(XA;;FA;;;WD)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        Bytes bytes = descriptorBytes(row.input);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(sddlOf(bytes.data(), ownerGroupDacl), row.output);
    }
    // Only the parts asked for are written.
    Bytes program = descriptorBytes(programSddl);
    EXPECT_EQ(sddlOf(program.data(), OWNER_SECURITY_INFORMATION), L"O:BA");
}

// A fault inside an ACE is ERROR_INVALID_ACL, as Windows answers since Vista
// for a bad type, right or SID; an unknown part is ERROR_INVALID_PARAMETER.
// (The "ROB", "GA " and "ERROR:" rows are ones Wine's conformance tests
// measure on Windows.) The stand-in says ERROR_INVALID_PARAMETER for every
// other fault, where Windows sometimes says ERROR_INVALID_SID.
TEST(Sddl, MalformedTextIsRefused) {
    struct Row {
        const wchar_t* text;
        DWORD error;
    };
    const Row rows[] = {
        {L"O:", ERROR_INVALID_PARAMETER},
        {L"O:XX", ERROR_INVALID_PARAMETER},
        {L"O:BAO:SY", ERROR_INVALID_PARAMETER},
        {L"X:BA", ERROR_INVALID_PARAMETER},
        {L"OBA", ERROR_INVALID_PARAMETER},
        {L"ERROR:(D;;GA;;;WD)", ERROR_INVALID_PARAMETER},
        {L"O:DA", ERROR_INVALID_PARAMETER},  // needs a domain
        {L"D:(A;;FA;;;SY", ERROR_INVALID_PARAMETER},
        {L"D:(Q;;FA;;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;ZZ;FA;;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;QQ;;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;ROB;;;WD)", ERROR_INVALID_ACL},
        {L"D:(A;;F;;;SY)", ERROR_INVALID_ACL},
        {L"D:(D;;GA ;;;WD)", ERROR_INVALID_ACL},
        {L"D:(A;;0x1FFFFFFFF;;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;FA;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;FA;;;)", ERROR_INVALID_ACL},
        {L"D:(A;;FA;;;SY;(x))", ERROR_INVALID_ACL},
        {L"D:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", ERROR_INVALID_ACL},
        {L"D:(OA;;CC;bf967aba-0de6-11d0-a285;;WD)", ERROR_INVALID_ACL},
        {L"D:(A;;FA;;;SY)junk", ERROR_INVALID_PARAMETER},
        {L"D:(A;;FA;;;SY)D:(A;;FA;;;BA)", ERROR_INVALID_PARAMETER},
        {L"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", ERROR_INVALID_PARAMETER},
        {L"D:(XA;;FA;;;WD;(@User.x == 1)", ERROR_INVALID_PARAMETER},
        {L"D:(XA;;FA;;;WD;Member_of {SID(BA)})", ERROR_INVALID_ACL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.text, SDDL_REVISION_1, &descriptor,
                                                                          nullptr));
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(descriptor, nullptr);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(programSddl, 2, &descriptor, nullptr));
    EXPECT_EQ(GetLastError(), 1305u);  // ERROR_UNKNOWN_REVISION
}

TEST(Sddl, ConditionsAreNotCompiled) {
    // Well formed or not, a condition is refused as not supported: the
    // program never writes one, and tests plant such ACEs as bytes.
    for (const wchar_t* row : {L"D:(XA;;FA;;;WD;(Member_of {SID(BA)}))", L"D:(XA;;FA;;;WD;(Member_of {SID(ZZ)}))",
                               L"D:(XA;;FA;;;WD;(@User.x ==))", L"D:(ZA;;CC;;;WD;(Exists @User.x))"}) {
        SCOPED_TRACE(row);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row, SDDL_REVISION_1, &descriptor, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        EXPECT_EQ(descriptor, nullptr);
    }
}

TEST(Sid, StringsAndAbbreviations) {
    struct Row {
        const wchar_t* input;
        const wchar_t* output;
        DWORD length;
    };
    const Row rows[] = {
        {L"BA", L"S-1-5-32-544", 16},
        {L"BU", L"S-1-5-32-545", 16},
        {L"SY", L"S-1-5-18", 12},
        {L"WD", L"S-1-1-0", 12},
        {L"CO", L"S-1-3-0", 12},
        {L"AU", L"S-1-5-11", 12},
        {trustedInstaller, trustedInstaller, 32},
        {L"S-1-5-21-0-0-0-4294967295", L"S-1-5-21-0-0-0-4294967295", 28},
        {L"S-1-0x123456789ABC-1", L"S-1-0x123456789ABC-1", 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        LocalMemory<PSID> sid;
        ASSERT_TRUE(ConvertStringSidToSidW(row.input, sid.put())) << GetLastError();
        EXPECT_TRUE(IsValidSid(sid.get()));
        EXPECT_EQ(GetLengthSid(sid.get()), row.length);
        EXPECT_EQ(sidString(sid.get()), row.output);
    }
    // "S-1-5" is a SID (WinNtAuthoritySid), but not as text: Windows wants a subauthority.
    const wchar_t* const malformed[] = {L"",          L"S-1",        L"S-2-5-18",  L"S-1-5-",        L"S-1--5",
                                        L"S-1-5-x",   L"S-1-5-+18",  L"S-1-5- 18", L"S-1-5-4294967296", L"XX",
                                        L"S-1-5",     L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"};
    for (const wchar_t* text : malformed) {
        SCOPED_TRACE(text);
        PSID sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    }
}

TEST(Sid, WellKnownSidsAndTheSizeRule) {
    struct Row {
        WELL_KNOWN_SID_TYPE type;
        const wchar_t* text;
    };
    const Row rows[] = {
        {WinWorldSid, L"S-1-1-0"},
        {WinCreatorOwnerSid, L"S-1-3-0"},
        {WinLocalSystemSid, L"S-1-5-18"},
        {WinBuiltinAdministratorsSid, L"S-1-5-32-544"},
        {WinBuiltinUsersSid, L"S-1-5-32-545"},
        {WinAuthenticatedUserSid, L"S-1-5-11"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        alignas(DWORD) BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
        DWORD size = sizeof(buffer);
        ASSERT_TRUE(CreateWellKnownSid(row.type, nullptr, buffer, &size));
        EXPECT_EQ(size, GetLengthSid(buffer));
        EXPECT_EQ(sidString(buffer), row.text);
        LocalMemory<PSID> parsed;
        ASSERT_TRUE(ConvertStringSidToSidW(row.text, parsed.put()));
        EXPECT_TRUE(EqualSid(buffer, parsed.get()));
    }

    alignas(DWORD) BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = 15;  // one short of S-1-5-32-544
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 16u);
    size = 0;
    EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 12u);

    alignas(DWORD) BYTE other[SECURITY_MAX_SID_SIZE] = {};
    size = sizeof(buffer);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    size = sizeof(other);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, other, &size));
    EXPECT_FALSE(EqualSid(buffer, other));
    other[0] = 2;  // revision 2 does not exist
    EXPECT_FALSE(IsValidSid(other));
    EXPECT_FALSE(EqualSid(buffer, other));
}

TEST(SecurityDescriptor, CorruptBytesAreInvalid) {
    struct Row {
        const char* label;
        size_t offset;
        BYTE value;
    };
    const Row rows[] = {
        {"descriptor revision", 0, 2},
        {"ACL revision", 20, 9},
        {"ACL size not a multiple of 4", 22, 0x33},
        {"ACE size beyond the ACL", 30, 0x40},
        {"SID revision inside an ACE", 36, 3},
        {"owner's subauthority count", 73, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Bytes bytes = descriptorBytes(programSddl);
        ASSERT_GT(bytes.size(), row.offset);
        bytes[row.offset] = row.value;
        EXPECT_FALSE(IsValidSecurityDescriptor(bytes.data()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
        LPWSTR text = nullptr;
        EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(bytes.data(), SDDL_REVISION_1,
                                                                          ownerGroupDacl, &text, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    }
}

// A descriptor as the program reads it, with the parts it asks for.
struct NamedSecurity {
    DWORD status = 0;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;

    NamedSecurity(const std::wstring& path, SECURITY_INFORMATION information) {
        status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, information, &owner, &group, &dacl, nullptr,
                                       descriptor.put());
    }
};

class StoredSecurity : public ::testing::Test {
protected:
    std::wstring makeDirectory(const wchar_t* name, mode_t mode = 0755) {
        const std::wstring path = machine_.scratch() + L"\\" + name;
        const std::string linux = TestMachine::linuxPath(path);
        EXPECT_EQ(mkdir(linux.c_str(), mode), 0);
        EXPECT_EQ(chmod(linux.c_str(), mode), 0);  // past the umask
        return path;
    }

    void store(const std::wstring& path, const wchar_t* sddl) {
        Bytes bytes = descriptorBytes(sddl);
        DWORD error = 0;
        ASSERT_TRUE(qm_platform::storeSecurityDescriptor(TestMachine::linuxPath(path), bytes.data(), error)) << error;
    }

    TestMachine machine_;
};

TEST_F(StoredSecurity, DescriptorRoundTripsThroughTheFileSystem) {
    const std::wstring path = makeDirectory(L"Secure");
    store(path, programSddl);

    // Looked up ignoring case, as NTFS does; only owner and DACL asked for.
    NamedSecurity security(L"C:\\SCRATCH\\secure", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sidString(security.owner), L"S-1-5-32-544");
    EXPECT_EQ(security.group, nullptr);
    expectAces(security.dacl, {{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 20,
                                FILE_ALL_ACCESS, L"S-1-5-18"},
                               {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 24,
                                FILE_ALL_ACCESS, L"S-1-5-32-544"}});
    EXPECT_TRUE(IsValidSecurityDescriptor(security.descriptor.get()));
    EXPECT_EQ(sddlOf(security.descriptor.get(), ownerGroupDacl), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

    NamedSecurity everything(path, ownerGroupDacl);
    ASSERT_EQ(everything.status, static_cast<DWORD>(ERROR_SUCCESS));
    const BYTE* bytes = static_cast<const BYTE*>(everything.descriptor.get());
    EXPECT_EQ(Bytes(bytes, bytes + GetSecurityDescriptorLength(everything.descriptor.get())),
              descriptorBytes(programSddl));

    // The directory creation path stores it too.
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                     descriptor.put(), nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const std::wstring created = machine_.scratch() + L"\\created";
    ASSERT_TRUE(CreateDirectoryW(created.c_str(), &attributes)) << GetLastError();
    NamedSecurity createdSecurity(created, ownerGroupDacl);
    ASSERT_EQ(createdSecurity.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sddlOf(createdSecurity.descriptor.get(), ownerGroupDacl), L"O:SYD:(A;;FA;;;SY)");
}

TEST_F(StoredSecurity, NullDaclComesBackAsNull) {
    const std::wstring path = makeDirectory(L"open");
    store(path, L"O:BAD:NO_ACCESS_CONTROL");
    NamedSecurity security(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(security.owner, nullptr);
    EXPECT_EQ(security.dacl, nullptr);
}

TEST_F(StoredSecurity, FailuresReturnWindowsCodes) {
    const std::wstring garbage = makeDirectory(L"garbage");
    const char junk[] = "not a descriptor";
    ASSERT_EQ(setxattr(TestMachine::linuxPath(garbage).c_str(), qm_platform::securityAttributeName, junk,
                       sizeof(junk), 0),
              0);
    struct Row {
        std::wstring path;
        DWORD status;
    };
    const Row rows[] = {
        {machine_.scratch() + L"\\missing", ERROR_FILE_NOT_FOUND},
        {machine_.scratch() + L"\\missing\\deeper", ERROR_PATH_NOT_FOUND},
        {garbage, ERROR_INVALID_SECURITY_DESCR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(TestMachine::linuxPath(row.path));
        NamedSecurity security(row.path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
        EXPECT_EQ(security.status, row.status);
        EXPECT_EQ(security.descriptor.get(), nullptr);
    }
    PSID owner = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(garbage.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Bytes bytes = descriptorBytes(programSddl);
    bytes[0] = 2;
    DWORD error = 0;
    EXPECT_FALSE(qm_platform::storeSecurityDescriptor(TestMachine::linuxPath(garbage), bytes.data(), error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST_F(StoredSecurity, QueryFollowsALinkAndStoringOnALinkFails) {
    const std::wstring target = makeDirectory(L"target");
    store(target, programSddl);
    const std::wstring link = machine_.scratch() + L"\\link";
    ASSERT_EQ(symlink(TestMachine::linuxPath(target).c_str(), TestMachine::linuxPath(link).c_str()), 0);

    NamedSecurity security(link, ownerGroupDacl);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sddlOf(security.descriptor.get(), ownerGroupDacl), programSddl);

    Bytes other = descriptorBytes(L"O:WDD:(A;;FA;;;WD)");
    DWORD error = 0;
    EXPECT_FALSE(qm_platform::storeSecurityDescriptor(TestMachine::linuxPath(link), other.data(), error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    NamedSecurity after(target, ownerGroupDacl);
    EXPECT_EQ(sddlOf(after.descriptor.get(), ownerGroupDacl), programSddl);
}

// Conditions are planted as bytes; they come back unchanged through
// GetNamedSecurityInfoW, which is all the program ever sees of them.
class PlantedCallbackAce : public ::testing::Test {
protected:
    // "artx", a composite holding one SID token (Administrators), Member_of,
    // padding to 4 bytes: "(Member_of {SID(BA)})" as Windows compiles it.
    const Bytes condition = {'a',  'r',  't',  'x',  0x50, 0x15, 0x00, 0x00, 0x00, 0x51, 0x10, 0x00, 0x00,
                             0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00,
                             0x20, 0x02, 0x00, 0x00, 0x89, 0x00};

    Bytes descriptor() const {
        const Bytes administrators = qm_platform::makeSid(5, {32, 544});
        qm_platform::AclBuilder acl;
        acl.add(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, qm_platform::makeSid(5, {18}));
        acl.add(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_ALL_ACCESS, administrators, nullptr, nullptr, condition);
        const Bytes dacl = acl.finish();
        qm_platform::SecurityParts parts;
        parts.control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
        parts.owner = administrators.data();
        parts.dacl = dacl.data();
        return qm_platform::selfRelativeDescriptor(parts);
    }

    void expectPlanted(const std::wstring& path) {
        NamedSecurity security(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
        ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(security.dacl, nullptr);
        ASSERT_EQ(security.dacl->AceCount, 2);
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(security.dacl, 1, &ace));
        const auto* callback = static_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(ace);
        EXPECT_EQ(callback->Header.AceType, ACCESS_ALLOWED_CALLBACK_ACE_TYPE);
        EXPECT_EQ(callback->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        const size_t dataOffset = offsetof(ACCESS_ALLOWED_CALLBACK_ACE, SidStart) + 16;
        ASSERT_EQ(callback->Header.AceSize, dataOffset + condition.size());
        const BYTE* data = static_cast<const BYTE*>(ace) + dataOffset;
        EXPECT_EQ(Bytes(data, data + condition.size()), condition);
        // SDDL cannot say it here: the stand-in compiles no conditions.
        LPWSTR text = nullptr;
        EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            security.descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }

    TestMachine machine_;
};

TEST_F(PlantedCallbackAce, ThroughTheStoredDescriptor) {
    const std::wstring path = machine_.scratch() + L"\\direct";
    makeTestDirectory(path);
    Bytes bytes = descriptor();
    DWORD error = 0;
    ASSERT_TRUE(qm_platform::storeSecurityDescriptor(TestMachine::linuxPath(path), bytes.data(), error)) << error;
    expectPlanted(path);
}

TEST_F(PlantedCallbackAce, ThroughThePlantingTool) {
    const std::wstring path = machine_.scratch() + L"\\tool";
    makeTestDirectory(path);
    std::string hex;
    for (BYTE byte : descriptor()) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    const std::string command = "QM_PLATFORM_DRIVE_C=\"$QM_PLATFORM_DRIVE_C\" " QM_PLATFORM_TOOL " sd set-hex '" +
                                qm_platform::toUtf8(path) + "' " + hex;
    ASSERT_EQ(std::system(command.c_str()), 0);
    expectPlanted(path);
    // Bytes that are no descriptor are refused and change nothing.
    ASSERT_NE(std::system((command.substr(0, command.size() - hex.size()) + "0102").c_str()), 0);
    ASSERT_NE(std::system((command.substr(0, command.size() - hex.size()) + "zz").c_str()), 0);
    expectPlanted(path);
}

constexpr ACCESS_MASK readRights = FILE_GENERIC_READ;
constexpr ACCESS_MASK writeRights = FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD;
constexpr ACCESS_MASK executeRights = FILE_GENERIC_EXECUTE;

TEST(DerivedSecurity, OwnerGroupAndEveryoneFromModeBits) {
    struct Row {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        const wchar_t* owner;
        const wchar_t* group;
        std::vector<ExpectedAce> aces;
    };
    const Row rows[] = {
        {0, 0, 0755, L"S-1-5-32-544", L"S-1-5-18",
         {{ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | writeRights | executeRights, L"S-1-5-32-544"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | executeRights, L"S-1-5-18"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | executeRights, L"S-1-1-0"}}},
        {1000, 1000, 0777, L"S-1-5-21-0-0-0-1000", L"S-1-5-21-0-0-0-1000",
         {{ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | writeRights | executeRights, L"S-1-5-21-0-0-0-1000"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | writeRights | executeRights, L"S-1-5-21-0-0-0-1000"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | writeRights | executeRights, L"S-1-1-0"}}},
        {0, 100, 040700, L"S-1-5-32-544", L"S-1-5-21-0-0-0-100",
         {{ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights | writeRights | executeRights, L"S-1-5-32-544"}}},
        {42, 0, 0421, L"S-1-5-21-0-0-0-42", L"S-1-5-18",
         {{ACCESS_ALLOWED_ACE_TYPE, 0, 0, readRights, L"S-1-5-21-0-0-0-42"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, 0, writeRights, L"S-1-5-18"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, 0, executeRights, L"S-1-1-0"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.uid << ":" << row.gid << " " << std::oct << row.mode);
        Bytes bytes = qm_platform::derivedSecurityDescriptor(row.uid, row.gid, row.mode);
        ASSERT_TRUE(IsValidSecurityDescriptor(bytes.data()));
        auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        EXPECT_EQ(header->Control, SE_SELF_RELATIVE | SE_DACL_PRESENT);
        EXPECT_EQ(sidString(bytes.data() + header->Owner), row.owner);
        EXPECT_EQ(sidString(bytes.data() + header->Group), row.group);
        expectAces(reinterpret_cast<PACL>(bytes.data() + header->Dacl), row.aces);
    }
}

class DerivedOnDisk : public StoredSecurity {};

TEST_F(DerivedOnDisk, WorldWritableDirectoryGivesEveryoneWrite) {
    struct Row {
        mode_t mode;
        bool everyoneWrites;
    };
    const Row rows[] = {{0755, false}, {0777, true}, {0750, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::oct << row.mode);
        const std::wstring path = makeDirectory(std::to_wstring(row.mode).c_str(), row.mode);
        NamedSecurity security(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
        ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
        if (geteuid() == 0) {
            EXPECT_EQ(sidString(security.owner), L"S-1-5-32-544");
        }
        ASSERT_NE(security.dacl, nullptr);
        ACCESS_MASK everyone = 0;
        for (DWORD i = 0; i < security.dacl->AceCount; ++i) {
            LPVOID ace = nullptr;
            ASSERT_TRUE(GetAce(security.dacl, i, &ace));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            if (sidString(&allowed->SidStart) == L"S-1-1-0") everyone |= allowed->Mask;
        }
        EXPECT_EQ((everyone & writeLikeRights) != 0, row.everyoneWrites);
    }
}

TEST_F(DerivedOnDisk, OrdinaryOwnerIsADomainStyleSid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const std::wstring path = makeDirectory(L"users");
    ASSERT_EQ(chown(TestMachine::linuxPath(path).c_str(), 1000, 1000), 0);
    NamedSecurity security(path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sidString(security.owner), L"S-1-5-21-0-0-0-1000");
    EXPECT_EQ(sidString(security.group), L"S-1-5-21-0-0-0-1000");
    EXPECT_EQ(security.dacl, nullptr);  // not asked for
}

}  // namespace
