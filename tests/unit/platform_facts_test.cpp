// Answers of Windows calls that the program and its example installer rely
// on and that are easy to get wrong: names, paths, pipes, text conversion and
// the system's random generator. The same rows run on
// the Linux stand-in and, in the Windows build, under Wine, so each row is a
// fact that both give. Where Wine and Windows part, the row says so.
#include <functional>
#include <string>
#include <vector>

#include "test_machine.h"

#include <bcrypt.h>

namespace {

// A name no other test process uses: under Wine, processes running at the
// same time share one namespace of kernel objects.
std::wstring uniqueEventName(const wchar_t* stem) {
    return std::wstring(L"Local\\QuellmarkFacts-") + std::to_wstring(GetCurrentProcessId()) + L"-" + stem;
}

TEST(KernelObjectNames, EventNamesAreCaseSensitive) {
    TestMachine machine;
    const std::wstring created = uniqueEventName(L"Cancel-00fF");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, created.c_str());
    ASSERT_NE(event, nullptr) << GetLastError();
    struct Row {
        const char* label;
        std::wstring name;
        DWORD error;  // 0: opened
    };
    const Row rows[] = {
        {"same name", created, 0},
        {"hex digit in other case", uniqueEventName(L"Cancel-00ff"), ERROR_FILE_NOT_FOUND},
        {"all upper case", uniqueEventName(L"CANCEL-00FF"), ERROR_FILE_NOT_FOUND},
        {"another digit", uniqueEventName(L"Cancel-00fe"), ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SetLastError(ERROR_SUCCESS);
        HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, row.name.c_str());
        if (row.error == 0) {
            EXPECT_NE(opened, nullptr) << GetLastError();
        } else {
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(GetLastError(), row.error);
        }
        if (opened != nullptr) CloseHandle(opened);
    }
    CloseHandle(event);
}

// The example installer refuses a cancel-event name that is already taken
// (someone else could hold or signal that event), and signals its own.
TEST(KernelObjectNames, CreatingATakenNameOpensItAndSaysSo) {
    TestMachine machine;
    const std::wstring name = uniqueEventName(L"Cancel-0123abcd");
    SetLastError(ERROR_INVALID_FUNCTION);
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(first, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(second, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(waiter, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(second));
    // Manual reset: every wait sees it, through every handle.
    EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    for (HANDLE handle : {waiter, second, first}) CloseHandle(handle);
}

// Two handles on one named event are one object: a set or reset through one
// is seen by the next wait on the other; a manual-reset event stays
// signalled, and an auto-reset one lets exactly one wait through.
TEST(KernelObjectNames, HandlesOfANamedEventShareItsStateAndItsResetKind) {
    TestMachine machine;
    struct Row {
        const char* label;
        BOOL manualReset;
        DWORD secondWait;  // the next wait after one that saw the signal
    };
    const Row rows[] = {
        {"manual reset", TRUE, WAIT_OBJECT_0},
        {"auto reset", FALSE, WAIT_TIMEOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring name = uniqueEventName(row.manualReset ? L"Shared-m" : L"Shared-a");
        HANDLE creator = CreateEventW(nullptr, row.manualReset, FALSE, name.c_str());
        ASSERT_NE(creator, nullptr) << GetLastError();
        HANDLE waiter = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
        ASSERT_NE(waiter, nullptr) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        ASSERT_TRUE(SetEvent(creator));
        EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(waiter, 0), row.secondWait);
        EXPECT_EQ(WaitForSingleObject(creator, 0), row.secondWait);
        ASSERT_TRUE(SetEvent(waiter));
        ASSERT_TRUE(ResetEvent(creator));
        EXPECT_EQ(WaitForSingleObject(waiter, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // Opening it again keeps the kind it was made with.
        SetLastError(ERROR_SUCCESS);
        HANDLE again = CreateEventW(nullptr, !row.manualReset, TRUE, name.c_str());
        ASSERT_NE(again, nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the initial state was applied";
        ASSERT_TRUE(SetEvent(again));
        EXPECT_EQ(WaitForSingleObject(creator, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(creator, 0), row.secondWait);
        for (HANDLE handle : {again, waiter, creator}) CloseHandle(handle);
    }
}

// Measured under Wine 8.0; Windows documents the same trimming.
TEST(FullPaths, TrailingPeriodsAndSpacesAreTrimmedAsWindowsDoes) {
    struct Row {
        const wchar_t* input;
        const wchar_t* expected;
    };
    const Row rows[] = {
        // The last segment loses every trailing period and space ...
        {L"C:\\pa \\x. \\y. . ", L"C:\\pa \\x. \\y"},
        {L"C:\\a\\b.", L"C:\\a\\b"},
        {L"C:\\a. \\b..", L"C:\\a. \\b"},
        {L"C:\\a\\b\\ ", L"C:\\a\\b\\"},
        {L"C:\\a\\...", L"C:\\a\\"},
        // ... unless the path ends in a separator; a segment before a
        // separator loses one trailing period and keeps its spaces.
        {L"C:\\a\\b. \\", L"C:\\a\\b. \\"},
        {L"C:\\a \\", L"C:\\a \\"},
        {L"C:\\a.\\b", L"C:\\a\\b"},
        {L"C:\\a..\\b", L"C:\\a.\\b"},
        {L"C:\\a.\\", L"C:\\a\\"},
        {L"C:\\a\\b..\\", L"C:\\a\\b.\\"},
        {L"C:\\a\\ \\b", L"C:\\a\\ \\b"},
        // Only "." and ".." themselves are relative segments.
        {L"C:\\a\\. \\b", L"C:\\a\\. \\b"},
        {L"C:\\a\\.. \\b", L"C:\\a\\.. \\b"},
        {L"C:\\a\\.\\", L"C:\\a\\"},
        {L"C:\\a\\..\\", L"C:\\"},
        {L"C:\\a\\b\\.", L"C:\\a\\b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.input));
        wchar_t buffer[MAX_PATH + 1] = {};
        const DWORD length = GetFullPathNameW(row.input, MAX_PATH + 1, buffer, nullptr);
        ASSERT_NE(length, 0u) << GetLastError();
        EXPECT_EQ(std::wstring(buffer, length), row.expected);
    }
}

class FileNames : public ::testing::Test {
protected:
    std::wstring path(const std::wstring& name) const { return machine.scratch() + L"\\" + name; }
    TestMachine machine;
};

// A call and the error it must end with; 0 for success. Under Wine a few
// answers differ from Windows' and the row says what Wine gives.
struct CallRow {
    const char* label;
    std::function<bool()> call;
    DWORD error;
    DWORD wineError = 0;  // when not the same as `error`
};

void expectCalls(const std::vector<CallRow>& rows) {
    for (const CallRow& row : rows) {
        SCOPED_TRACE(row.label);
        SetLastError(ERROR_SUCCESS);
        const bool succeeded = row.call();
        const DWORD error = GetLastError();
        const DWORD expected = !TestMachine::standIn() && row.wineError != 0 ? row.wineError : row.error;
        if (expected == 0) {
            EXPECT_TRUE(succeeded) << "error " << error;
        } else {
            EXPECT_FALSE(succeeded);
            EXPECT_EQ(error, expected);
        }
    }
}

bool opens(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool hasAttributes(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Measured under Wine 8.0, whose table of upper cases (RtlUpcaseUnicodeChar)
// is the one NTFS compares names with: letters beyond ASCII fold, but only
// where upper and lower case map to each other; nothing beyond the BMP folds.
TEST_F(FileNames, LookupsIgnoreCaseAsNtfsDoes) {
    struct Row {
        const char* label;
        std::wstring made;
        std::wstring asked;
        bool found;
    };
    const Row rows[] = {
        {"ASCII", L"payload.7z", L"PAYLOAD.7Z", true},
        {"Latin-1", L"\u00fcn\u00ef", L"\u00dcN\u00cf", true},
        {"y with diaeresis", L"\u00ff", L"\u0178", true},
        {"Armenian", L"\u0561", L"\u0531", true},
        {"fullwidth", L"\uff41", L"\uff21", true},
        {"circled", L"\u24d0", L"\u24b6", true},
        {"Greek with ypogegrammeni", L"\u1f80", L"\u1f88", true},
        {"long s is no s", L"s", L"\u017f", false},
        {"Kelvin sign is no k", L"k", L"\u212a", false},
        {"dotless i is no I", L"\u0131", L"I", false},
        {"final sigma is no capital sigma", L"\u03c2", L"\u03a3", false},
        {"micro sign is no capital mu", L"\u00b5", L"\u039c", false},
        {"title-case digraph is no capital one", L"\u01c5", L"\u01c4", false},
        {"sharp s is no SS", L"\u00df", L"SS", false},
        {"beyond the BMP", L"\U00010428", L"\U00010400", false},
    };
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring prefix = std::to_wstring(++serial) + L"-";
        makeTestDirectory(path(prefix + row.made));
        EXPECT_EQ(hasAttributes(path(prefix + row.asked)), row.found);
        EXPECT_EQ(opens(path(prefix + row.asked), FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
                  row.found);
    }
}

TEST_F(FileNames, CreatingANameThatExistsInAnotherCaseFails) {
    makeTestDirectory(path(L"\u00fcn\u00ef"));
    writeTestFile(path(L"\u00e9t\u00e9.txt"), "kept");
    writeTestFile(path(L"other"), "other");
    const std::wstring directory = path(L"\u00dcN\u00cf"), file = path(L"\u00c9T\u00c9.TXT");
    expectCalls({
        {"CreateDirectoryW, over a directory", [&] { return CreateDirectoryW(directory.c_str(), nullptr) != FALSE; },
         ERROR_ALREADY_EXISTS},
        {"CreateDirectoryW, over a file", [&] { return CreateDirectoryW(file.c_str(), nullptr) != FALSE; },
         ERROR_ALREADY_EXISTS},
        // CREATE_NEW says "file exists", as for the same name in the same case.
        {"CreateFileW CREATE_NEW, over a file", [&] { return opens(file, GENERIC_WRITE, CREATE_NEW); },
         ERROR_FILE_EXISTS},
        {"CreateFileW CREATE_NEW, over a directory", [&] { return opens(directory, GENERIC_WRITE, CREATE_NEW); },
         ERROR_FILE_EXISTS},
        {"MoveFileExW onto a file", [&] { return MoveFileExW(path(L"other").c_str(), file.c_str(), 0) != FALSE; },
         ERROR_ALREADY_EXISTS},
        {"MoveFileExW onto a directory",
         [&] { return MoveFileExW(path(L"other").c_str(), directory.c_str(), 0) != FALSE; }, ERROR_ALREADY_EXISTS},
    });
    EXPECT_EQ(readTestFile(path(L"\u00e9t\u00e9.txt")), "kept");
    EXPECT_EQ(readTestFile(path(L"other")), "other");
}

TEST_F(FileNames, ABackslashAfterAFileNameNamesNoFile) {
    writeTestFile(path(L"file"), "kept");
    writeTestFile(path(L"other"), "other");
    makeTestDirectory(path(L"dir"));
    const std::wstring file = path(L"file\\"), missing = path(L"missing\\"), other = path(L"other");
    expectCalls({
        {"CreateFileW, read", [&] { return opens(file, GENERIC_READ, OPEN_EXISTING); }, ERROR_INVALID_NAME},
        {"CreateFileW, attributes only", [&] { return opens(file, FILE_READ_ATTRIBUTES, OPEN_EXISTING); },
         ERROR_INVALID_NAME},
        {"CreateFileW, the link itself",
         [&] { return opens(file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT); }, ERROR_INVALID_NAME},
        {"CreateFileW, OPEN_ALWAYS", [&] { return opens(file, GENERIC_WRITE, OPEN_ALWAYS); }, ERROR_INVALID_NAME},
        {"CreateFileW, creating a missing name", [&] { return opens(missing, GENERIC_WRITE, CREATE_NEW); },
         ERROR_INVALID_NAME},
        {"CreateFileW, OPEN_ALWAYS on a missing name", [&] { return opens(missing, GENERIC_WRITE, OPEN_ALWAYS); },
         ERROR_INVALID_NAME},
        {"CreateFileW, opening a missing name", [&] { return opens(missing, GENERIC_READ, OPEN_EXISTING); },
         ERROR_FILE_NOT_FOUND},
        // Wine asks the Unix file system here, which says "not a directory".
        {"GetFileAttributesW", [&] { return hasAttributes(file); }, ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND},
        {"GetFileAttributesW, a missing name", [&] { return hasAttributes(missing); }, ERROR_FILE_NOT_FOUND},
        {"GetFileAttributesW, below the file", [&] { return hasAttributes(file + L"x"); }, ERROR_PATH_NOT_FOUND},
        {"DeleteFileW", [&] { return DeleteFileW(file.c_str()) != FALSE; }, ERROR_INVALID_NAME},
        {"RemoveDirectoryW", [&] { return RemoveDirectoryW(file.c_str()) != FALSE; }, ERROR_INVALID_NAME},
        {"MoveFileExW from it", [&] { return MoveFileExW(file.c_str(), path(L"moved").c_str(), 0) != FALSE; },
         ERROR_INVALID_NAME},
        {"MoveFileExW of a file to a name with a backslash",
         [&] { return MoveFileExW(other.c_str(), path(L"moved\\").c_str(), 0) != FALSE; }, ERROR_DIRECTORY},
        {"MoveFileExW onto it",
         [&] { return MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE; },
         ERROR_DIRECTORY},
        {"CreateDirectoryW", [&] { return CreateDirectoryW(file.c_str(), nullptr) != FALSE; }, ERROR_ALREADY_EXISTS},
        // A directory may be named with a backslash.
        {"GetFileAttributesW of a directory", [&] { return hasAttributes(path(L"dir\\")); }, 0},
        {"CreateFileW of a directory",
         [&] { return opens(path(L"dir\\"), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS); }, 0},
        {"CreateDirectoryW of a new directory",
         [&] { return CreateDirectoryW(path(L"new\\").c_str(), nullptr) != FALSE; }, 0},
    });
    EXPECT_EQ(readTestFile(path(L"file")), "kept");
    EXPECT_EQ(readTestFile(path(L"other")), "other");
}

// The segmented download asks how much room the cache's volume has, with the
// cache directory's own path (no trailing backslash): the answer is a volume's.
TEST_F(FileNames, FreeSpaceIsAskedOfAnyDirectoryOnTheVolume) {
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(machine.scratch().c_str(), &available, &total, &free)) << GetLastError();
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(available.QuadPart, total.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    // Each figure may be left out.
    ULARGE_INTEGER again{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(machine.scratch().c_str(), &again, nullptr, nullptr));
    // A path that is not there fails (the program reads no code from it).
    EXPECT_FALSE(GetDiskFreeSpaceExW(path(L"missing\\below").c_str(), &again, nullptr, nullptr));
    // The cluster, which the room check counts once for each file it keeps,
    // is asked of the same directory: a power of two of 512 bytes or more.
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(machine.scratch().c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                  &totalClusters))
        << GetLastError();
    const DWORD cluster = sectorsPerCluster * bytesPerSector;
    EXPECT_GE(cluster, 512u);
    EXPECT_EQ(cluster & (cluster - 1), 0u) << cluster;
    EXPECT_LE(freeClusters, totalClusters);
    EXPECT_FALSE(GetDiskFreeSpaceW(path(L"missing\\below").c_str(), &sectorsPerCluster, &bytesPerSector,
                                   &freeClusters, &totalClusters));
    if (TestMachine::standIn()) {
        // The stand-in's setting plays a nearly full disk.
        machine.setSetting("QM_PLATFORM_DISK_FREE_BYTES", "12345");
        EXPECT_TRUE(GetDiskFreeSpaceExW(machine.scratch().c_str(), &again, nullptr, nullptr));
        machine.setSetting("QM_PLATFORM_DISK_FREE_BYTES", "");
        EXPECT_EQ(again.QuadPart, 12345u);
    }
}

// What an open handle keeps others from doing, by its share mode: the
// program's lock file is opened with share mode 0, and an installer reading
// the status file without FILE_SHARE_DELETE holds off its replacement. The
// guide's check for another instance opens the lock without sharing: for
// reading it fails with 32; with access 0 it asks for nothing, takes no part
// in the sharing check and opens, so it cannot tell.
TEST_F(FileNames, AnOpenHandleRefusesWhatItsShareModeDoesNotShare) {
    enum Action { openForRead, openForWrite, lockCheckForRead, lockCheckWithoutAccess, deleteIt, moveIt, replaceIt };
    struct Row {
        const char* label;
        DWORD heldAccess;
        DWORD heldShare;
        Action action;
        DWORD error;
        DWORD wineError = 0;  // when not the same as `error`
    };
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const Row rows[] = {
        {"share mode 0: a second open, sharing everything", GENERIC_READ | GENERIC_WRITE, 0, openForRead,
         ERROR_SHARING_VIOLATION},
        {"share mode 0: the lock check, for reading and sharing nothing", GENERIC_READ | GENERIC_WRITE, 0,
         lockCheckForRead, ERROR_SHARING_VIOLATION},
        {"share mode 0: an open with access 0 and sharing nothing", GENERIC_READ | GENERIC_WRITE, 0,
         lockCheckWithoutAccess, 0},
        {"a reader sharing reads: another reader", GENERIC_READ, FILE_SHARE_READ, openForRead, 0},
        {"a reader sharing reads: a writer", GENERIC_READ, FILE_SHARE_READ, openForWrite, ERROR_SHARING_VIOLATION},
        {"a writer sharing reads: another writer", GENERIC_WRITE, FILE_SHARE_READ, openForWrite,
         ERROR_SHARING_VIOLATION},
        {"a reader without delete sharing: DeleteFileW", GENERIC_READ, FILE_SHARE_READ, deleteIt,
         ERROR_SHARING_VIOLATION},
        {"a reader without delete sharing: MoveFileExW of it", GENERIC_READ, FILE_SHARE_READ, moveIt,
         ERROR_SHARING_VIOLATION},
        // Windows answers 5 for a replaced file that is open ([MS-FSCC]
        // 2.4.42, FileRenameInformation), 32 only for a held source; Wine
        // refuses to replace any open file with 5, whatever it shares.
        {"a reader without delete sharing: MoveFileExW onto it", GENERIC_READ, FILE_SHARE_READ, replaceIt,
         ERROR_ACCESS_DENIED},
        {"a reader sharing everything: DeleteFileW", GENERIC_READ, all, deleteIt, 0},
        {"a reader sharing everything: MoveFileExW of it", GENERIC_READ, all, moveIt, 0},
    };
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring stem = path(L"held-" + std::to_wstring(++serial));
        const std::wstring held = stem + L".txt", other = stem + L".new";
        writeTestFile(held, "held");
        writeTestFile(other, "other");
        HANDLE handle = CreateFileW(held.c_str(), row.heldAccess, row.heldShare, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        SetLastError(ERROR_SUCCESS);
        bool succeeded = false;
        switch (row.action) {
        case openForRead:
        case openForWrite: {
            const DWORD access = row.action == openForRead ? GENERIC_READ : GENERIC_WRITE;
            HANDLE second = CreateFileW(held.c_str(), access, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
            succeeded = second != INVALID_HANDLE_VALUE;
            if (succeeded) CloseHandle(second);
            break;
        }
        case lockCheckForRead:
        case lockCheckWithoutAccess: {
            const DWORD access = row.action == lockCheckForRead ? GENERIC_READ : 0;
            HANDLE second = CreateFileW(held.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            succeeded = second != INVALID_HANDLE_VALUE;
            if (succeeded) CloseHandle(second);
            break;
        }
        case deleteIt: succeeded = DeleteFileW(held.c_str()) != FALSE; break;
        case moveIt: succeeded = MoveFileExW(held.c_str(), (stem + L".moved").c_str(), 0) != FALSE; break;
        case replaceIt:
            succeeded = MoveFileExW(other.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
            break;
        }
        const DWORD error = GetLastError();
        CloseHandle(handle);
        const DWORD expected = !TestMachine::standIn() && row.wineError != 0 ? row.wineError : row.error;
        if (expected == 0) {
            EXPECT_TRUE(succeeded) << "error " << error;
        } else {
            EXPECT_FALSE(succeeded);
            EXPECT_EQ(error, expected);
            EXPECT_EQ(readTestFile(held), "held") << "the refused call changed the file";
        }
    }
}

TEST(Pipes, WritingToAPipeWhoseReaderHasGoneFailsWith232) {
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0)) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "ab", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);
    CloseHandle(reader);
    // Twice: the first failure must not have ended the process either.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        written = 7;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(WriteFile(writer, "cd", 2, &written, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
        EXPECT_EQ(written, 0u);
    }
    CloseHandle(writer);
}

TEST(Pipes, ReadingAPipeWhoseWriterHasGoneEndsWith109) {
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0)) << GetLastError();
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(writer, "ab", 2, &count, nullptr));
    CloseHandle(writer);
    char buffer[8] = {};
    EXPECT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "ab");
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReadFile(reader, buffer, sizeof(buffer), &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(count, 0u);
    CloseHandle(reader);
}

// The example installer hands a child the write end of a pipe and keeps the
// read end to itself; what reaches the child is tested with the stand-in's
// processes.
TEST(Pipes, InheritanceIsAFlagOfEachEnd) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, &inherit, 0)) << GetLastError();
    DWORD flags = 7;
    ASSERT_TRUE(GetHandleInformation(reader, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0)) << GetLastError();
    ASSERT_TRUE(GetHandleInformation(reader, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_TRUE(GetHandleInformation(writer, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT)) << "the other end changed too";
    CloseHandle(reader);
    CloseHandle(writer);

    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0)) << GetLastError();
    for (HANDLE end : {reader, writer}) {
        ASSERT_TRUE(GetHandleInformation(end, &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "no security attributes: not inheritable";
    }
    ASSERT_TRUE(SetHandleInformation(writer, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(GetHandleInformation(writer, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
    CloseHandle(reader);
    CloseHandle(writer);
    SetLastError(ERROR_SUCCESS);
    // A value no handle has (a closed one could be reused at once).
    EXPECT_FALSE(SetHandleInformation(reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFF0}), HANDLE_FLAG_INHERIT, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The example installer names its cancel event from these bytes.
TEST(SystemRandom, ThePreferredGeneratorNeedsNoProviderAndRefusesMisuse) {
    UCHAR first[32] = {}, second[32] = {};
    ASSERT_EQ(BCryptGenRandom(nullptr, first, sizeof first, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
    ASSERT_EQ(BCryptGenRandom(nullptr, second, sizeof second, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
    // Two draws of 256 bits agree by chance with probability 2^-256.
    EXPECT_NE(std::string(first, first + sizeof first), std::string(second, second + sizeof second));
    const UCHAR zero[32] = {};
    EXPECT_NE(std::string(first, first + sizeof first), std::string(zero, zero + sizeof zero));

    BCRYPT_ALG_HANDLE sha256 = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
    struct Row {
        const char* label;
        BCRYPT_ALG_HANDLE algorithm;
        PUCHAR buffer;
        ULONG flags;
        NTSTATUS expected;
    };
    const Row rows[] = {
        {"no provider and no flag", nullptr, first, 0, static_cast<NTSTATUS>(STATUS_INVALID_HANDLE)},
        {"a hash provider", sha256, first, 0, static_cast<NTSTATUS>(STATUS_INVALID_HANDLE)},
        {"no buffer", nullptr, nullptr, BCRYPT_USE_SYSTEM_PREFERRED_RNG,
         static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BCryptGenRandom(row.algorithm, row.buffer, 16, row.flags), row.expected);
    }
    BCryptCloseAlgorithmProvider(sha256, 0);
}

// Code points of wide text, whatever the width of wchar_t.
std::u32string codePointsOf(const wchar_t* text, int length) {
    std::u32string points;
    for (int i = 0; i < length; ++i) {
        const auto unit = static_cast<char32_t>(text[i]);
        if (sizeof(wchar_t) == 2 && unit >= 0xD800 && unit < 0xDC00 && i + 1 < length) {
            points.push_back(0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00));
        } else {
            points.push_back(unit);
        }
    }
    return points;
}

// The rows are Wine 8.0's answers. It counts one U+FFFD for a lead byte
// together with a second byte that makes the sequence invalid, where the
// Unicode standard's advice counts one for each byte ("\xe0\x80\xaf": two,
// not three); what matters is that no invalid form becomes a character.
TEST(TextConversion, InvalidUtf8BecomesOneReplacementPerInvalidSequence) {
    struct Row {
        const char* label;
        std::string bytes;
        std::u32string expected;
    };
    const Row rows[] = {
        {"overlong slash", "\xc0\xaf", U"\uFFFD\uFFFD"},
        {"overlong slash in three bytes", "\xe0\x80\xaf", U"\uFFFD\uFFFD"},
        {"overlong in two bytes", "\xc1\xbf", U"\uFFFD\uFFFD"},
        {"overlong in four bytes", "\xf0\x8f\xbf\xbf", U"\uFFFD\uFFFD\uFFFD"},
        {"high surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD"},
        {"low surrogate", "\xed\xbf\xbf", U"\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"lead byte beyond F4", "\xf5\x80", U"\uFFFD\uFFFD"},
        {"five-byte form", "\xf8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lone continuation byte", "\x80", U"\uFFFD"},
        {"byte FF", "a\xff" "b", U"a\uFFFDb"},
        {"sequence cut by an ASCII letter", "\xe2\x82" "a", U"\uFFFDa"},
        {"sequence cut by the end", "\xf0\x9f\x98", U"\uFFFD"},
        {"lead byte at the end", "\xc2", U"\uFFFD"},
        {"smallest three-byte form", "\xe0\xa0\x80", U"\u0800"},
        {"U+FFFF", "\xef\xbf\xbf", U"\uFFFF"},
        {"smallest four-byte form", "\xf0\x90\x80\x80", U"\U00010000"},
        {"astral character", "a\xf0\x9f\x98\x80", U"a\U0001F600"},
        {"largest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        wchar_t wide[32] = {};
        const int length = MultiByteToWideChar(CP_UTF8, 0, row.bytes.data(), static_cast<int>(row.bytes.size()),
                                               wide, 32);
        ASSERT_GT(length, 0) << GetLastError();
        EXPECT_TRUE(codePointsOf(wide, length) == row.expected);
    }
}

}  // namespace
