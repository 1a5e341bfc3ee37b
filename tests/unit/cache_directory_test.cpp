// The one allowed cache directory: its place, the descriptor each new level
// gets, and the refusal of hostile levels, links and odd drives.
#include <string>
#include <vector>

#include "core/ascii_text.h"
#include "core/failure.h"
#include "core/release_info.h"
#include "core/owner.h"
#include "storage/cache_directory.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

namespace {

// Owner and group are Administrators, P protects the DACL from inheritance, and SYSTEM, then
// Administrators, get full control that files and subdirectories inherit. expectCacheDescriptor
// checks the two ACEs in this same order.
constexpr const wchar_t* cacheSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Holds a well-known SID in its own buffer, DWORD-aligned because a SID contains DWORD
// subauthorities. The pointer from get() is good only while the object lives, so keep the object
// in a named variable.
struct Sid {
    alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    explicit Sid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof(bytes);
        EXPECT_TRUE(CreateWellKnownSid(type, nullptr, bytes, &size));
    }
    PSID get() { return bytes; }
};

// What GetNamedSecurityInfoW reports must be the descriptor the program
// gives a new level: owner Administrators, a protected DACL, and exactly the
// SYSTEM and Administrators full-control ACEs.
void expectCacheDescriptor(const std::wstring& path) {
    SCOPED_TRACE(narrowForTrace(path));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    // owner and dacl will point into this one allocation, so it has to outlive every use of them
    // below.
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                    nullptr, descriptor.put()),
              static_cast<DWORD>(ERROR_SUCCESS));
    Sid administrators(WinBuiltinAdministratorsSid), localSystem(WinLocalSystemSid);
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(EqualSid(owner, administrators.get()));
    // Control sits at the same offset in both descriptor forms.
    const auto* header = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor.get());
    // Without the protected bit, ACEs of ProgramData could flow into the level, and the two
    // expected entries would no longer be the whole rule.
    EXPECT_NE(header->Control & SE_DACL_PROTECTED, 0) << "DACL inherits from ProgramData";
    // A null DACL grants everyone full access and has no AceCount to read, so the test must stop
    // here rather than go on.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    // Compared by position: ACE 0 must name SYSTEM and ACE 1 Administrators. The same entries in
    // the opposite order would fail.
    PSID expected[] = {localSystem.get(), administrators.get()};
    for (DWORD index = 0; index < 2; ++index) {
        LPVOID entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, index, &entry));
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << index;
        EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << index;
        EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << index;
        // SidStart is just the first DWORD of a SID of variable length that lies inside the ACE,
        // so its address serves as the PSID.
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&ace->SidStart), expected[index])) << index;
    }
}

// Leaves digits, separators and non-ASCII letters as they are, which matches the case folding
// these tests expect of the program.
std::wstring upperAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return text;
}

// Runs the first steps of a download against directories the test has planted. cacheDir and
// statusPath are the inputs a test varies; paths and ready are the outcome. Tests that go through
// a table call restart() before each row, then prepare(), and on a refusal expectNotReady().
class CacheDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetCancelProbe();
        programData = knownFolderPath(FOLDERID_ProgramData);
        product = programData + L"\\Quellmark";
        root = product + L"\\InstallerCache";
        cache = root + L"\\" + digest;
        // Under Wine the prefix's ProgramData is shared by every run.
        if (!TestMachine::standIn()) removeTestTree(product);
        cacheDir = cache;
        statusPath = cache + L"\\status.txt";
    }
    void TearDown() override {
        if (!TestMachine::standIn()) removeTestTree(product);
        resetCancelProbe();
    }

    // Brings back the state before a first run: no product tree, no pending cancel, no outcome.
    // ProgramData and the drive root are left alone, so a row that changes those must put them
    // back or plant them anew.
    void restart(const std::wstring& requestedDir, const std::wstring& requestedStatus) {
        removeTestTree(product);
        resetCancelProbe();
        cacheDir = requestedDir;
        statusPath = requestedStatus;
        paths = CachePaths{};
        ready = false;
    }

    // What a download run does first: the directory, then the status path.
    void prepare() {
        // Cleared first and set last. When either call throws, ready stays false and paths keeps
        // its former value, because the new paths are taken over only once the status path has
        // passed too.
        ready = false;
        const CachePaths prepared = prepareCacheDirectory(cacheDir, digest);
        requireStatusPath(statusPath, prepared);
        paths = prepared;
        ready = true;
    }

    // The empty part path proves something only if paths was empty before prepare(), as it is in a
    // new fixture or after restart().
    void expectNotReady() {
        EXPECT_FALSE(ready);
        EXPECT_TRUE(paths.part.empty());
    }

    // The three levels, top down, as the program builds them.
    std::vector<std::wstring> levels() const { return {product, root, cache}; }

    // One descriptor to plant at a level and the verdict expected. extraAce carries an ACE as raw
    // bytes, for a kind that is not written in the SDDL text.
    struct LevelRow {
        const char* label;
        std::wstring sddl;
        bool accepted;
        std::vector<BYTE> extraAce = {};  // at the end of the DACL
    };
    // Starts at the group and ends inside the DACL, so a row puts the owner in front and may
    // append ACEs behind. "O:BA" + levelBase + "(A;;SD;;;BU)" is the cache's descriptor plus
    // DELETE for Users.
    const std::wstring levelBase = L"G:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

    // Unlike a LevelRow, this holds the complete descriptor of a single directory, which is judged
    // without prepare().
    struct VerifyRow {
        const char* label;
        const wchar_t* sddl;
        bool accepted;
    };
    // verifyCacheDirectorySecurity on a directory made with each row's descriptor.
    void verifyEach(const std::vector<VerifyRow>& rows) {
        for (const VerifyRow& row : rows) {
            SCOPED_TRACE(row.label);
            // The serial runs on across rows and calls, so each descriptor lands on a new
            // directory (level1, level2 and so on) and not on one that already carries an earlier
            // row's.
            const std::wstring directory = machine.scratch() + L"\\level" + std::to_wstring(++levelSerial);
            makeTestDirectoryWithSddl(directory, row.sddl);
            if (row.accepted) {
                // A wrong refusal throws out of this call and ends the test; the trace label then
                // names the row.
                verifyCacheDirectorySecurity(directory);
            } else {
                QM_EXPECT_FAILURE(verifyCacheDirectorySecurity(directory), FailureKind::system,
                                  ERROR_ACCESS_DENIED);
            }
        }
    }
    int levelSerial = 0;

    // Each row's descriptor at each level in turn, below levels that carry
    // the cache's own.
    void judgeAtEachExistingLevel(const std::vector<LevelRow>& rows) {
        const std::vector<std::wstring> all = levels();
        // For level 1, the cache root, the product folder gets the good descriptor, the root gets
        // the row's, and the cache directory is left absent. What happens to that absent level
        // shows whether the program stopped in time.
        for (size_t level = 0; level < all.size(); ++level) {
            for (const LevelRow& row : rows) {
                SCOPED_TRACE(testing::Message() << row.label << " at " << narrowForTrace(all[level]));
                restart(cache, cache + L"\\status.txt");
                for (size_t above = 0; above < level; ++above) makeTestDirectoryWithSddl(all[above], cacheSddl);
                makeTestDirectoryWithSddl(all[level], row.sddl.c_str(), row.extraAce);
                if (row.accepted) {
                    // Accepting a level includes going on from it: prepare() has to create
                    // whatever is still missing below, which is why the cache must exist
                    // afterwards.
                    prepare();
                    EXPECT_TRUE(ready);
                    EXPECT_TRUE(testPathExists(cache));
                    continue;
                }
                QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_ACCESS_DENIED);
                expectNotReady();
                // The bottom level has no successor to look for. For the other two, a next level
                // that exists would mean the program had built under a directory it refuses.
                if (level + 1 < all.size()) {
                    EXPECT_FALSE(testPathExists(all[level + 1]));
                }
                // Never repaired: a second run finds the same level and refuses it again.
                QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_ACCESS_DENIED);
            }
        }
    }

    TestMachine machine;
    std::wstring programData, product, root, cache;
    // Taken from the release data, so the tests follow a new payload without an edit. Members are
    // initialised before SetUp() runs, so it can be used there to build the cache path.
    const std::wstring digest{releaseInfo.expectedSha256};
    std::wstring cacheDir, statusPath;  // as the command line gives them
    CachePaths paths;
    bool ready = false;
};

TEST_F(CacheDirectoryTest, FirstRunCreatesEveryLevelWithTheCacheDescriptor) {
    if (!TestMachine::keepsSecurity()) {
        // Stock Wine's CreateDirectoryW drops the descriptor and its owner is
        // an ordinary user: the new product folder is refused, as it must be.
        QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_ACCESS_DENIED);
        expectNotReady();
        EXPECT_FALSE(testPathExists(root));
        return;
    }
    // Nothing exists below ProgramData at this point, so this one call has to make all three
    // levels.
    prepare();
    for (const std::wstring& level : levels()) expectCacheDescriptor(level);
    EXPECT_EQ(paths.dir, cache);
    EXPECT_EQ(paths.part, cache + L"\\payload.part");
    EXPECT_EQ(paths.finalPayload, cache + L"\\payload.7z");
    EXPECT_EQ(paths.legacyPayload, cache + L"\\payload.bin");
    EXPECT_EQ(paths.validator, cache + L"\\validator.txt");
    EXPECT_TRUE(ready);

    // The next run finds the levels made and accepts them as they are.
    resetCancelProbe();
    cacheDir = cache;
    statusPath = cache + L"\\status.txt";
    prepare();
    EXPECT_TRUE(ready);
}

// Needs no kept descriptors: the place is judged by its path, before a directory is made whose
// owner or DACL could matter.
TEST_F(CacheDirectoryTest, RefusesEveryOtherPlaceBeforeCreatingAnything) {
    std::wstring otherDigest = digest;
    // Swaps the last character alone, so the name keeps its length and differs in value: a digest
    // ending in 3 then ends in f, and one ending in f then ends in 0.
    otherDigest.back() = otherDigest.back() == L'f' ? L'0' : L'f';
    struct Row {
        const char* label;
        std::wstring cacheDir;
    };
    const Row rows[] = {
        {"trailing backslash", cache + L"\\"},
        {"the cache root", root},
        {"the product folder", product},
        {"another digest", root + L"\\" + otherDigest},
        {"a subdirectory of the cache", cache + L"\\sub"},
        {"a stream of the cache", cache + L":x"},
        {"the digest elsewhere", machine.scratch() + L"\\" + digest},
        // Only A to Z fold: the Kelvin sign is not a "k" here.
        {"non-ASCII case", programData + L"\\Quellmar\u212A\\InstallerCache\\" + digest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The status path moves along with the row's directory, so the two agree with each other
        // and the directory is the thing at fault.
        restart(row.cacheDir, row.cacheDir + L"\\status.txt");
        QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_BAD_PATHNAME);
        expectNotReady();
        // requireStatusPath() refuses with the same code, but it runs after the levels are made.
        // An absent product folder therefore shows that the directory check refused.
        EXPECT_FALSE(testPathExists(product));
    }
}

TEST_F(CacheDirectoryTest, AcceptsTheCacheInAnyAsciiCaseOrAsARelativePath) {
    QM_REQUIRE_KEPT_SECURITY();
    struct Row {
        const char* label;
        std::wstring currentDirectory;
        std::wstring cacheDir;
        std::wstring expectedCacheDir;  // absolute, in the caller's case
    };
    // Every folder name in the path is raised, not just the digest. The program is expected to
    // hand back this spelling instead of its own.
    const std::wstring shouted = upperAscii(cache);
    const Row rows[] = {
        {"upper case", machine.scratch(), shouted, shouted},
        {"relative", programData, L"Quellmark\\InstallerCache\\" + digest, cache},
        // From a sibling of ProgramData: under Wine the scratch directory
        // lies deeper than one level below the drive root.
        {"relative with dot segments", knownFolderPath(FOLDERID_ProgramFilesX64),
         L"..\\ProgramData\\.\\Quellmark\\InstallerCache\\" + digest, cache},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The status path stays absolute and in its normal case even when the cache is given in
        // capitals or as a relative path, so the two must be matched after resolving and folding
        // them.
        restart(row.cacheDir, cache + L"\\status.txt");
        {
            // Relative names resolve against this directory while prepare() runs. From the Program
            // Files folder, ..\ProgramData\.\Quellmark climbs to the drive root and comes down to
            // the product folder, giving the same absolute path as cache.
            ScopedCurrentDirectory inside(row.currentDirectory);
            prepare();
        }
        EXPECT_EQ(paths.dir, row.expectedCacheDir);
        EXPECT_EQ(paths.part, row.expectedCacheDir + L"\\payload.part");
        EXPECT_TRUE(ready);
        EXPECT_TRUE(testPathExists(cache));
    }
}

TEST_F(CacheDirectoryTest, StatusPathMustNameStatusTxtInTheCache) {
    QM_REQUIRE_KEPT_SECURITY();
    struct Row {
        const char* label;
        std::wstring statusPath;
        bool accepted;
    };
    // The dot-segment row passes although no directory called sub exists: the path is resolved as
    // text, and cache\sub\..\status.txt becomes cache\status.txt. The stream row shows that a
    // suffix after the right name is still refused.
    const Row rows[] = {
        {"in the cache", cache + L"\\status.txt", true},
        {"other case", upperAscii(cache) + L"\\STATUS.TXT", true},
        {"dot segments", cache + L"\\sub\\..\\status.txt", true},
        {"elsewhere", machine.scratch() + L"\\status.txt", false},
        {"in the cache root", root + L"\\status.txt", false},
        {"the temporary name", cache + L"\\status.tmp", false},
        {"the cache directory itself", cache, false},
        {"a stream of the status file", cache + L"\\status.txt:x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        restart(cache, row.statusPath);
        if (row.accepted) {
            prepare();
            EXPECT_TRUE(ready);
        } else {
            // A wrong cache directory gives this code too. The cache found afterwards shows that
            // the first step passed and the status path was what failed.
            QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_BAD_PATHNAME);
            expectNotReady();
            // Checked last: the levels are already there.
            EXPECT_TRUE(testPathExists(cache));
        }
    }
}

TEST_F(CacheDirectoryTest, JudgesTheDescriptorFoundAtEachExistingLevel) {
    QM_REQUIRE_KEPT_SECURITY();
    // At the three cache levels the owner must be SYSTEM or Administrators; even TrustedInstaller
    // is refused. An allow ACE that lets someone else write, delete or change the rules is
    // refused, also when it is inherited or inherit-only, while read access and deny ACEs pass. In
    // SDDL, WD means WRITE_DAC in the rights field and Everyone in the trustee field. Fourteen
    // rows at three levels make 42 rounds.
    judgeAtEachExistingLevel({
        {"owner LocalSystem", L"O:SY" + levelBase, true},
        {"owner an ordinary user", L"O:S-1-5-21-1-2-3-1001" + levelBase, false},
        {"owner TrustedInstaller", L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" + levelBase,
         false},
        {"null DACL", L"O:BAG:BAD:NO_ACCESS_CONTROL", false},
        {"Users write", L"O:BA" + levelBase + L"(A;;FW;;;BU)", false},
        {"Users write, inherited", L"O:BA" + levelBase + L"(A;ID;FW;;;BU)", false},
        {"Users write, inherit-only", L"O:BA" + levelBase + L"(A;OICIIO;FW;;;BU)", false},
        {"CREATOR OWNER full control, inherit-only", L"O:BA" + levelBase + L"(A;OICIIO;FA;;;CO)", false},
        {"Users FILE_WRITE_DATA alone", L"O:BA" + levelBase + L"(A;;0x2;;;BU)", false},
        {"Everyone WRITE_DAC alone", L"O:BA" + levelBase + L"(A;;WD;;;WD)", false},
        {"Users DELETE alone", L"O:BA" + levelBase + L"(A;;SD;;;BU)", false},
        {"Users GENERIC_ALL", L"O:BA" + levelBase + L"(A;;GA;;;BU)", false},
        {"Users read and execute", L"O:BA" + levelBase + L"(A;OICI;FRFX;;;BU)", true},
        {"deny ACEs for everyone", L"O:BAG:BAD:P(D;;FA;;;WD)(D;OICI;FW;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
    });
}

TEST_F(CacheDirectoryTest, RefusesObjectAndCallbackAcesAtEachExistingLevel) {
    QM_REQUIRE_STAND_IN(
        "allowed-object and callback ACEs, which Wine 8.0 cannot store (its SDDL parser refuses them with "
        "1705, its server takes only allowed, denied, audit, alarm and label ACEs)");
    // Both ACEs name Administrators, who may hold full control in a plain ACE. The refusal
    // therefore comes from the kind of ACE and not from whom it names. The callback ACE is added
    // as bytes through extraAce.
    judgeAtEachExistingLevel({
        {"allowed-object ACE naming Administrators", L"O:BA" + levelBase + L"(OA;;FA;;;BA)", false},
        {"callback ACE naming Administrators", L"O:BA" + levelBase, false, callbackAceForAdministrators()},
    });
}

TEST_F(CacheDirectoryTest, RefusesALinkOrAFileInPlaceOfAnyLevel) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    const std::wstring target = machine.scratch() + L"\\target";
    // A place to spoil, with the name to look for in the target afterwards.
    struct Level {
        std::wstring path;
        std::wstring nextName;  // what a followed link would have led to create
    };
    const Level places[] = {
        {programData, L"Quellmark"},
        {product, L"InstallerCache"},
        {root, digest},
        {cache, L"status.txt"},
    };
    // Two kinds of object at four places give eight rounds. ProgramData is among the places
    // because a link there would redirect the whole tree.
    for (const bool asFile : {false, true}) {
        for (const Level& place : places) {
            SCOPED_TRACE(testing::Message() << (asFile ? "file" : "directory link") << " at "
                                            << narrowForTrace(place.path));
            restart(cache, cache + L"\\status.txt");
            removeTestTree(target);
            // The link leads to a directory that would itself pass every check.
            makeTestDirectoryWithSddl(target, cacheSddl);
            for (const std::wstring& above : {product, root, cache}) {
                // Each path is a prefix of the next, so length gives their order. For the cache
                // root, the product folder is made and the loop stops; for ProgramData or the
                // product folder itself nothing is made.
                if (above.size() >= place.path.size()) break;
                makeTestDirectoryWithSddl(above, cacheSddl);
            }
            if (place.path == programData) {
                // RemoveDirectoryW takes only an empty directory. restart() has just removed the
                // product folder, so ProgramData should be empty by now.
                ASSERT_TRUE(RemoveDirectoryW(programData.c_str())) << GetLastError();
            }
            if (asFile) {
                writeTestFile(place.path, "not a directory");
            } else {
                ASSERT_TRUE(CreateSymbolicLinkW(place.path.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
            }
            QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_ACCESS_DENIED);
            expectNotReady();
            // Had the link been followed, this name is what the next step would have made in the
            // target, whose descriptor is good and gives no other ground for refusal.
            EXPECT_FALSE(testPathExists(target + L"\\" + place.nextName));
            // Refusing must not clear the way either: the link or file is still where it was put.
            EXPECT_TRUE(testPathExists(place.path));

            // The other places are the product folder or lie below it, so the next restart()
            // removes them. ProgramData is outside its reach and has to be rebuilt here, or the
            // later rows would fail for the wrong reason.
            if (place.path == programData) {
                if (asFile) {
                    ASSERT_TRUE(DeleteFileW(programData.c_str()));
                } else {
                    // On a directory link this deletes the link itself and leaves the target
                    // alone.
                    ASSERT_TRUE(RemoveDirectoryW(programData.c_str()));
                }
                machine.restoreDefaultFolders();
            }
        }
    }
}

TEST_F(CacheDirectoryTest, RefusesAProgramDataFolderThatIsNotOnAFixedDrive) {
    QM_REQUIRE_STAND_IN("drive types set by the stand-in");
    struct Row {
        const char* types;
        bool accepted;
    };
    // The last row changes other drives and leaves C alone, which shows that just the drive
    // holding ProgramData counts. It also relies on a new setting replacing the previous row's.
    const Row rows[] = {
        {"C=removable", false},
        {"C=remote", false},
        {"C=cdrom", false},
        {"C=none", false},
        {"D=removable,E=remote", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.types);
        restart(cache, cache + L"\\status.txt");
        machine.setSetting("QM_PLATFORM_DRIVE_TYPES", row.types);
        if (row.accepted) {
            prepare();
            EXPECT_TRUE(ready);
        } else {
            QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_BAD_PATHNAME);
            expectNotReady();
            // The drive is judged before a directory is created on it.
            EXPECT_FALSE(testPathExists(product));
        }
    }
}

TEST_F(CacheDirectoryTest, FailsWithPathNotFoundWhenTheShellCannotNameProgramData) {
    QM_REQUIRE_STAND_IN("a failing known-folder lookup");
    // Set after SetUp() has looked the folder up, so product still holds a real path for the check
    // at the end.
    machine.setSetting("QM_PLATFORM_FAIL_KNOWN_FOLDERS", "ProgramData");
    QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_PATH_NOT_FOUND);
    expectNotReady();
    EXPECT_FALSE(testPathExists(product));
}

// Whoever may replace a child of ProgramData (or of the drive root) may swap
// the product folder for one of their own between two checks, so the levels
// above the cache are judged too; what a default Windows installation has
// there must pass.
TEST_F(CacheDirectoryTest, JudgesTheDriveRootAndProgramDataAboveTheCache) {
    QM_REQUIRE_KEPT_SECURITY();
    const std::wstring trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    // The levels above the cache are judged by a looser rule than the cache's own.
    // TrustedInstaller may own the drive root, and inherit-only ACEs do not count, since they
    // grant nothing on the folder itself; at the product folder and below, both lead to refusal.
    const std::wstring defaultRoot =
        L"O:" + trustedInstaller +
        L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CI;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)";
    const std::wstring defaultProgramData =
        L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
    struct Row {
        const char* label;
        std::wstring root;
        std::wstring programData;
        bool accepted;
    };
    // Apart from the default row, each row spoils one of the two folders and leaves the other at
    // its default, so a refusal can be traced to that folder. The row with full control "below
    // only" is the counterpart of the Everyone row: the inherit-only flag is what makes it pass.
    const Row rows[] = {
        {"a default installation", defaultRoot, defaultProgramData, true},
        {"ProgramData owned by a user", defaultRoot, L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         false},
        {"ProgramData with Everyone full control", defaultRoot, defaultProgramData + L"(A;OICI;FA;;;WD)", false},
        {"ProgramData letting Users delete children", defaultRoot, defaultProgramData + L"(A;;0x40;;;BU)", false},
        {"ProgramData with Users full control below only", defaultRoot, defaultProgramData + L"(A;OICIIO;FA;;;BU)",
         true},
        {"drive root owned by a user", L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;BA)", defaultProgramData, false},
        {"drive root letting Everyone rewrite its rules", defaultRoot + L"(A;;WD;;;WD)", defaultProgramData, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        restart(cache, cache + L"\\status.txt");
        // Both descriptors are planted for each row, because restart() resets neither and a
        // spoiled one would carry over into the next.
        TestMachine::plantSecurity(L"C:\\", row.root.c_str());
        TestMachine::plantSecurity(programData, row.programData.c_str());
        if (row.accepted) {
            prepare();
            EXPECT_TRUE(ready);
        } else {
            QM_EXPECT_FAILURE(prepare(), FailureKind::system, ERROR_ACCESS_DENIED);
            expectNotReady();
            // A bad parent must be noticed before the first level is made under it.
            EXPECT_FALSE(testPathExists(product));
        }
    }
}

TEST_F(CacheDirectoryTest, CacheCheckJudgesInheritOnlyAcesLikeAnyOther) {
    QM_REQUIRE_KEPT_SECURITY();
    // The rows differ by one ACE. Inherit-only, it grants nothing on the directory itself, but
    // files made inside would take it over, so the cache check counts it like an effective one.
    verifyEach({
        {"the cache descriptor", cacheSddl, true},
        {"CREATOR OWNER full control, inherit-only",
         L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", false},
    });
}

TEST_F(CacheDirectoryTest, CacheCheckRefusesAnInheritOnlyAllowedObjectAce) {
    QM_REQUIRE_STAND_IN("allowed-object ACEs, which Wine 8.0's SDDL parser refuses (error 1705)");
    // SYSTEM has a plain ACE and Administrators appear in the object ACE alone. As the trustee is
    // an accepted one and the ACE does not apply to the directory itself, its kind is what gets it
    // refused.
    verifyEach({{"inherit-only allowed-object ACE", L"O:BAG:BAD:P(A;OICI;FA;;;SY)(OA;OICIIO;FA;;;BA)", false}});
}

}  // namespace

namespace {

// Every level of a path below its drive root must be a real directory: a
// link anywhere above would carry the checks somewhere else.
TEST(FixedDrivePathTest, EveryLevelBelowTheRootMustBeARealDirectory) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    // This is a plain TEST without a fixture, so it builds its own machine; the scratch tree goes
    // when the variable does.
    TestMachine machine;
    const std::wstring base = machine.scratch();
    makeTestDirectory(base + L"\\real");
    makeTestDirectory(base + L"\\real\\deeper");
    makeTestDirectory(base + L"\\target");
    // Real and reachable through the link, so a check that looked at the last level alone would
    // accept link\deeper.
    makeTestDirectory(base + L"\\target\\deeper");
    ASSERT_TRUE(CreateSymbolicLinkW((base + L"\\link").c_str(), (base + L"\\target").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY));
    writeTestFile(base + L"\\file", "x");
    struct Row {
        const char* label;
        std::wstring path;
        uint32_t code;  // 0: accepted
    };
    // The missing-level row expects "file not found", the error for the absent name itself.
    // Opening the whole path at once would give "path not found", so the code shows that the
    // levels are tried one by one from the top.
    const Row rows[] = {
        {"real levels", base + L"\\real\\deeper", 0},
        {"a link two levels up", base + L"\\link\\deeper", ERROR_ACCESS_DENIED},
        {"a link as the last level", base + L"\\link", ERROR_ACCESS_DENIED},
        {"a file as a level", base + L"\\file", ERROR_ACCESS_DENIED},
        {"a missing level", base + L"\\missing\\deeper", ERROR_FILE_NOT_FOUND},
        {"no drive", L"\\\\server\\share\\x", ERROR_BAD_PATHNAME},
        {"a stream", base + L"\\real:x", ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Zero is ERROR_SUCCESS and so cannot be mistaken for the code of an expected failure.
        if (row.code == 0) {
            EXPECT_NO_THROW(requireFixedDrivePath(row.path));
        } else {
            QM_EXPECT_FAILURE(requireFixedDrivePath(row.path), FailureKind::system, row.code);
        }
    }
}

}  // namespace
