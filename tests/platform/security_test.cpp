// The stand-in's own security model: descriptors live with files (stored in
// an extended attribute, or derived from POSIX owner and mode bits), and its
// SDDL parser compiles no conditions. What the SDDL and SID calls build, as
// Windows builds it, is in tests/unit/sddl_facts_test.cpp, run on both builds.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/owner.h"
#include "security.h"
#include "security_bytes.h"
#include "storage/directory_security.h"
#include "test_machine.h"

namespace {

using qm_platform::Bytes;

// The second and third rows are malformed: ZZ is no SID alias, and == lacks its right operand.
// They must give the same error as the well-formed ones, so the refusal may not depend on the
// condition's syntax.
TEST(Sddl, ConditionsAreNotCompiled) {
    // Well formed or not, a condition is refused as not supported: the
    // program never writes one, and tests plant such ACEs as bytes. (Windows
    // compiles the well-formed ones, so this row is the stand-in's alone.)
    for (const wchar_t* row : {L"D:(XA;;FA;;;WD;(Member_of {SID(BA)}))", L"D:(XA;;FA;;;WD;(Member_of {SID(ZZ)}))",
                               L"D:(XA;;FA;;;WD;(@User.x ==))", L"D:(ZA;;CC;;;WD;(Exists @User.x))"}) {
        SCOPED_TRACE(row);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row, SDDL_REVISION_1, &descriptor, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        EXPECT_EQ(descriptor, nullptr);
    }
}

// A descriptor as the program reads it, with the parts it asks for.
struct NamedSecurity {
    // GetNamedSecurityInfoW returns its error code directly, so there is no GetLastError to ask
    // afterwards.
    DWORD status = 0;
    // This pointer, group and dacl point into the buffer held by descriptor, so they must not be
    // used once this object is gone. A part that was not asked for stays null.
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
        // With a umask of 022, for instance, mkdir turns 0777 into 0755, and the tests that derive
        // rights from the mode would see the wrong bits.
        EXPECT_EQ(chmod(linux.c_str(), mode), 0);  // past the umask
        return path;
    }

    // Returns void because ASSERT_TRUE needs that; makeDirectory returns a path and so has to make
    // do with EXPECT_EQ.
    void store(const std::wstring& path, const wchar_t* sddl) {
        Bytes bytes = descriptorBytes(sddl);
        DWORD error = 0;
        ASSERT_TRUE(qm_platform::storeSecurityDescriptor(TestMachine::linuxPath(path), bytes.data(), error)) << error;
    }

    TestMachine machine_;
};

// Three steps: a query for some of the parts, a query for owner, group and DACL that must give
// back the stored bytes exactly, and a directory that gets its descriptor at creation.
TEST_F(StoredSecurity, DescriptorRoundTripsThroughTheFileSystem) {
    const std::wstring path = makeDirectory(L"Secure");
    store(path, programSddl);

    // Looked up ignoring case, as NTFS does; only owner and DACL asked for.
    NamedSecurity security(L"C:\\SCRATCH\\secure", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sidString(security.owner), L"S-1-5-32-544");
    EXPECT_EQ(security.group, nullptr);
    // The sizes follow from the SIDs. An ACE has 8 bytes of header and mask, and a SID has 8 bytes
    // plus 4 for each sub-authority: S-1-5-18 gives 8 + 12 = 20, S-1-5-32-544 gives 8 + 16 = 24.
    expectAces(security.dacl, {{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 20,
                                FILE_ALL_ACCESS, L"S-1-5-18"},
                               {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 24,
                                FILE_ALL_ACCESS, L"S-1-5-32-544"}});
    EXPECT_TRUE(IsValidSecurityDescriptor(security.descriptor.get()));
    // The descriptor was fetched for owner and DACL, so the text has an O: and a D: part but no
    // G:.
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
    // The structure merely points at the descriptor; the LocalMemory above still owns it and has
    // to outlive the CreateDirectoryW call.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const std::wstring created = machine_.scratch() + L"\\created";
    ASSERT_TRUE(CreateDirectoryW(created.c_str(), &attributes)) << GetLastError();
    NamedSecurity createdSecurity(created, ownerGroupDacl);
    ASSERT_EQ(createdSecurity.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sddlOf(createdSecurity.descriptor.get(), ownerGroupDacl), L"O:SYD:(A;;FA;;;SY)");
}

// A DACL that is present but null grants everyone full access, while an empty one grants nothing,
// so the null must survive storing and reading.
TEST_F(StoredSecurity, NullDaclComesBackAsNull) {
    const std::wstring path = makeDirectory(L"open");
    store(path, L"O:BAD:NO_ACCESS_CONTROL");
    NamedSecurity security(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    // Shows that the descriptor was really read; without this, a null DACL could also come from a
    // query that filled in nothing.
    EXPECT_NE(security.owner, nullptr);
    EXPECT_EQ(security.dacl, nullptr);
}

TEST_F(StoredSecurity, FailuresReturnWindowsCodes) {
    const std::wstring garbage = makeDirectory(L"garbage");
    const char junk[] = "not a descriptor";
    // Written straight into the attribute, because storeSecurityDescriptor refuses bytes that are
    // no descriptor, as the end of this test shows.
    ASSERT_EQ(setxattr(TestMachine::linuxPath(garbage).c_str(), qm_platform::securityAttributeName, junk,
                       sizeof(junk), 0),
              0);
    struct Row {
        std::wstring path;
        DWORD status;
    };
    // A missing last component and a missing parent give different codes. A damaged attribute is
    // an error of its own: the query must not fall back to a descriptor derived from the mode
    // bits.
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
    // Asks for the owner but gives no place for the descriptor, so the owner would point into a
    // buffer the caller could never free. The bad argument is reported even though this
    // directory's attribute is damaged as well.
    EXPECT_EQ(GetNamedSecurityInfoW(garbage.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Bytes bytes = descriptorBytes(programSddl);
    // The first byte of a descriptor is its revision, which has to be 1. The rest stays well
    // formed, so the refusal can only be due to this byte.
    bytes[0] = 2;
    DWORD error = 0;
    EXPECT_FALSE(qm_platform::storeSecurityDescriptor(TestMachine::linuxPath(garbage), bytes.data(), error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

// Reading goes through the link to the target's descriptor, while storing through the link must
// fail and leave the target as it was.
TEST_F(StoredSecurity, QueryFollowsALinkAndStoringOnALinkFails) {
    const std::wstring target = makeDirectory(L"target");
    store(target, programSddl);
    const std::wstring link = machine_.scratch() + L"\\link";
    ASSERT_EQ(symlink(TestMachine::linuxPath(target).c_str(), TestMachine::linuxPath(link).c_str()), 0);

    NamedSecurity security(link, ownerGroupDacl);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sddlOf(security.descriptor.get(), ownerGroupDacl), programSddl);

    // Owner and ACE both differ from programSddl, so a store that got through to the target would
    // show in the last comparison.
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

    // Builds a protected DACL of two ACEs: a plain one for S-1-5-18, then the callback ACE for
    // Administrators with the condition attached. No group is set.
    Bytes descriptor() const {
        const Bytes administrators = qm_platform::makeSid(5, {32, 544});
        qm_platform::AclBuilder acl;
        acl.add(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, qm_platform::makeSid(5, {18}));
        acl.add(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, FILE_ALL_ACCESS, administrators, nullptr, nullptr, condition);
        const Bytes dacl = acl.finish();
        qm_platform::SecurityParts parts;
        parts.control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
        // parts holds bare pointers into administrators and dacl, so both locals have to live
        // until selfRelativeDescriptor has put everything into one block.
        parts.owner = administrators.data();
        parts.dacl = dacl.data();
        return qm_platform::selfRelativeDescriptor(parts);
    }

    // Reads the directory back and compares the callback ACE field by field, then the condition
    // byte for byte. It changes nothing, so a test may call it again to show that a descriptor is
    // still intact.
    void expectPlanted(const std::wstring& path) {
        NamedSecurity security(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
        ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(security.dacl, nullptr);
        ASSERT_EQ(security.dacl->AceCount, 2);
        LPVOID ace = nullptr;
        // Index 1, because descriptor() adds the plain ACE first; ACEs must keep their order.
        ASSERT_TRUE(GetAce(security.dacl, 1, &ace));
        const auto* callback = static_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(ace);
        EXPECT_EQ(callback->Header.AceType, ACCESS_ALLOWED_CALLBACK_ACE_TYPE);
        EXPECT_EQ(callback->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        // The condition follows the SID: SidStart is at offset 8, after header and mask, and the
        // Administrators SID takes 16 bytes, so the condition starts at 24. Its 32 bytes bring the
        // whole ACE to 56.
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

// Plants the same descriptor from the command line, then checks that refused input leaves it in
// place.
TEST_F(PlantedCallbackAce, ThroughThePlantingTool) {
    const std::wstring path = machine_.scratch() + L"\\tool";
    makeTestDirectory(path);
    std::string hex;
    for (BYTE byte : descriptor()) {
        // Two hex digits and the terminating null. The format keeps the leading zero, so 5 becomes
        // "05"; without it the tool could not tell where one byte ends.
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    // The single quotes keep the shell from reading the backslashes in the path as escapes. The
    // hex has to stay at the end, because the refusal checks below cut it off by its length and
    // append other text.
    const std::string command = "QM_PLATFORM_DRIVE_C=\"$QM_PLATFORM_DRIVE_C\" " QM_PLATFORM_TOOL " sd set-hex '" +
                                qm_platform::toUtf8(path) + "' " + hex;
    ASSERT_EQ(std::system(command.c_str()), 0);
    expectPlanted(path);
    // Bytes that are no descriptor are refused and change nothing.
    ASSERT_NE(std::system((command.substr(0, command.size() - hex.size()) + "0102").c_str()), 0);
    // Two kinds of bad input: "0102" above is valid hex but only two bytes, shorter than a
    // descriptor's 20-byte header, and "zz" is not hex at all.
    ASSERT_NE(std::system((command.substr(0, command.size() - hex.size()) + "zz").c_str()), 0);
    expectPlanted(path);
}

// This mask and the next two are what the r, w and x bits must turn into. The rows combine them,
// so 5 (r-x) expects readRights | executeRights.
constexpr ACCESS_MASK readRights = FILE_GENERIC_READ;
// The w bit has to give more than generic write: on a directory, POSIX write permission also
// covers removing entries, which Windows expresses as delete rights.
constexpr ACCESS_MASK writeRights = FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD;
constexpr ACCESS_MASK executeRights = FILE_GENERIC_EXECUTE;

// Calls the derivation directly with made-up ids and modes, so it needs neither root nor a file.
// ACEs are expected in the order owner, group, everyone, and a class with no bits gets none.
TEST(DerivedSecurity, OwnerGroupAndEveryoneFromModeBits) {
    struct Row {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        const wchar_t* owner;
        const wchar_t* group;
        std::vector<ExpectedAce> aces;
    };
    // Traced for the last row, mode 0421: the owner's 4 gives read, the group's 2 gives write,
    // everyone's 1 gives execute. In the third, 040700 carries the directory type bit, which must
    // not affect the rights, and its empty group and other bits leave a single ACE. User 0 becomes
    // Administrators and group 0 becomes S-1-5-18; other ids end up as the last number of an
    // S-1-5-21-0-0-0 SID.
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
        // The switch to octal comes after the ids, so these print in decimal and just the mode in
        // octal.
        SCOPED_TRACE(::testing::Message() << row.uid << ":" << row.gid << " " << std::oct << row.mode);
        Bytes bytes = qm_platform::derivedSecurityDescriptor(row.uid, row.gid, row.mode);
        ASSERT_TRUE(IsValidSecurityDescriptor(bytes.data()));
        // In a self-relative descriptor Owner, Group and Dacl are byte offsets from its start, not
        // pointers, hence the additions to bytes.data() below.
        auto* header = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(bytes.data());
        // Compared for equality, so a derived DACL must not be marked as protected either.
        EXPECT_EQ(header->Control, SE_SELF_RELATIVE | SE_DACL_PRESENT);
        EXPECT_EQ(sidString(bytes.data() + header->Owner), row.owner);
        EXPECT_EQ(sidString(bytes.data() + header->Group), row.group);
        expectAces(reinterpret_cast<PACL>(bytes.data() + header->Dacl), row.aces);
    }
}

// These tests never call store, so their directories carry no descriptor and the queries have to
// derive one from owner and mode.
class DerivedOnDisk : public StoredSecurity {};

TEST_F(DerivedOnDisk, WorldWritableDirectoryGivesEveryoneWrite) {
    struct Row {
        mode_t mode;
        bool everyoneWrites;
    };
    const Row rows[] = {{0755, false}, {0777, true}, {0750, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::oct << row.mode);
        // The name is the mode in decimal (0755 gives "493", 0777 "511", 0750 "488"), so the rows
        // get separate directories.
        const std::wstring path = makeDirectory(std::to_wstring(row.mode).c_str(), row.mode);
        NamedSecurity security(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
        ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
        // The directory belongs to whoever runs the test. Just for root is the expected owner
        // known in advance.
        if (geteuid() == 0) {
            EXPECT_EQ(sidString(security.owner), L"S-1-5-32-544");
        }
        ASSERT_NE(security.dacl, nullptr);
        // Collects the rights from the ACEs that name everyone. With mode 0750 there is none, so
        // the mask stays 0 and counts as not writable.
        ACCESS_MASK everyone = 0;
        for (DWORD i = 0; i < security.dacl->AceCount; ++i) {
            LPVOID ace = nullptr;
            ASSERT_TRUE(GetAce(security.dacl, i, &ace));
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            // SidStart is the first part of a SID stored inside the ACE, so its address serves as
            // a pointer to the whole SID.
            if (sidString(&allowed->SidStart) == L"S-1-1-0") everyone |= allowed->Mask;
        }
        EXPECT_EQ((everyone & writeLikeRights) != 0, row.everyoneWrites);
    }
}

TEST_F(DerivedOnDisk, OrdinaryOwnerIsADomainStyleSid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const std::wstring path = makeDirectory(L"users");
    // Changes the owner after creation, since a directory made by root starts out as root's and
    // would give Administrators instead.
    ASSERT_EQ(chown(TestMachine::linuxPath(path).c_str(), 1000, 1000), 0);
    NamedSecurity security(path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION);
    ASSERT_EQ(security.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sidString(security.owner), L"S-1-5-21-0-0-0-1000");
    EXPECT_EQ(sidString(security.group), L"S-1-5-21-0-0-0-1000");
    EXPECT_EQ(security.dacl, nullptr);  // not asked for
}

}  // namespace
