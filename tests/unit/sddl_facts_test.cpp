// What the SDDL and SID calls of advapi32 build: descriptor bytes, ACE types,
// flags, masks and sizes, text round trips, SID strings and well-known SIDs,
// and what they refuse. The rows run on the Linux stand-in and, in the
// Windows build, against Wine's advapi32; where Wine 8.0 parts from Windows,
// the row runs on the stand-in only and says what Wine does.
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/owner.h"
#include "core/win32.h"
#include "security_bytes.h"
#include "test_machine.h"

namespace {

constexpr const wchar_t* trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(Sddl, ProgramDescriptorHasWindowsBytes) {
    const std::vector<BYTE> header = {0x01, 0x00, 0x04, 0x90, 0x48, 0x00, 0x00, 0x00, 0x58, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00};
    const std::vector<BYTE> dacl = {
        0x02, 0x00, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00,                                                  // ACL
        0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00,                                                  // SY
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,                          //
        0x00, 0x03, 0x18, 0x00, 0xFF, 0x01, 0x1F, 0x00,                                                  // BA
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,  //
    };
    const std::vector<BYTE> administrators = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                              0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
    std::vector<BYTE> bytes = descriptorBytes(programSddl);
    // The total is the 20-byte header, a 52-byte DACL and two 16-byte SIDs for owner and group: 20
    // + 52 + 16 + 16 = 104.
    ASSERT_EQ(bytes.size(), 104u);
    // This pointer looks into the vector's own storage, so bytes must not be resized or reassigned
    // while relative or anything reached through it is in use.
    auto* relative = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
    EXPECT_EQ(relative->Revision, SECURITY_DESCRIPTOR_REVISION);
    EXPECT_EQ(relative->Control, SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);
    EXPECT_EQ(relative->Sacl, 0u);
    // These three bounds are ASSERTs because slice below does no checking of its own; a wrong
    // offset would send its iterators past the end of the vector.
    ASSERT_LE(relative->Dacl + dacl.size(), bytes.size());
    ASSERT_LE(relative->Owner + administrators.size(), bytes.size());
    ASSERT_LE(relative->Group + administrators.size(), bytes.size());
    const auto slice = [&](DWORD offset, size_t size) {
        return std::vector<BYTE>(bytes.begin() + offset, bytes.begin() + offset + static_cast<ptrdiff_t>(size));
    };
    // Each part is found through its header offset, so these three checks hold whatever order the
    // parts are stored in. Only the whole-buffer comparison further down depends on the order.
    EXPECT_EQ(slice(relative->Dacl, dacl.size()), dacl);
    EXPECT_EQ(slice(relative->Owner, administrators.size()), administrators);
    EXPECT_EQ(slice(relative->Group, administrators.size()), administrators);
    // Windows lays the parts out as header, DACL, owner, group. Wine 8.0
    // puts owner and group first (owner at 20, group at 36, DACL at 52).
    if (TestMachine::standIn()) {
        // With the parts in this order the DACL starts at 20, the owner at 20 + 52 = 72 and the
        // group at 72 + 16 = 88.
        std::vector<BYTE> expected = header;
        expected.insert(expected.end(), dacl.begin(), dacl.end());
        expected.insert(expected.end(), administrators.begin(), administrators.end());
        expected.insert(expected.end(), administrators.begin(), administrators.end());
        EXPECT_EQ(bytes, expected);
    }

    auto* acl = reinterpret_cast<PACL>(bytes.data() + relative->Dacl);
    EXPECT_EQ(acl->AclRevision, ACL_REVISION);
    // An ACL header takes 8 bytes and the two ACEs take 20 and 24, which gives 52.
    EXPECT_EQ(acl->AclSize, 52);
    // An allow ACE is 8 bytes of header and mask followed by its SID. S-1-5-18 has one
    // subauthority and takes 12 bytes, so 20 in all; S-1-5-32-544 has two and takes 16, so 24.
    expectAces(acl, {{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 20, FILE_ALL_ACCESS,
                      L"S-1-5-18"},
                     {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 24, FILE_ALL_ACCESS,
                      L"S-1-5-32-544"}});
    EXPECT_EQ(sidString(bytes.data() + relative->Owner), L"S-1-5-32-544");
    EXPECT_EQ(sidString(bytes.data() + relative->Group), L"S-1-5-32-544");

    EXPECT_TRUE(IsValidSecurityDescriptor(bytes.data()));
    EXPECT_EQ(GetSecurityDescriptorLength(bytes.data()), 104u);
    LPVOID ace = nullptr;
    // ACE indexes start at 0, so with two ACEs index 2 is the first one out of range.
    EXPECT_FALSE(GetAce(acl, 2, &ace));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Sddl, AceFieldsBecomeTypesFlagsAndMasks) {
    struct Row {
        const wchar_t* sddl;
        ExpectedAce ace;
    };
    // The expected sizes follow from the SID: 8 bytes before it, then 8 + 4 per subauthority.
    // S-1-5-21-1-2-3-1001 has five subauthorities, so 8 + 28 = 36. The same letters can mean
    // different things by field: in "(AU;SAFA;FA;;;WD)" the first FA is the failed-access flag and
    // the second is the file right. An audit ACE is also accepted in a DACL, as the "D:(AU" row
    // shows.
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
        // Each row has exactly one ACL, so the first letter of its text tells whether to look for
        // a SACL or a DACL.
        const bool sacl = row.sddl[0] == L'S';
        // The comparison is for equality, not for a set bit, so a stray control flag such as a
        // protected or auto-inherited one fails the row too.
        EXPECT_EQ(header->Control, SE_SELF_RELATIVE | (sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT));
        // The descriptor is self-relative: Sacl and Dacl are byte offsets from its start, not
        // pointers, and have to be added to the base address.
        expectAces(reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor.get()) + (sacl ? header->Sacl : header->Dacl)),
                   {row.ace});
    }
}

TEST(Sddl, DescriptorWithoutAclsOrWithNullDacl) {
    struct Row {
        const wchar_t* sddl;
        SECURITY_DESCRIPTOR_CONTROL control;
        // True when the header must hold a nonzero DACL offset. Together with the control bits it
        // separates three cases: no DACL (bit clear, offset 0), a null DACL (bit set, offset 0)
        // and an empty DACL (bit set, offset nonzero, no ACEs). Windows grants everyone full
        // access under a null DACL and grants nobody access through an empty one, so they must not
        // be confused.
        bool daclOffset;
        bool standInOnly = false;
    };
    const Row rows[] = {
        {L"", SE_SELF_RELATIVE, false},
        {L"O:SY", SE_SELF_RELATIVE, false},
        // Wine 8.0 builds an empty DACL for a null one.
        {L"D:NO_ACCESS_CONTROL", SE_SELF_RELATIVE | SE_DACL_PRESENT, false, true},
        {L"D:", SE_SELF_RELATIVE | SE_DACL_PRESENT, true},
        {L"D:PAI", SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sddl);
        if (row.standInOnly && !TestMachine::standIn()) continue;
        std::vector<BYTE> bytes = descriptorBytes(row.sddl);
        // The header has to fit before the cast below reads it; the smallest rows, such as the
        // empty text, may hold little more than that.
        ASSERT_GE(bytes.size(), sizeof(SECURITY_DESCRIPTOR_RELATIVE));
        auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        EXPECT_EQ(header->Control, row.control);
        EXPECT_EQ(header->Dacl != 0, row.daclOffset);
        if (row.daclOffset) {
            // Read only when an offset is expected, since with offset 0 this address would be the
            // descriptor header and not an ACL.
            EXPECT_EQ(reinterpret_cast<PACL>(bytes.data() + header->Dacl)->AceCount, 0);
        }
    }
}

TEST(Sddl, ObjectAceLayoutFollowsPresentGuids) {
    QM_REQUIRE_STAND_IN("object ACEs, which Wine 8.0's SDDL parser refuses (error 1705)");
    // bf967aba-0de6-11d0-a285-00aa003049e2 is the user object class.
    const GUID user = {0xBF967ABA, 0x0DE6, 0x11D0, {0xA2, 0x85, 0x00, 0xAA, 0x00, 0x30, 0x49, 0xE2}};
    struct Row {
        const wchar_t* sddl;
        DWORD flags;
        WORD size;
        size_t sidOffset;
    };
    // An object ACE has 12 bytes of header, mask and flags, then 16 for each GUID that is present,
    // then the SID. With the 12-byte S-1-1-0 that makes 24, 40 or 56 bytes, and the SID starts at
    // 12, 28 or 44. An absent GUID takes no space, so with a single GUID the SID sits where the
    // struct declares InheritedObjectType, whichever of the two GUIDs it is.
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
        std::vector<BYTE> bytes = descriptorBytes(row.sddl);
        ASSERT_FALSE(bytes.empty());
        auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        auto* acl = reinterpret_cast<PACL>(bytes.data() + header->Dacl);
        EXPECT_EQ(acl->AclRevision, ACL_REVISION_DS);
        // The ACL holds just this one ACE, so its size is the ACL header plus the row's ACE size.
        EXPECT_EQ(acl->AclSize, sizeof(ACL) + row.size);
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(acl, 0, &ace));
        const auto* object = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace);
        EXPECT_EQ(object->Header.AceType, ACCESS_ALLOWED_OBJECT_ACE_TYPE);
        EXPECT_EQ(object->Header.AceSize, row.size);
        // The right CC in the text is the lowest bit of the mask.
        EXPECT_EQ(object->Mask, 0x1u);
        EXPECT_EQ(object->Flags, row.flags);
        const BYTE* base = static_cast<const BYTE*>(ace);
        // The struct's ObjectType and InheritedObjectType members can't be trusted to match their
        // names when only one GUID is stored, so the GUIDs are compared at raw offsets: the first
        // one present is at this address in each case.
        const BYTE* firstGuid = base + offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
        if (row.flags != 0) {
            EXPECT_EQ(std::memcmp(firstGuid, &user, sizeof(GUID)), 0);
        }
        // 3 is both presence flags together (1 | 2); only then does a second GUID follow the first
        // directly.
        if (row.flags == 3) {
            EXPECT_EQ(std::memcmp(firstGuid + sizeof(GUID), &user, sizeof(GUID)), 0);
        }
        EXPECT_EQ(sidString(const_cast<BYTE*>(base + row.sidOffset)), L"S-1-1-0");
        // Converting back must return the row's own text, which also shows that a lone GUID
        // returns to the field it came from and not to the other one.
        EXPECT_EQ(sddlOf(bytes.data(), DACL_SECURITY_INFORMATION), row.sddl);
    }
}

TEST(Sddl, CallbackAcesWithoutConditions) {
    QM_REQUIRE_STAND_IN("callback ACE types, which Wine 8.0's SDDL parser does not know (error 1705)");
    std::vector<BYTE> bytes = descriptorBytes(L"D:(XA;;FA;;;WD)(ZA;;CC;;;WD)(XD;;FA;;;BU)");
    ASSERT_FALSE(bytes.empty());
    auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
    auto* acl = reinterpret_cast<PACL>(bytes.data() + header->Dacl);
    // The count must be right before the loop, which fetches ACEs 0 to 2 and indexes expected with
    // the same number.
    ASSERT_EQ(acl->AceCount, 3);
    EXPECT_EQ(acl->AclRevision, ACL_REVISION_DS);
    // The two sizes of 24 arise differently. The object ACE has 4 extra bytes for its flags and no
    // GUIDs, so 12 + 12; the deny ACE has the plain 8 bytes before the longer SID of BU, so 8 +
    // 16. No bytes are added for the missing conditions.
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

// What GetSecurityDescriptorOwner and GetSecurityDescriptorDacl hand back
// for descriptors the SDDL calls built: pointers into the descriptor, a null
// owner where there is none, and the DACL's outputs left alone without one.
TEST(Sddl, OwnerAndDaclAreLocatedInTheDescriptor) {
    struct Row {
        const wchar_t* sddl;
        const wchar_t* owner;  // null: no owner
        bool daclPresent;
        bool nullDacl;
        WORD aceCount;
    };
    // SDDL parts follow each other without a separator: "O:BAD:" is owner BA and then an empty
    // DACL, and "G:SYD:(A;;FA;;;WD)" is group SY and then a DACL with one ACE.
    const Row rows[] = {
        {.sddl = programSddl, .owner = L"S-1-5-32-544", .daclPresent = true, .nullDacl = false, .aceCount = 2},
        {.sddl = L"O:SY", .owner = L"S-1-5-18", .daclPresent = false, .nullDacl = false, .aceCount = 0},
        {.sddl = L"G:SYD:(A;;FA;;;WD)", .owner = nullptr, .daclPresent = true, .nullDacl = false, .aceCount = 1},
        {.sddl = L"O:BAD:", .owner = L"S-1-5-32-544", .daclPresent = true, .nullDacl = false, .aceCount = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sddl);
        std::vector<BYTE> bytes = descriptorBytes(row.sddl);
        ASSERT_FALSE(bytes.empty());
        // One past the last byte; with bytes.data() it bounds the range in which the returned
        // owner and DACL pointers must lie.
        const BYTE* end = bytes.data() + bytes.size();
        PSID owner = nullptr;
        // Starts as TRUE so that the check below passes only if the call really writes FALSE.
        BOOL defaulted = TRUE;
        ASSERT_TRUE(GetSecurityDescriptorOwner(bytes.data(), &owner, &defaulted)) << GetLastError();
        EXPECT_FALSE(defaulted);
        if (row.owner == nullptr) {
            EXPECT_EQ(owner, nullptr);
        } else {
            ASSERT_NE(owner, nullptr);
            // Strictly greater than the start, because the descriptor's header is there and no SID
            // can be.
            EXPECT_TRUE(owner > bytes.data() && owner < end);
            EXPECT_EQ(sidString(owner), row.owner);
        }
        BOOL present = FALSE;
        // A recognisable non-null marker: if dacl still equals it after the call, the output was
        // not written. It could not be mistaken for a real result, since a DACL never starts at
        // the descriptor's first byte.
        PACL untouched = reinterpret_cast<PACL>(bytes.data());
        PACL dacl = untouched;
        // Set again because the owner call above has already changed it to FALSE, which would hide
        // a DACL call that writes nothing.
        defaulted = TRUE;
        ASSERT_TRUE(GetSecurityDescriptorDacl(bytes.data(), &present, &dacl, &defaulted)) << GetLastError();
        EXPECT_EQ(present, row.daclPresent ? TRUE : FALSE);
        if (!row.daclPresent) {
            // Windows stores no DACL pointer then, as documented; Wine 8.0 stores null.
            if (TestMachine::standIn()) {
                EXPECT_EQ(dacl, untouched);
            }
            // The checks below read through dacl, which points to no ACL when the descriptor has
            // none.
            continue;
        }
        EXPECT_FALSE(defaulted);
        ASSERT_NE(dacl, nullptr);
        EXPECT_TRUE(reinterpret_cast<BYTE*>(dacl) > bytes.data() && reinterpret_cast<BYTE*>(dacl) < end);
        EXPECT_EQ(dacl->AceCount, row.aceCount);
    }
    // The stand-in keeps a null DACL (Wine 8.0 builds an empty one for it).
    if (TestMachine::standIn()) {
        std::vector<BYTE> bytes = descriptorBytes(L"D:NO_ACCESS_CONTROL");
        // The starting values are the opposite of what is expected: present must become TRUE and
        // the non-null dacl must become null, so a call that writes nothing fails here.
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = reinterpret_cast<PACL>(bytes.data());
        ASSERT_TRUE(GetSecurityDescriptorDacl(bytes.data(), &present, &dacl, &defaulted));
        EXPECT_TRUE(present);
        EXPECT_EQ(dacl, nullptr);
    }
}

TEST(Sddl, DescriptorsConvertBackToText) {
    struct Row {
        const wchar_t* input;
        const wchar_t* output;
        bool standInOnly = false;
    };
    // Output is normalised, not copied. The mask 0x1F01FF equals FILE_ALL_ACCESS and comes back as
    // FA, while 0x1200a9 stays in hex, and generic rights take a fixed order, so GAGRGWGX becomes
    // GAGXGWGR. Rows without an owner or group give text without O: or G:, even though both are
    // asked for.
    const Row rows[] = {
        {programSddl, programSddl},
        {L"O:S-1-5-21-0-0-0-1000G:SYD:(A;;0x1200a9;;;BU)(D;OICIIO;FW;;;WD)",
         L"O:S-1-5-21-0-0-0-1000G:SYD:(A;;0x1200a9;;;BU)(D;OICIIO;FW;;;WD)"},
        {L"D:PAI(A;OICIID;0x1F01FF;;;AU)", L"D:PAI(A;OICIID;FA;;;AU)"},
        // Wine 8.0 builds an empty DACL for a null one, and writes "D:".
        {L"D:NO_ACCESS_CONTROL", L"D:NO_ACCESS_CONTROL", true},
        // Generic rights are written GX before GR, as Program Files carries
        // "(A;OICIIO;GXGR;;;BU)".
        {L"D:(A;;GRGX;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
         L"D:(A;;GXGR;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"},
        {L"D:(A;;GAGRGWGX;;;WD)", L"D:(A;;GAGXGWGR;;;WD)"},
        // Wine 8.0 does not know the callback ACE types (error 1705).
        {L"D:(XA;;FA;;;WD)", L"D:(XA;;FA;;;WD)", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        if (row.standInOnly && !TestMachine::standIn()) continue;
        std::vector<BYTE> bytes = descriptorBytes(row.input);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(sddlOf(bytes.data(), ownerGroupDacl), row.output);
    }
    // Only the parts asked for are written.
    std::vector<BYTE> program = descriptorBytes(programSddl);
    EXPECT_EQ(sddlOf(program.data(), OWNER_SECURITY_INFORMATION), L"O:BA");
}

// A fault inside an ACE is ERROR_INVALID_ACL, as Windows answers since Vista
// for a bad type, right or SID; an unknown part is ERROR_INVALID_PARAMETER.
// (The "ROB", "GA " and "ERROR:" rows are ones Wine's conformance tests
// measure on Windows.) The stand-in says ERROR_INVALID_PARAMETER for every
// other fault, where Windows sometimes says ERROR_INVALID_SID.
TEST(Sddl, MalformedTextIsRefused) {
    // Wine 8.0 answers ACE types it does not take (unknown, object and
    // callback ones) with RPC_S_INVALID_STRING_UUID, as Windows XP did for
    // unknown ones; Vista and later say ERROR_INVALID_ACL.
    constexpr DWORD wineUnknownType = 1705;
    // A marker, not an error code: with all bits set it can't match any error listed in the table.
    // It means that Wine converts the text successfully, so there is no refusal to check.
    constexpr DWORD wineAccepts = ~DWORD{0};
    struct Row {
        const wchar_t* text;
        DWORD error;
        // 0 can stand for "same as error" because a row whose conversion fails never expects error
        // 0.
        DWORD wineError = 0;  // when not the same as `error`
        bool wineLeavesPointer = false;
    };
    // Where the fault lies decides the error. A missing closing parenthesis leaves the ACE itself
    // unfinished and gives ERROR_INVALID_PARAMETER, as in "D:(A;;FA;;;SY" and in the "@User.x"
    // row, where the only closing one belongs to the condition. A closed ACE with bad contents
    // gives ERROR_INVALID_ACL: "D:(A;;FA;;SY)" is one field short, 0x1FFFFFFFF needs 33 bits, and
    // the Member_of condition lacks its own parentheses.
    const Row rows[] = {
        {L"O:", ERROR_INVALID_PARAMETER, wineAccepts},  // Wine: owner S-1-0-0
        // Wine also leaves the freed descriptor's address in the out parameter.
        {L"O:XX", ERROR_INVALID_PARAMETER, ERROR_INVALID_SID, true},
        {L"O:BAO:SY", ERROR_INVALID_PARAMETER, wineAccepts},  // Wine: the last owner wins
        {L"X:BA", ERROR_INVALID_PARAMETER},
        {L"OBA", ERROR_INVALID_PARAMETER},
        {L"ERROR:(D;;GA;;;WD)", ERROR_INVALID_PARAMETER},
        {L"O:DA", ERROR_INVALID_PARAMETER, wineAccepts},  // needs a domain; Wine's machine has one
        {L"D:(A;;FA;;;SY", ERROR_INVALID_PARAMETER, ERROR_INVALID_ACL},
        {L"D:(Q;;FA;;;SY)", ERROR_INVALID_ACL, wineUnknownType},
        {L"D:(A;ZZ;FA;;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;QQ;;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;ROB;;;WD)", ERROR_INVALID_ACL},
        {L"D:(A;;F;;;SY)", ERROR_INVALID_ACL},
        {L"D:(D;;GA ;;;WD)", ERROR_INVALID_ACL},
        {L"D:(A;;0x1FFFFFFFF;;;SY)", ERROR_INVALID_ACL, wineAccepts},  // Wine: mask 0xffffffff
        {L"D:(A;;FA;;SY)", ERROR_INVALID_ACL},
        {L"D:(A;;FA;;;)", ERROR_INVALID_ACL},
        {L"D:(A;;FA;;;SY;(x))", ERROR_INVALID_ACL},
        {L"D:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", ERROR_INVALID_ACL},
        {L"D:(OA;;CC;bf967aba-0de6-11d0-a285;;WD)", ERROR_INVALID_ACL, wineUnknownType},
        {L"D:(A;;FA;;;SY)junk", ERROR_INVALID_PARAMETER, wineAccepts},                // Wine: junk ignored
        {L"D:(A;;FA;;;SY)D:(A;;FA;;;BA)", ERROR_INVALID_PARAMETER, wineAccepts},      // Wine: the last DACL wins
        {L"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", ERROR_INVALID_PARAMETER, wineAccepts},  // Wine takes it
        {L"D:(XA;;FA;;;WD;(@User.x == 1)", ERROR_INVALID_PARAMETER, wineUnknownType},
        {L"D:(XA;;FA;;;WD;Member_of {SID(BA)})", ERROR_INVALID_ACL, wineUnknownType},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const DWORD expected = !TestMachine::standIn() && row.wineError != 0 ? row.wineError : row.error;
        // This can skip rows only on Wine, since the marker appears in the wineError column and
        // not in the error column.
        if (expected == wineAccepts) continue;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Clears the error left by the previous row; many neighbouring rows expect the same code,
        // so a call that failed without setting one would otherwise pass.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.text, SDDL_REVISION_1, &descriptor,
                                                                          nullptr));
        EXPECT_EQ(GetLastError(), expected);
        if (TestMachine::standIn() || !row.wineLeavesPointer) {
            EXPECT_EQ(descriptor, nullptr);
        }
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The text is one that converts well elsewhere in these tests, so the refusal here can come
    // only from the revision, 2 instead of SDDL_REVISION_1.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(programSddl, 2, &descriptor, nullptr));
    EXPECT_EQ(GetLastError(), 1305u);  // ERROR_UNKNOWN_REVISION
}

TEST(Sid, StringsAndAbbreviations) {
    struct Row {
        const wchar_t* input;
        const wchar_t* output;
        DWORD length;
        bool standInOnly = false;
    };
    // A SID takes 8 bytes plus 4 per subauthority: 12 for S-1-5-18, 16 for S-1-5-32-544, 28 with
    // five and 32 for trustedInstaller with six. Abbreviations are accepted as input, but the
    // output is always the numeric form. 4294967295 is the largest value a 32-bit subauthority can
    // hold.
    const Row rows[] = {
        {L"BA", L"S-1-5-32-544", 16},
        {L"BU", L"S-1-5-32-545", 16},
        {L"SY", L"S-1-5-18", 12},
        {L"WD", L"S-1-1-0", 12},
        {L"CO", L"S-1-3-0", 12},
        {L"AU", L"S-1-5-11", 12},
        {trustedInstaller, trustedInstaller, 32},
        {L"S-1-5-21-0-0-0-4294967295", L"S-1-5-21-0-0-0-4294967295", 28},
        // An authority beyond 32 bits is written in hex. Wine 8.0 reads it
        // as 0xFFFFFFFF and writes no text for the SID.
        {L"S-1-0x123456789ABC-1", L"S-1-0x123456789ABC-1", 12, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        if (row.standInOnly && !TestMachine::standIn()) continue;
        LocalMemory<PSID> sid;
        ASSERT_TRUE(ConvertStringSidToSidW(row.input, sid.put())) << GetLastError();
        EXPECT_TRUE(IsValidSid(sid.get()));
        EXPECT_EQ(GetLengthSid(sid.get()), row.length);
        EXPECT_EQ(sidString(sid.get()), row.output);
    }
    struct Malformed {
        const wchar_t* text;
        bool standInOnly = false;
    };
    // These sit close to valid text: a missing or empty subauthority, a revision other than 1, a
    // sign or a space before the digits. 4294967296 is one more than 32 bits can hold, and 16
    // subauthorities is one more than the limit of 15.
    const Malformed malformed[] = {
        {L""},
        {L"S-1"},
        {L"S-2-5-18"},
        {L"S-1-5-"},
        {L"S-1--5"},
        {L"S-1-5-x"},
        {L"S-1-5-+18"},
        {L"S-1-5- 18"},
        {L"XX"},
        // A SID (WinNtAuthoritySid), but not as text: Windows wants a subauthority.
        {L"S-1-5"},
        {L"S-1-5-4294967296", true},                               // Wine 8.0 takes it
        {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", true},  // 16 subauthorities; Wine 8.0 takes it
    };
    for (const Malformed& row : malformed) {
        SCOPED_TRACE(row.text);
        if (row.standInOnly && !TestMachine::standIn()) continue;
        PSID sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidW(row.text, &sid));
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
        // A SID contains DWORD subauthorities, so a plain byte buffer has to be aligned for them.
        // SECURITY_MAX_SID_SIZE leaves room for the longest SID.
        alignas(DWORD) BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
        DWORD size = sizeof(buffer);
        ASSERT_TRUE(CreateWellKnownSid(row.type, nullptr, buffer, &size));
        // size works both ways: it carries the buffer's capacity into the call and the SID's real
        // length out of it.
        EXPECT_EQ(size, GetLengthSid(buffer));
        EXPECT_EQ(sidString(buffer), row.text);
        // Parsing the same text gives a second SID built by another call; EqualSid then shows that
        // both routes produce the same one.
        LocalMemory<PSID> parsed;
        ASSERT_TRUE(ConvertStringSidToSidW(row.text, parsed.put()));
        EXPECT_TRUE(EqualSid(buffer, parsed.get()));
    }

    alignas(DWORD) BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = 15;  // one short of S-1-5-32-544
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // On failure size receives the length needed, so a caller can allocate that much and call
    // again.
    EXPECT_EQ(size, 16u);
    // The usual way to ask for the length: no buffer and a size of 0. The SID of WinLocalSystemSid
    // has one subauthority and so needs 12 bytes.
    size = 0;
    EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 12u);

    alignas(DWORD) BYTE other[SECURITY_MAX_SID_SIZE] = {};
    // The query above left 12 in size, too little for the 16-byte SID created next, so the
    // capacity has to be restored first.
    size = sizeof(buffer);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    size = sizeof(other);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, other, &size));
    // The two SIDs have equal length and differ only in the last subauthority, 544 against 545, so
    // the comparison has to reach the end.
    EXPECT_FALSE(EqualSid(buffer, other));
    other[0] = 2;  // revision 2 does not exist
    EXPECT_FALSE(IsValidSid(other));
    EXPECT_FALSE(EqualSid(buffer, other));
}

TEST(SecurityDescriptor, CorruptBytesAreInvalid) {
    // Windows checks every part that is present. Wine 8.0 checks only the
    // descriptor's revision, and answers ERROR_UNKNOWN_REVISION for it.
    enum class Part { header, dacl, owner };
    struct Row {
        const char* label;
        Part part;
        size_t offset;  // from the start of the part
        BYTE value;
        bool wineRefuses = false;
    };
    // Offsets count from the start of the part. In the DACL, 2 is the low byte of AclSize, where
    // 0x33 turns 52 into 51. The first ACE starts after the 8-byte ACL header, so 10 is its size
    // (0x40 is 64, more than the whole ACL) and 16 is the first byte of its SID. For the owner, 1
    // is the subauthority count, and 16 exceeds the limit of 15.
    const Row rows[] = {
        {"descriptor revision", Part::header, 0, 2, true},
        {"ACL revision", Part::dacl, 0, 9},
        {"ACL size not a multiple of 4", Part::dacl, 2, 0x33},
        {"ACE size beyond the ACL", Part::dacl, 10, 0x40},
        {"SID revision inside an ACE", Part::dacl, 16, 3},
        {"owner's subauthority count", Part::owner, 1, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (!TestMachine::standIn() && !row.wineRefuses) continue;
        // Built anew for each row, so that exactly one byte is wrong and the refusal can be put
        // down to it.
        std::vector<BYTE> bytes = descriptorBytes(programSddl);
        ASSERT_EQ(bytes.size(), 104u);
        const auto* relative = reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        // The offset is taken from the header before any byte is changed. For the header part the
        // start is 0, the beginning of the descriptor.
        const size_t start = row.part == Part::dacl ? relative->Dacl : row.part == Part::owner ? relative->Owner : 0;
        ASSERT_LT(start + row.offset, bytes.size());
        bytes[start + row.offset] = row.value;
        EXPECT_FALSE(IsValidSecurityDescriptor(bytes.data()));
        if (TestMachine::standIn()) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
        }
        LPWSTR text = nullptr;
        // The conversion to text must refuse the same bytes as the validity check, and must leave
        // the output pointer null.
        EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorW(bytes.data(), SDDL_REVISION_1,
                                                                          ownerGroupDacl, &text, nullptr));
        if (TestMachine::standIn()) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
        }
        EXPECT_EQ(text, nullptr);
        // Does nothing when text is null, as expected; it frees the string if the conversion
        // succeeded after all, because EXPECT lets the test run on.
        LocalFree(text);
    }
}

}  // namespace
