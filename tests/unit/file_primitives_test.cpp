// The plain-file checks every cache file access relies on.
#include <string>

#include "core/ascii_text.h"
#include "core/failure.h"
#include "segmented/segment_files.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

namespace {

class FilePrimitivesTest : public ::testing::Test {
protected:
    void SetUp() override { resetCancelProbe(); }
    std::wstring path(const wchar_t* name) const { return joinPath(machine.scratch(), name); }

    TestMachine machine;
};

TEST_F(FilePrimitivesTest, OpenAlwaysCreatesAnEmptyPlainFile) {
    ScopedHandle file = openCheckedFile(path(L"new.bin"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(fileSize(file.get()), 0u);
    EXPECT_TRUE(testPathExists(path(L"new.bin")));
}

TEST_F(FilePrimitivesTest, RefusesADirectoryAndLeavesNoHandleOpen) {
    makeTestDirectory(path(L"dir"));
    QM_EXPECT_FAILURE(openCheckedFile(path(L"dir"), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ),
                      FailureKind::system, ERROR_ACCESS_DENIED);
    // Present but of the wrong kind is not the same as absent: both IfPresent calls must fail
    // here, where a missing name would let them return quietly.
    QM_EXPECT_FAILURE(requirePlainFileIfPresent(path(L"dir")), FailureKind::system, ERROR_ACCESS_DENIED);
    QM_EXPECT_FAILURE(deleteFileIfPresent(path(L"dir")), FailureKind::system, ERROR_ACCESS_DENIED);
    // A handle left open would keep the directory from being removed.
    EXPECT_TRUE(RemoveDirectoryW(path(L"dir").c_str())) << GetLastError();
}

TEST_F(FilePrimitivesTest, RefusesAFileWithASecondHardLink) {
    writeTestFile(path(L"payload.part"), "0123456789");
    // Gives the same file a second name, so a write through either one would show under both.
    ASSERT_TRUE(CreateHardLinkW(path(L"elsewhere").c_str(), path(L"payload.part").c_str(), nullptr));
    QM_EXPECT_FAILURE(openCheckedFile(path(L"payload.part"), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ),
                      FailureKind::system, ERROR_ACCESS_DENIED);
    QM_EXPECT_FAILURE(deleteFileIfPresent(path(L"payload.part")), FailureKind::system, ERROR_ACCESS_DENIED);
    QM_EXPECT_FAILURE(writeWholeFile(path(L"payload.part"), "x"), FailureKind::system, ERROR_ACCESS_DENIED);
    // Reading both names back shows that the refusal came before any change. Had writeWholeFile
    // truncated first and checked afterwards, the ten digits would be gone from both.
    EXPECT_EQ(readTestFile(path(L"payload.part")), "0123456789");
    EXPECT_EQ(readTestFile(path(L"elsewhere")), "0123456789");
}

TEST_F(FilePrimitivesTest, RefusesSymbolicLinksWithoutTouchingThem) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    writeTestFile(path(L"target.txt"), "target");
    makeTestDirectory(path(L"target-dir"));
    ASSERT_TRUE(CreateSymbolicLinkW(path(L"file-link").c_str(), path(L"target.txt").c_str(), 0));
    ASSERT_TRUE(CreateSymbolicLinkW(path(L"dir-link").c_str(), path(L"target-dir").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY));
    for (const wchar_t* name : {L"file-link", L"dir-link"}) {
        SCOPED_TRACE(testing::Message() << "link " << TestMachine::linuxPath(path(name)));
        // A followed file link would open target.txt without trouble, so for that link the refusal
        // can only come from a check on the link itself.
        QM_EXPECT_FAILURE(openCheckedFile(path(name), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ),
                          FailureKind::system, ERROR_ACCESS_DENIED);
        QM_EXPECT_FAILURE(deleteFileIfPresent(path(name)), FailureKind::system, ERROR_ACCESS_DENIED);
        QM_EXPECT_FAILURE(writeWholeFile(path(name), "planted"), FailureKind::system, ERROR_ACCESS_DENIED);
        QM_EXPECT_FAILURE(readSmallFile(path(name)), FailureKind::system, ERROR_ACCESS_DENIED);
        EXPECT_TRUE(testPathExists(path(name)));
    }
    // Had writeWholeFile gone through file-link, this would now read "planted".
    EXPECT_EQ(readTestFile(path(L"target.txt")), "target");
    QM_EXPECT_FAILURE(requireRealDirectory(path(L"dir-link")), FailureKind::system, ERROR_ACCESS_DENIED);
}

TEST_F(FilePrimitivesTest, ShareModeZeroExcludesEverySecondOpener) {
    // Share mode 0 makes the file work as a lock for as long as this handle is open, so the handle
    // has to live through every check up to the reset.
    ScopedHandle lock =
        openCheckedFile(path(L"download.lock"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
    QM_EXPECT_FAILURE(openCheckedFile(path(L"download.lock"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0),
                      FailureKind::system, ERROR_SHARING_VIOLATION);
    // Asking only to read and offering FILE_SHARE_READ does not help the second opener: the share
    // mode of the first handle has to permit the access too.
    QM_EXPECT_FAILURE(openCheckedFile(path(L"download.lock"), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ),
                      FailureKind::system, ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(path(L"download.lock").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Attribute-only opens take no part in sharing, as on Windows.
    requirePlainFileIfPresent(path(L"download.lock"));

    // The same open that failed above succeeds once the handle is closed, so the lock is held by
    // the handle and not by the existence of the file.
    lock.reset();
    ScopedHandle again = openCheckedFile(path(L"download.lock"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
    EXPECT_TRUE(again.valid());
}

TEST_F(FilePrimitivesTest, MissingPathsCountAsAbsent) {
    // These three calls pass by not throwing; GoogleTest reports an exception that escapes the
    // body as a failure.
    deleteFileIfPresent(path(L"missing"));
    requirePlainFileIfPresent(path(L"missing"));
    // Windows reports a missing parent as ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND, so both
    // codes have to count as absent.
    requirePlainFileIfPresent(path(L"no-such-dir\\missing"));
    EXPECT_EQ(readSmallFile(path(L"missing")), "");
    QM_EXPECT_FAILURE(openCheckedFile(path(L"missing"), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ),
                      FailureKind::system, ERROR_FILE_NOT_FOUND);
    QM_EXPECT_FAILURE(requireRealDirectory(path(L"missing")), FailureKind::system, ERROR_FILE_NOT_FOUND);
}

TEST_F(FilePrimitivesTest, ReadSmallFileReadsUpToTheLimitExactly) {
    struct Row {
        size_t size;
        bool fits;
    };
    // The limit is 4,096 bytes inclusive. One byte more is refused outright and not cut down to
    // the first 4,096.
    for (const Row row : {Row{0, true}, Row{1, true}, Row{4096, true}, Row{4097, false}}) {
        SCOPED_TRACE(testing::Message() << "size " << row.size);
        std::string bytes(row.size, 'v');
        // Ends the content in CR LF, so trimming or translating line ends would show as a
        // difference. Sizes 0 and 1 are left out because size - 2 would wrap around.
        if (row.size > 1) bytes[row.size - 2] = '\r', bytes[row.size - 1] = '\n';
        writeTestFile(path(L"validator.txt"), bytes);
        if (row.fits) {
            EXPECT_EQ(readSmallFile(path(L"validator.txt")), bytes);
            EXPECT_EQ(readStoredRecord(path(L"validator.txt")), bytes);
        } else {
            QM_EXPECT_FAILURE(readSmallFile(path(L"validator.txt")), FailureKind::system, ERROR_INVALID_DATA);
            // A record too long to read back matches nothing; it never fails the run.
            EXPECT_EQ(readStoredRecord(path(L"validator.txt")), "");
        }
    }
}

TEST_F(FilePrimitivesTest, WriteWholeFileReplacesTheWholeContent) {
    writeWholeFile(path(L"status.tmp"), "fresh");
    EXPECT_EQ(readTestFile(path(L"status.tmp")), "fresh");
    // Ten bytes replace a hundred: without truncation, 90 of the old letters would follow the
    // digits.
    writeTestFile(path(L"status.tmp"), std::string(100, 'o'));
    writeWholeFile(path(L"status.tmp"), "0123456789");
    EXPECT_EQ(readTestFile(path(L"status.tmp")), "0123456789");
}

TEST_F(FilePrimitivesTest, TruncateEmptiesAndRewinds) {
    writeTestFile(path(L"payload.part"), "abcdef");
    ScopedHandle file = openCheckedFile(path(L"payload.part"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                        FILE_SHARE_READ);
    truncateFile(file.get());
    EXPECT_EQ(fileSize(file.get()), 0u);
    DWORD written = 0;
    // This write starts at the file pointer, so truncateFile must leave it at 0. At offset 6 the
    // result would be six zero bytes and then "xy".
    ASSERT_TRUE(WriteFile(file.get(), "xy", 2, &written, nullptr));
    file.reset();
    EXPECT_EQ(readTestFile(path(L"payload.part")), "xy");
}

TEST_F(FilePrimitivesTest, JoinPathAddsOneBackslashWhateverTheDirectoryEndsWith) {
    EXPECT_EQ(joinPath(L"C:\\cache", L"payload.7z"), L"C:\\cache\\payload.7z");
    // joinPath does not look at how the directory ends, so a trailing backslash gives two in a
    // row. A caller that needs exactly one has to strip it first.
    EXPECT_EQ(joinPath(L"C:\\cache\\", L"payload.7z"), L"C:\\cache\\\\payload.7z");
}

TEST_F(FilePrimitivesTest, FullPathOfResolvesRelativePathsAndDots) {
    std::wstring relative, withSlashes;
    {
        ScopedCurrentDirectory current(machine.scratch());
        relative = fullPathOf(L"sub\\..\\file.txt");
        // Neither a nor b is created, so the path need not exist. Slashes become backslashes and
        // the trailing one is kept.
        withSlashes = fullPathOf(L"./a/b/");
    }
    EXPECT_TRUE(equalIgnoringAsciiCase(relative, machine.scratch() + L"\\file.txt"));
    EXPECT_TRUE(equalIgnoringAsciiCase(withSlashes, machine.scratch() + L"\\a\\b\\"));
    EXPECT_EQ(fullPathOf(L"C:\\x\\.\\y\\..\\z"), L"C:\\x\\z");
}

TEST_F(FilePrimitivesTest, RemoveSegmentFilesStopsAtTheFirstRefusal) {
    QM_REQUIRE_STAND_IN("symbolic links, which Wine does not create reliably");
    // Listed in the order of removal, because the checks below take index 1 as the point where it
    // stops.
    const wchar_t* const names[] = {L"segment-0.part", L"segment-1.part", L"segment-2.part", L"segment-3.part",
                                    L"segments.validator.txt"};
    removeSegmentFiles(machine.scratch());  // none present: nothing to do, nothing reported

    writeTestFile(path(L"elsewhere"), "victim");
    for (const wchar_t* name : names) writeTestFile(path(name), "segment");
    ASSERT_TRUE(DeleteFileW(path(L"segment-1.part").c_str()));
    ASSERT_TRUE(CreateSymbolicLinkW(path(L"segment-1.part").c_str(), path(L"elsewhere").c_str(), 0));

    QM_EXPECT_FAILURE(removeSegmentFiles(machine.scratch()), FailureKind::system, ERROR_ACCESS_DENIED);
    // Only the name before the link is gone. The removal neither skips the refused link to go on
    // with the rest nor restores what it has deleted.
    EXPECT_FALSE(testPathExists(path(names[0])));
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(testPathExists(path(names[i]))) << i;
    EXPECT_EQ(readTestFile(path(L"elsewhere")), "victim");
}

}  // namespace

namespace {

// WriteFile may succeed and write less (a full disk, a pipe); the last error
// then says nothing, so the check must supply a code of its own.
TEST(WholeWriteTest, AShortWriteFailsWithACodeOfItsOwn) {
    struct Row {
        DWORD written;
        size_t expected;
        bool fails;
    };
    // Equal counts pass, 0 of 0 included, so a count of zero is no error in itself.
    const Row rows[] = {{10, 10, false}, {0, 0, false}, {9, 10, true}, {0, 65536, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.written << " of " << row.expected);
        // With the last error cleared, a check that merely passed on GetLastError would report
        // ERROR_SUCCESS and fail the comparison of codes below.
        SetLastError(ERROR_SUCCESS);
        if (!row.fails) {
            EXPECT_NO_THROW(requireWholeWrite(row.written, row.expected));
            continue;
        }
        try {
            requireWholeWrite(row.written, row.expected);
            ADD_FAILURE() << "returned";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind, FailureKind::system);
            EXPECT_EQ(failure.code, static_cast<uint32_t>(ERROR_WRITE_FAULT));
            EXPECT_FALSE(failure.retryable);
        }
    }
}

}  // namespace
