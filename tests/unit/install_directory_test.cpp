// The installation-directory check: strictly inside a Program Files folder,
// no stream or link on the way, every existing level trusted.
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/owner.h"
#include "storage/cache_directory.h"
#include "storage/install_directory.h"
#include "test_machine.h"

namespace {

// 0 when accepted, else the code of the system failure.
uint32_t verdictOf(const std::wstring& path) {
    // Only Failure is caught, so an exception of another type leaves this function and fails the
    // calling test instead of being turned into a code.
    try {
        validateInstallDirectory(path);
        return 0;
    } catch (const Failure& failure) {
        // Non-fatal on purpose of the return type: Google Test's ASSERT macros need a function
        // returning void. A wrong kind is reported and the code still reaches the caller's
        // comparison.
        EXPECT_EQ(static_cast<int>(failure.kind), static_cast<int>(FailureKind::system));
        return failure.code;
    }
}

// Stock Wine reports an ordinary user as the owner of its own Program Files,
// so a path that passes the text rules is refused there at the first level.
uint32_t acceptedHere() {
    // Rows that expect ERROR_BAD_PATHNAME do not use this value and hold on either machine, which
    // requires the text rules to be applied before the descriptor of a level is judged.
    return TestMachine::keepsSecurity() ? 0 : ERROR_ACCESS_DENIED;
}

// A full SID, because SDDL has no two-letter alias for this account, as it has BA for
// Administrators and SY for LocalSystem.
constexpr const wchar_t* trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

class InstallDirectoryTest : public ::testing::Test {
protected:
    // One descriptor and its verdict: accepted means 0 and anything else must give
    // ERROR_ACCESS_DENIED. A row refused with ERROR_BAD_PATHNAME would therefore fail, so a slip
    // in the path text cannot pass for a refused descriptor.
    struct LevelRow {
        const char* label;
        std::wstring sddl;
        bool accepted;
        std::vector<BYTE> extraAce = {};  // at the end of the DACL
    };
    // Starts at the group and ends inside the DACL, so a row puts its owner in front and appends
    // further ACEs behind, as in O:BA + levelBase + (A;;GW;;;WD). The P flag protects the DACL:
    // inheritable ACEs of the parent directory do not join the ones under test.
    const std::wstring levelBase = L"G:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

    // Each row's descriptor planted at Program Files, at an intermediate
    // level and at the candidate itself.
    void judgeAtEveryExistingLevel(const std::vector<LevelRow>& rows) {
        const std::wstring vendor = programFiles + L"\\Vendor";
        const std::wstring app = vendor + L"\\Quellmark";
        // The last two levels, bin and x64, are never created. With the row's descriptor planted
        // at app, a verdict of 0 shows that missing levels do not cause a refusal.
        const std::wstring candidate = app + L"\\bin\\x64";
        struct Place {
            const char* label;
            std::vector<std::wstring> trustedAbove;  // made first, as an installer makes them
            std::wstring planted;
            std::wstring asked;
        };
        // Levels above the planted one keep a trusted descriptor, so the row's descriptor alone
        // decides the verdict. The first place asks for a child that does not exist, because
        // Program Files itself would already be refused by the text rules.
        const Place places[] = {
            {"Program Files", {}, programFiles, programFiles + L"\\Quellmark"},
            {"an intermediate level", {vendor}, app, candidate},
            {"the candidate itself", {vendor}, app, app},
        };
        for (const Place& place : places) {
            for (const LevelRow& row : rows) {
                SCOPED_TRACE(testing::Message() << row.label << " at " << place.label);
                // Starts from an empty place for each row, so that no directory keeps the
                // descriptor of the row before.
                removeTestTree(programFiles);
                // When Program Files is the planted level it must stay removed here, since it is
                // created below with the row's own descriptor.
                if (place.planted != programFiles) machine.restoreDefaultFolders();
                for (const std::wstring& level : place.trustedAbove) {
                    makeTestDirectoryWithSddl(level, installedFolderSddl);
                }
                makeTestDirectoryWithSddl(place.planted, row.sddl.c_str(), row.extraAce);
                EXPECT_EQ(verdictOf(place.asked), row.accepted ? 0u : static_cast<uint32_t>(ERROR_ACCESS_DENIED));
            }
        }
    }

    // Must stay the first member: members are initialised in declaration order, and the two folder
    // paths below are looked up while the machine is already set up.
    TestMachine machine;
    const std::wstring programFiles = knownFolderPath(FOLDERID_ProgramFilesX64);
    const std::wstring programFilesX86 = knownFolderPath(FOLDERID_ProgramFilesX86);
};

TEST_F(InstallDirectoryTest, AcceptsOnlyPathsStrictlyInsideAProgramFilesFolder) {
    const uint32_t accepted = acceptedHere();
    struct Row {
        const char* label;
        std::wstring path;
        uint32_t expected;
    };
    // The prefix must end at a separator: with C:\Program Files, the shared-prefix row asks for
    // C:\Program Filesx\a. Dot segments are resolved before the comparison, so
    // Quellmark\..\..\Windows becomes C:\Windows and Quellmark\.. becomes the folder itself, which
    // is not strictly inside. The other-drive row keeps all but the first letter of the real
    // folder.
    const Row rows[] = {
        {"not yet existing, 64-bit folder", programFiles + L"\\Quellmark", accepted},
        {"not yet existing, 32-bit folder", programFilesX86 + L"\\Quellmark", accepted},
        {"several missing levels", programFiles + L"\\Vendor\\Quellmark\\bin", accepted},
        {"trailing backslashes", programFiles + L"\\Quellmark\\\\\\", accepted},
        {"forward slashes", programFiles + L"/Quellmark/", accepted},
        {"folder in other ASCII case", L"c:\\PROGRAM FILES\\Quellmark", accepted},
        {"32-bit folder in other ASCII case", L"C:\\program files (X86)\\Quellmark", accepted},
        {"the 64-bit folder itself", programFiles, ERROR_BAD_PATHNAME},
        {"the 64-bit folder with a backslash", programFiles + L"\\", ERROR_BAD_PATHNAME},
        {"the 64-bit folder with backslashes", programFiles + L"\\\\\\", ERROR_BAD_PATHNAME},
        {"the 32-bit folder itself", programFilesX86 + L"\\", ERROR_BAD_PATHNAME},
        {"only a shared prefix", programFiles + L"x\\a", ERROR_BAD_PATHNAME},
        {"dot segments leading out", programFiles + L"\\Quellmark\\..\\..\\Windows", ERROR_BAD_PATHNAME},
        {"the folder through dot segments", programFiles + L"\\Quellmark\\..", ERROR_BAD_PATHNAME},
        // Only A to Z fold: a long s is not an "s" here.
        {"non-ASCII case", L"C:\\Program File\u017F\\Quellmark", ERROR_BAD_PATHNAME},
        {"alternate stream", programFiles + L"\\Quellmark:stream", ERROR_BAD_PATHNAME},
        {"alternate stream with type", programFiles + L"\\Quellmark::$DATA", ERROR_BAD_PATHNAME},
        {"program data", L"C:\\ProgramData\\Quellmark", ERROR_BAD_PATHNAME},
        {"drive root", L"C:\\", ERROR_BAD_PATHNAME},
        {"another drive", L"D" + programFiles.substr(1) + L"\\Quellmark", ERROR_BAD_PATHNAME},
        {"UNC path", L"\\\\server\\share\\Program Files\\Quellmark", ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.label << ": " << narrowForTrace(row.path));
        EXPECT_EQ(verdictOf(row.path), row.expected);
    }
}

TEST_F(InstallDirectoryTest, CountsUtf16UnitsUpTo169AfterStripping) {
    const uint32_t accepted = acceptedHere();
    // The length covers the whole path, drive and separator included. For the 16 units of
    // C:\Program Files, ofLength(169) appends a backslash and 152 letters. The count must exceed
    // the folder's length plus one, or resize would cut the path instead of padding it.
    auto ofLength = [&](size_t units) {
        std::wstring path = programFiles + L"\\";
        path.resize(units, L'a');
        return path;
    };
    // One character outside the Basic Multilingual Plane: two UTF-16 units,
    // but one wchar_t on the Linux build.
    const std::wstring astral = L"\U0001F600";
    // The 3 stands for the backslash and the two UTF-16 units of the astral character. For a
    // 16-unit folder and 169 units that leaves 150 letters: 16 + 1 + 2 + 150 = 169. Where wchar_t
    // holds a whole code point, the 170-unit path has a size() of only 169, so a check that
    // counted wchar_t would wrongly accept it.
    auto astralOfLength = [&](size_t units) {
        return programFiles + L"\\" + astral + std::wstring(units - programFiles.size() - 3, L'a');
    };
    struct Row {
        const char* label;
        std::wstring path;
        uint32_t expected;
    };
    // The second row is 171 units as passed and 169 once its two backslashes are gone, so
    // stripping has to come before counting.
    const Row rows[] = {
        {"169 units", ofLength(169), accepted},
        {"169 units and trailing backslashes", ofLength(169) + L"\\\\", accepted},
        {"170 units", ofLength(170), ERROR_BAD_PATHNAME},
        {"169 units with an astral character", astralOfLength(169), accepted},
        {"170 units with an astral character", astralOfLength(170), ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(verdictOf(row.path), row.expected);
    }
}

TEST_F(InstallDirectoryTest, TakesARelativePathFromTheCurrentDirectory) {
    const uint32_t accepted = acceptedHere();
    struct Row {
        const char* label;
        std::wstring currentDirectory;
        std::wstring path;
        uint32_t expected;
    };
    // Resolution decides these rows: .\Vendor\..\Quellmark ends at Quellmark below Program Files
    // although Vendor is never made, a single dot names the folder itself, and \Windows takes just
    // the drive from the current directory.
    const Row rows[] = {
        {"from Program Files", programFiles, L"Quellmark", accepted},
        {"from Program Files, with dot segments", programFiles, L".\\Vendor\\..\\Quellmark", accepted},
        {"from the scratch folder", machine.scratch(), L"Quellmark", ERROR_BAD_PATHNAME},
        {"from Program Files, the folder itself", programFiles, L".", ERROR_BAD_PATHNAME},
        {"from Program Files, drive-relative", programFiles, L"\\Windows", ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Must be in place before the verdict, because the relative path is resolved against the
        // process's current directory.
        ScopedCurrentDirectory inside(row.currentDirectory);
        EXPECT_EQ(verdictOf(row.path), row.expected);
    }
}

TEST_F(InstallDirectoryTest, RefusesAnyLevelOnANonFixedDrive) {
    QM_REQUIRE_STAND_IN("drive types set by the stand-in");
    // The same path is accepted while C is a fixed drive. A wrong drive type counts as a bad path,
    // not as denied access.
    for (const char* types : {"C=removable", "C=remote", "C=cdrom"}) {
        SCOPED_TRACE(types);
        machine.setSetting("QM_PLATFORM_DRIVE_TYPES", types);
        EXPECT_EQ(verdictOf(programFiles + L"\\Quellmark"), static_cast<uint32_t>(ERROR_BAD_PATHNAME));
    }
}

TEST_F(InstallDirectoryTest, SkipsAProgramFilesFolderTheShellCannotName) {
    QM_REQUIRE_STAND_IN("a failing known-folder lookup");
    // The fixture read both folder paths before this lookup was made to fail, so programFiles
    // still holds the real path to ask about.
    machine.setSetting("QM_PLATFORM_FAIL_KNOWN_FOLDERS", "ProgramFilesX64");
    EXPECT_EQ(verdictOf(programFiles + L"\\Quellmark"), static_cast<uint32_t>(ERROR_BAD_PATHNAME));
    // One failed lookup removes that folder alone from the comparison; the other still accepts.
    // With both failing, no folder is left for a path to be inside.
    EXPECT_EQ(verdictOf(programFilesX86 + L"\\Quellmark"), 0u);
    machine.setSetting("QM_PLATFORM_FAIL_KNOWN_FOLDERS", "ProgramFilesX64,ProgramFilesX86");
    EXPECT_EQ(verdictOf(programFilesX86 + L"\\Quellmark"), static_cast<uint32_t>(ERROR_BAD_PATHNAME));
}

// The Program Files folder, an intermediate level and the candidate itself
// are judged alike; missing levels below them are skipped.
TEST_F(InstallDirectoryTest, JudgesTheDescriptorOfEveryExistingLevel) {
    QM_REQUIRE_KEPT_SECURITY();
    // A std::wstring, because the pointer constant could not be joined to a literal with +.
    const std::wstring ti = trustedInstaller;
    // An allow ACE that lets an untrusted account write is refused even for a single right such as
    // WO, and also when it is marked as inherited (ID). Inherit-only ACEs (IO) do not apply to the
    // directory itself and deny ACEs grant nothing, so both pass. A null DACL is refused because
    // it lets everyone in.
    judgeAtEveryExistingLevel({
        {"owner Administrators", L"O:BA" + levelBase, true},
        {"owner LocalSystem", L"O:SY" + levelBase, true},
        {"owner TrustedInstaller, writers BA, SY and TrustedInstaller",
         L"O:" + ti + L"G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + ti + L")(A;OICI;FRFX;;;BU)", true},
        {"owner an ordinary user", L"O:S-1-5-21-1-2-3-1001" + levelBase, false},
        {"null DACL", L"O:BAG:BAD:NO_ACCESS_CONTROL", false},
        {"Users modify", L"O:BA" + levelBase + L"(A;OICI;0x1301bf;;;BU)", false},
        {"Users write, inherited", L"O:BA" + levelBase + L"(A;ID;FW;;;BU)", false},
        {"Everyone GENERIC_WRITE", L"O:BA" + levelBase + L"(A;;GW;;;WD)", false},
        {"Users WRITE_OWNER alone", L"O:BA" + levelBase + L"(A;;WO;;;BU)", false},
        {"Users read and execute", L"O:BA" + levelBase + L"(A;OICI;FRFX;;;BU)", true},
        {"deny ACEs", L"O:BA" + levelBase + L"(D;;FA;;;WD)", true},
        {"CREATOR OWNER full control, inherit-only", L"O:BA" + levelBase + L"(A;OICIIO;FA;;;CO)", true},
        {"Users write, inherit-only", L"O:BA" + levelBase + L"(A;OICIIO;FW;;;BU)", true},
    });
}

TEST_F(InstallDirectoryTest, JudgesObjectAndCallbackAcesAtEveryExistingLevel) {
    QM_REQUIRE_STAND_IN(
        "allowed-object and callback ACEs, which Wine 8.0 cannot store (its SDDL parser refuses them with "
        "1705, its server takes only allowed, denied, audit, alarm and label ACEs)");
    // Administrators may write through a plain allow ACE, so the refusals here come from the ACE
    // type and not from the account. Inherit-only still wins over the type, even for Users. The
    // callback row's SDDL is accepted on its own elsewhere; its extra ACE alone turns the verdict.
    judgeAtEveryExistingLevel({
        {"allowed-object ACE naming Administrators", L"O:BA" + levelBase + L"(OA;;FA;;;BA)", false},
        {"allowed-object ACE, inherit-only", L"O:BA" + levelBase + L"(OA;OICIIO;FA;;;BU)", true},
        {"callback ACE naming Administrators", L"O:BA" + levelBase, false, callbackAceForAdministrators()},
    });
}

TEST_F(InstallDirectoryTest, InheritOnlyCreatorOwnerIsAcceptedHereButNotForTheCache) {
    QM_REQUIRE_KEPT_SECURITY();
    const std::wstring app = programFiles + L"\\Quellmark";
    makeTestDirectoryWithSddl(app, L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)");
    // Called directly as well as through verdictOf: a throw here would fail the test, which ties
    // the acceptance to the descriptor check itself.
    verifyInstallDirectorySecurity(app);
    EXPECT_EQ(verdictOf(app), 0u);
    QM_EXPECT_FAILURE(verifyCacheDirectorySecurity(app), FailureKind::system, ERROR_ACCESS_DENIED);
}

TEST_F(InstallDirectoryTest, RefusesALinkOrAFileOnTheWay) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    const std::wstring target = machine.scratch() + L"\\target";
    const std::wstring vendor = programFiles + L"\\Vendor";
    const std::wstring app = vendor + L"\\Quellmark";
    struct Row {
        const char* label;
        std::wstring replaced;  // made a link to the trusted target, or a file
        bool asFile;
        std::wstring asked;
    };
    // The row with a trailing backslash matters because such a path can make Windows follow the
    // link and look at its trusted target instead.
    const Row rows[] = {
        {"Program Files is a link", programFiles, false, app},
        {"an intermediate level is a link", vendor, false, app + L"\\bin"},
        {"the candidate is a link", app, false, app},
        {"the candidate is a link, trailing backslash", app, false, app + L"\\"},
        {"an intermediate level is a file", vendor, true, app},
        {"the candidate is a file", app, true, app},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        removeTestTree(programFiles);
        removeTestTree(target);
        // The target carries a trusted descriptor, so a check that followed the link would accept
        // it and the row would fail.
        makeTestDirectoryWithSddl(target, installedFolderSddl);
        // The name to be replaced must be free: Program Files stays removed when it becomes the
        // link, and Vendor is made only when the candidate below it is replaced.
        if (row.replaced != programFiles) machine.restoreDefaultFolders();
        if (row.replaced == app) makeTestDirectoryWithSddl(vendor, installedFolderSddl);
        if (row.asFile) {
            writeTestFile(row.replaced, "not a directory");
        } else {
            ASSERT_TRUE(CreateSymbolicLinkW(row.replaced.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
        }
        EXPECT_EQ(verdictOf(row.asked), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    }
    // Takes away what the last row planted before the default folders are put back.
    removeTestTree(programFiles);
    machine.restoreDefaultFolders();
}

}  // namespace
