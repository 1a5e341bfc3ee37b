// What Wine 8.0 does with file security descriptors, where it decides what
// the Wine tier can run and how its tools lay descriptors down (Windows build
// only). The run names its wineserver in QM_WINESERVER: set, it is the one of
// tools/wine/build-server, which keeps descriptors; empty, Debian's own.
#include <aclapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/owner.h"
#include "test_machine.h"
#include "wine_machine.h"

namespace {

bool runAsksForKeptDescriptors() {
    const char* server = std::getenv("QM_WINESERVER");
    return server != nullptr && *server != '\0';
}

std::wstring sddlOf(const std::wstring& path) {
    std::wstring sddl;
    EXPECT_EQ(qm_wine_machine::getSecurity(path, sddl), static_cast<DWORD>(ERROR_SUCCESS)) << narrowForTrace(path);
    return sddl;
}

// The loader starts Debian's server unless one is already up for the prefix,
// so tools/wine-run starts the configured one first; this shows it did.
TEST(WineSecurityFacts, TheServerKeepsDescriptorsExactlyWhenTheRunAsksForIt) {
    TestMachine machine;
    EXPECT_EQ(TestMachine::keepsSecurity(), runAsksForKeptDescriptors())
        << "QM_WINESERVER=" << (std::getenv("QM_WINESERVER") ? std::getenv("QM_WINESERVER") : "(unset)");
}

// Stock Wine accepts a new owner and DACL and keeps neither: a test cannot
// plant a descriptor there, and the program's own levels are refused.
TEST(WineSecurityFacts, AnOwnerAndADaclAreAcceptedAndKeptOnlyByTheServerThatKeepsThem) {
    TestMachine machine;
    const std::wstring directory = machine.scratch() + L"\\planted";
    makeTestDirectory(directory);
    const wchar_t* planted = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    EXPECT_EQ(qm_wine_machine::setSecurity(directory, planted), static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring found = sddlOf(directory);
    if (TestMachine::keepsSecurity()) {
        EXPECT_EQ(found, planted);
    } else {
        EXPECT_NE(found.rfind(L"O:S-1-5-21-", 0), std::wstring::npos) << narrowForTrace(found);
        EXPECT_EQ(found.find(L"D:P"), std::wstring::npos) << narrowForTrace(found);
    }
}

// Why qm-wine-machine lays descriptors down with SetFileSecurityW: under
// Wine, SetNamedSecurityInfoW ignores PROTECTED_DACL_SECURITY_INFORMATION and
// adds the parent's inheritable ACEs, and the program refuses a ProgramData
// laid down that way.
TEST(WineSecurityFacts, SetNamedSecurityInfoMergesTheParentsAcesWhereSetFileSecurityDoesNot) {
    QM_REQUIRE_KEPT_SECURITY();
    TestMachine machine;
    const std::wstring parent = machine.scratch() + L"\\parent";
    makeTestDirectoryWithSddl(parent, L"O:BAG:BAD:(A;OICI;FA;;;BU)(A;OICI;FA;;;SY)");
    const std::wstring named = parent + L"\\named";
    const std::wstring direct = parent + L"\\direct";
    makeTestDirectory(named);
    makeTestDirectory(direct);
    const wchar_t* wanted = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wanted, SDDL_REVISION_1, descriptor.put(),
                                                                     nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted));
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(named.c_str()), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                    owner, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring merged = sddlOf(named);
    EXPECT_EQ(merged.find(L"D:P("), std::wstring::npos) << narrowForTrace(merged);
    EXPECT_NE(merged.find(L"(A;OICIID;FA;;;BU)"), std::wstring::npos) << narrowForTrace(merged);
    EXPECT_EQ(qm_wine_machine::setSecurity(direct, wanted), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sddlOf(direct), wanted);
}

// The server checks every ACE it is given and knows only allowed, denied,
// audit, alarm and label ACEs, so the hostile rows with callback ACEs cannot
// be laid down under Wine (object ACEs already fail in its SDDL parser).
TEST(WineSecurityFacts, ADaclWithACallbackAceIsRefusedAndTheOldOneStays) {
    QM_REQUIRE_KEPT_SECURITY();
    TestMachine machine;
    const std::wstring directory = machine.scratch() + L"\\callback";
    const wchar_t* before = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    makeTestDirectoryWithSddl(directory, before);
    const std::vector<BYTE> callback = callbackAceForAdministrators();
    alignas(DWORD) BYTE aclBuffer[256] = {};
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION_DS));
    ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, const_cast<BYTE*>(callback.data()),
                       static_cast<DWORD>(callback.size())));
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    EXPECT_FALSE(SetFileSecurityW(directory.c_str(), DACL_SECURITY_INFORMATION, &descriptor));
    EXPECT_EQ(sddlOf(directory), before);
}

// Event names are case-sensitive under Wine (tests/unit/platform_facts_test),
// and so are the names of the namespaces before them, where Windows folds
// case: an installer's "local\..." event cannot be made here, so a test
// that needs one in place cannot have it.
TEST(WineObjectNameFacts, TheLocalNamespaceIsFoundOnlyInItsOwnCase) {
    const std::wstring stem = L"\\QuellmarkFacts-" + std::to_wstring(GetCurrentProcessId()) + L"-namespace";
    struct Row {
        const char* label;
        std::wstring name;
        DWORD error;  // 0: created
    };
    const Row rows[] = {
        {"Local", L"Local" + stem, 0},
        {"Global", L"Global" + stem, 0},
        {"local", L"local" + stem, ERROR_PATH_NOT_FOUND},
        {"LOCAL", L"LOCAL" + stem, ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SetLastError(ERROR_SUCCESS);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, row.name.c_str());
        if (row.error == 0) {
            EXPECT_NE(event, nullptr) << GetLastError();
        } else {
            EXPECT_EQ(event, nullptr);
            EXPECT_EQ(GetLastError(), row.error);
        }
        if (event != nullptr) CloseHandle(event);
    }
}

}  // namespace
