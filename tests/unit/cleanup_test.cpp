// Cleanup removes what a download leaves in the one allowed cache directory,
// and nothing while a download holds the lock or the place is not trusted.
#include <iterator>
#include <string>

#include "app/cleanup.h"
#include "core/failure.h"
#include "core/release_info.h"
#include "core/owner.h"
#include "test_machine.h"

namespace {

// Owned by Administrators, closed to inheritance, with full control for SYSTEM and Administrators
// alone. Levels with this descriptor are accepted by cleanup; the tests below spoil it at one
// level at a time.
constexpr const wchar_t* cacheSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Every name the download can leave behind.
const wchar_t* const cacheFiles[] = {
    L"segment-0.part", L"segment-1.part", L"segment-2.part", L"segment-3.part", L"segments.validator.txt",
    L"payload.7z",     L"payload.bin",    L"payload.part",   L"validator.txt",  L"status.txt",
    L"status.tmp",     L"cancel.flag",    L"download.lock",
};

// Plants the cache tree directly instead of running a download, so each test can choose what
// cleanup finds. The usual order is makeCache(), fillCache(), runCleanup(), then a look at what is
// left.
class CleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetCancelProbe();
        product = knownFolderPath(FOLDERID_ProgramData) + L"\\Quellmark";
        root = product + L"\\InstallerCache";
        cache = root + L"\\" + std::wstring(releaseInfo.expectedSha256);
        if (!TestMachine::standIn()) removeTestTree(product);
    }
    void TearDown() override {
        if (!TestMachine::standIn()) removeTestTree(product);
        resetCancelProbe();
    }

    // The three levels as a first download would have made them.
    void makeCache(const wchar_t* cacheLevelSddl = cacheSddl) {
        makeTestDirectoryWithSddl(product, cacheSddl);
        makeTestDirectoryWithSddl(root, cacheSddl);
        makeTestDirectoryWithSddl(cache, cacheLevelSddl);
    }
    void fillCache(const std::wstring& directory) {
        for (const wchar_t* name : cacheFiles) writeTestFile(directory + L"\\" + name, "left by a download");
    }
    // One answer for the whole list, download.lock included: either all thirteen names are there
    // or none is.
    void expectEveryFile(const std::wstring& directory, bool present) {
        for (const wchar_t* name : cacheFiles) {
            EXPECT_EQ(testPathExists(directory + L"\\" + name), present) << narrowForTrace(name);
        }
    }

    TestMachine machine;
    std::wstring product, root, cache;
};

TEST_F(CleanupTest, RemovesEveryListedFileAndTheDirectory) {
    QM_REQUIRE_KEPT_SECURITY();
    enum class State { everyFile, empty, missing };
    struct Row {
        const char* label;
        State state;
    };
    const Row rows[] = {
        {"every file a download leaves", State::everyFile},
        {"empty", State::empty},
        {"not created yet", State::missing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        removeTestTree(product);
        resetCancelProbe();
        // In the missing state not even the product folder exists, yet the cache root is expected
        // below. Cleanup therefore makes the levels as a download would, and then takes away just
        // the cache directory.
        if (row.state != State::missing) makeCache();
        if (row.state == State::everyFile) fillCache(cache);

        EXPECT_NO_THROW(runCleanup(cache));
        EXPECT_FALSE(testPathExists(cache));
        // The parents stay for the next download.
        EXPECT_TRUE(testPathExists(root));
    }
}

TEST_F(CleanupTest, AnythingUnlistedKeepsTheDirectory) {
    QM_REQUIRE_KEPT_SECURITY();
    struct Row {
        const char* label;
        bool directory;
        const wchar_t* name;
    };
    // The segment names are a fixed list from 0 to 3 and not a pattern, so segment-4.part counts
    // as a stranger's file although it looks like the others.
    const Row rows[] = {
        {"an extra file", false, L"notes.txt"},
        {"a fifth segment file", false, L"segment-4.part"},
        {"a subdirectory", true, L"sub"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        removeTestTree(product);
        resetCancelProbe();
        makeCache();
        fillCache(cache);
        const std::wstring extra = cache + L"\\" + row.name;
        if (row.directory) {
            makeTestDirectory(extra);
        } else {
            writeTestFile(extra, "someone else's");
        }

        // The listed files go first and the directory last, without recursion. The error comes
        // from that last step, which is why cleanup reports failure although the files it knows
        // are already gone.
        QM_EXPECT_FAILURE(runCleanup(cache), FailureKind::system, ERROR_DIR_NOT_EMPTY);
        expectEveryFile(cache, false);
        EXPECT_TRUE(testPathExists(extra));
        EXPECT_TRUE(testPathExists(cache));
    }
}

TEST_F(CleanupTest, DeletesNothingWhileADownloadHoldsTheLock) {
    QM_REQUIRE_KEPT_SECURITY();
    makeCache();
    fillCache(cache);
    // Share mode 0 excludes a second opener in this process too.
    HANDLE lock = CreateFileW((cache + L"\\download.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();
    // Cleanup has to get the lock before it deletes anything. With the lock held elsewhere, the
    // sharing violation from opening it is passed on as the failure.
    QM_EXPECT_FAILURE(runCleanup(cache), FailureKind::system, ERROR_SHARING_VIOLATION);
    CloseHandle(lock);
    expectEveryFile(cache, true);
    // Checks the content as well as the presence: a cleanup that is turned away must not write its
    // own status over the download's.
    EXPECT_EQ(readTestFile(cache + L"\\status.txt"), "left by a download");

    // Once the download has ended, cleanup finishes the job.
    resetCancelProbe();
    EXPECT_NO_THROW(runCleanup(cache));
    EXPECT_FALSE(testPathExists(cache));
}

TEST_F(CleanupTest, DeletesNothingOutsideTheAllowedCacheDirectory) {
    // Carries the right digest as its name and the right files inside. Its location is the one
    // thing wrong with it, so a check of the last path component would not be enough.
    const std::wstring lookalike = machine.scratch() + L"\\" + std::wstring(releaseInfo.expectedSha256);
    makeTestDirectory(lookalike);
    fillCache(lookalike);
    struct Row {
        const char* label;
        std::wstring cacheDir;
    };
    const Row rows[] = {
        {"a look-alike elsewhere", lookalike},
        {"the cache with a trailing backslash", cache + L"\\"},
        {"the cache root", root},
        {"a stream of the cache", cache + L":x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        resetCancelProbe();
        QM_EXPECT_FAILURE(runCleanup(row.cacheDir), FailureKind::system, ERROR_BAD_PATHNAME);
        // The path is refused before any level is created, so the test needs no kept descriptors
        // and no planted cache.
        EXPECT_FALSE(testPathExists(product));
    }
    // Checked once after the loop, as the files are not put back between rows: a loss in any row
    // would still show here.
    expectEveryFile(lookalike, true);
}

TEST_F(CleanupTest, DeletesNothingUnderAnUntrustedLevel) {
    QM_REQUIRE_KEPT_SECURITY();
    const wchar_t* usersWrite = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FW;;;BU)";
    const wchar_t* userOwned = L"O:S-1-5-21-1-2-3-1001G:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    struct Row {
        const char* label;
        const wchar_t* productSddl;
        const wchar_t* rootSddl;
        const wchar_t* cacheLevelSddl;
    };
    // One level is spoiled in each row and the other two are good, so cleanup has to judge all
    // three. The files lie in the cache directory even when the fault is two levels up.
    const Row rows[] = {
        {"product folder writable by Users", usersWrite, cacheSddl, cacheSddl},
        {"cache root owned by a user", cacheSddl, userOwned, cacheSddl},
        {"cache directory writable by Users", cacheSddl, cacheSddl, usersWrite},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        removeTestTree(product);
        resetCancelProbe();
        makeTestDirectoryWithSddl(product, row.productSddl);
        makeTestDirectoryWithSddl(root, row.rootSddl);
        makeTestDirectoryWithSddl(cache, row.cacheLevelSddl);
        fillCache(cache);
        QM_EXPECT_FAILURE(runCleanup(cache), FailureKind::system, ERROR_ACCESS_DENIED);
        // Nothing at all may be gone: the levels are judged before the first file is deleted.
        expectEveryFile(cache, true);
    }
}

// A link at any name stops cleanup there without following it. Put at each
// name in turn, it also shows the order of removal: exactly the names before
// it are gone.
TEST_F(CleanupTest, StopsAtALinkAndReleasesTheLock) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    // Holds the names of cacheFiles without download.lock, which cleanup keeps for itself while it
    // removes the rest. The order matters here, unlike in cacheFiles, where the tests just go
    // through the names.
    const wchar_t* const removalOrder[] = {
        L"segment-0.part", L"segment-1.part", L"segment-2.part", L"segment-3.part", L"segments.validator.txt",
        L"payload.7z",     L"payload.bin",    L"payload.part",   L"validator.txt",  L"status.txt",
        L"status.tmp",     L"cancel.flag",
    };
    const std::wstring victim = machine.scratch() + L"\\victim";
    for (size_t linked = 0; linked < std::size(removalOrder); ++linked) {
        SCOPED_TRACE(narrowForTrace(removalOrder[linked]));
        removeTestTree(product);
        makeCache();
        fillCache(cache);
        writeTestFile(victim, "not the download's");
        const std::wstring link = cache + L"\\" + removalOrder[linked];
        // The plain file from fillCache() has to go first, since a link cannot be created over an
        // existing name.
        ASSERT_TRUE(DeleteFileW(link.c_str()));
        ASSERT_TRUE(CreateSymbolicLinkW(link.c_str(), victim.c_str(), 0));

        QM_EXPECT_FAILURE(runCleanup(cache), FailureKind::system, ERROR_ACCESS_DENIED);
        // Deleting or emptying the file through the link would show here.
        EXPECT_EQ(readTestFile(victim), "not the download's");
        for (size_t i = 0; i < std::size(removalOrder); ++i) {
            // With the link at index 5, payload.7z, the four segments and their validator are
            // gone, while payload.7z and the six names after it remain. The link itself is among
            // those left.
            EXPECT_EQ(testPathExists(cache + L"\\" + removalOrder[i]), i >= linked) << narrowForTrace(removalOrder[i]);
        }
        EXPECT_TRUE(testPathExists(cache + L"\\download.lock"));
        // A lock handle left open would keep the next download out.
        HANDLE lock = CreateFileW((cache + L"\\download.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Opened with share mode 0, which succeeds only if cleanup closed its own handle on the
        // way out through the exception.
        EXPECT_NE(lock, INVALID_HANDLE_VALUE) << GetLastError();
        if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
        resetCancelProbe();
    }
}

TEST_F(CleanupTest, WhereDescriptorsAreNotKeptTheCacheIsRefused) {
    // The reverse of the usual condition: this runs just where descriptors are lost, and skips
    // where the other tests can plant them.
    if (TestMachine::keepsSecurity()) {
        GTEST_SKIP() << "stock Wine's verdict on the directories it creates (QM_WINE_STOCK=1 tools/test)";
    }
    // Stock Wine's CreateDirectoryW drops the descriptor and reports an
    // ordinary user as owner: the product folder is refused and nothing is
    // removed.
    QM_EXPECT_FAILURE(runCleanup(cache), FailureKind::system, ERROR_ACCESS_DENIED);
    // The refusal comes at the product folder, so no level below it may have been made.
    EXPECT_FALSE(testPathExists(root));
}

}  // namespace
