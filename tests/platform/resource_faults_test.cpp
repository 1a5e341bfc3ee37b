// The resource faults a test machine can be given: a disk that fills up after
// so many bytes, a flush that fails on named files, handles that run out
// after so many bytes, a power cut at a chosen call. (An allocation that fails
// belongs to the programs' start-up: start_up_test.cpp.)
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_machine.h"

namespace {

constexpr DWORD ioDeviceError = 1117;  // ERROR_IO_DEVICE

// OPEN_ALWAYS keeps what an existing file holds, so a test that counts bytes from zero has to
// delete the file first. The caller closes the handle; a failed open comes back as
// INVALID_HANDLE_VALUE, not null.
HANDLE openForWriting(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// 0 when the whole write succeeded, else the error; written gets the count.
DWORD writeError(HANDLE file, size_t bytes, DWORD& written) {
    const std::string data(bytes, 'q');
    // A count that no write in these tests would produce. A refused write has to set it to 0
    // itself, and one that leaves it alone shows up as 12345.
    written = 12345;
    if (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return 0;
    return GetLastError();
}

// Each row clears the byte count, sets its limit, replays its writes over two open files and then
// compares the files' sizes.
TEST(StandInResourceFaults, TheDiskFillsAfterTheSetNumberOfBytes) {
    TestMachine machine;
    struct Write {
        int file;  // which of the two files
        size_t bytes;
        DWORD error;  // 0: the write succeeds
    };
    // The sizes count the successful writes alone, so a refused write that still left some bytes
    // behind would fail the row.
    struct Row {
        const char* label;
        const char* limit;
        std::vector<Write> writes;
        size_t sizes[2];  // the files' sizes afterwards
    };
    // Traced for the third row, with a limit of 1000: 900 bytes fit, 101 more would make 1001 and
    // are refused whole, 100 make exactly 1000 and fit, and then a single byte is too much.
    const Row rows[] = {
        {"unset: no limit", "", {{0, 300000, 0}, {1, 300000, 0}}, {300000, 300000}},
        {"one count over every file", "1000", {{0, 600, 0}, {1, 400, 0}, {0, 1, ERROR_DISK_FULL}}, {600, 400}},
        {"a write that does not fit writes nothing, a smaller one may still fit",
         "1000",
         {{0, 900, 0}, {1, 101, ERROR_DISK_FULL}, {1, 100, 0}, {0, 1, ERROR_DISK_FULL}},
         {900, 100}},
        {"an empty write always fits", "0", {{0, 0, 0}, {1, 1, ERROR_DISK_FULL}}, {0, 0}},
        {"not a number: no limit", "12k", {{0, 20000, 0}}, {20000, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring paths[2] = {machine.scratch() + L"\\a.part", machine.scratch() + L"\\b.part"};
        for (const std::wstring& path : paths) DeleteFileW(path.c_str());
        // The count starts when a write sees a value other than the last one.
        machine.setSetting("QM_PLATFORM_DISK_FULL_AFTER", "");
        // This write makes the empty value the last one seen, so the row's limit counts as new
        // even when the row before had the same one. Two neighbouring rows use "1000"; without the
        // reset the second would start with its 1000 bytes already spent and its first write of
        // 900 would fail.
        HANDLE reset = openForWriting(machine.scratch() + L"\\reset.part");
        DWORD ignored = 0;
        ASSERT_EQ(writeError(reset, 1, ignored), 0u);
        CloseHandle(reset);
        machine.setSetting("QM_PLATFORM_DISK_FULL_AFTER", row.limit);
        HANDLE files[2] = {openForWriting(paths[0]), openForWriting(paths[1])};
        ASSERT_NE(files[0], INVALID_HANDLE_VALUE);
        ASSERT_NE(files[1], INVALID_HANDLE_VALUE);
        for (const Write& write : row.writes) {
            DWORD written = 0;
            EXPECT_EQ(writeError(files[write.file], write.bytes, written), write.error) << write.bytes;
            EXPECT_EQ(written, write.error == 0 ? write.bytes : 0u);
        }
        for (int index = 0; index < 2; ++index) {
            LARGE_INTEGER size{};
            ASSERT_TRUE(GetFileSizeEx(files[index], &size));
            EXPECT_EQ(static_cast<size_t>(size.QuadPart), row.sizes[index]) << index;
            CloseHandle(files[index]);
        }
    }
}

TEST(StandInResourceFaults, AFullDiskLeavesPipesAndTheStandardHandlesAlone) {
    TestMachine machine;
    HANDLE reader = nullptr, writer = nullptr;
    // Nothing reads from this pipe, so the 8000 bytes written below have to fit into its buffer,
    // or the test would block.
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    HANDLE file = openForWriting(machine.scratch() + L"\\a.part");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    machine.setSetting("QM_PLATFORM_DISK_FULL_AFTER", "10");
    DWORD written = 0;
    EXPECT_EQ(writeError(writer, 4000, written), 0u);
    // 11 bytes exceed the limit of 10 on their own, which proves that the limit is in force while
    // the pipe takes 4000.
    EXPECT_EQ(writeError(file, 11, written), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(writeError(writer, 4000, written), 0u);
    // Standard error is no file on the emulated disk either.
    EXPECT_TRUE(WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\n", 1, &written, nullptr));
    CloseHandle(file);
    CloseHandle(writer);
    CloseHandle(reader);
}

// A read of a named file waits first, as on a slow disk; any other read
// does not: with a minute's delay named, it would not come back in time.
TEST(StandInResourceFaults, AReadWaitsOnTheNamedFilesOnly) {
    TestMachine machine;
    struct Row {
        const wchar_t* name;
        const char* setting;
        bool slowed;
    };
    const Row rows[] = {
        {L"payload.7z", "payload.7z,segment-0.part:300", true},
        {L"segment-0.part", "payload.7z,segment-0.part:300", true},
        {L"segment-1.part", "payload.7z,segment-0.part:60000", false},
        {L"payload.7z.old", "payload.7z:60000", false},  // whole names only
        {L"payload.7z", "payload.7z", false},            // no delay given
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.name));
        const std::wstring path = machine.scratch() + L"\\" + row.name;
        HANDLE writer = openForWriting(path);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        DWORD count = 0;
        EXPECT_EQ(writeError(writer, 100, count), 0u);
        CloseHandle(writer);
        machine.setSetting("QM_PLATFORM_SLOW_READS", row.setting);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        char buffer[100];
        const ULONGLONG start = GetTickCount64();
        EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &count, nullptr));
        const ULONGLONG waited = GetTickCount64() - start;
        EXPECT_EQ(count, 100u);
        if (row.slowed) {
            EXPECT_GE(waited, 300u);
        } else {
            EXPECT_LT(waited, 60000u);
        }
        CloseHandle(file);
        machine.setSetting("QM_PLATFORM_SLOW_READS", "");
    }
}

TEST(StandInResourceFaults, AFlushFailsOnTheNamedFilesOnly) {
    TestMachine machine;
    machine.setSetting("QM_PLATFORM_FAIL_FLUSH", "payload.part,segment-2.part");
    struct Row {
        const wchar_t* name;
        DWORD error;  // 0: the flush succeeds
    };
    const Row rows[] = {
        {L"payload.part", ioDeviceError},
        {L"segment-2.part", ioDeviceError},
        {L"segment-1.part", 0},
        {L"payload.part.old", 0},  // whole names only
        {L"status.tmp", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.name));
        HANDLE file = openForWriting(machine.scratch() + L"\\" + row.name);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        // The write has to succeed on the named files too; the fault belongs to the flush alone.
        EXPECT_EQ(writeError(file, 100, written), 0u);
        // Clears the error so that a code left by an earlier call cannot pass for the one the
        // flush has to set.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FlushFileBuffers(file) ? 0u : GetLastError(), row.error);
        CloseHandle(file);
    }
    machine.setSetting("QM_PLATFORM_FAIL_FLUSH", "");
    // The same name failed in the first row above, so success here can only come from the emptied
    // setting.
    HANDLE file = openForWriting(machine.scratch() + L"\\payload.part");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FlushFileBuffers(file)) << "read afresh on every call";
    CloseHandle(file);
}

TEST(StandInResourceFaults, HandlesRunOutAfterTheSetNumberOfBytes) {
    TestMachine machine;
    const std::wstring first = machine.scratch() + L"\\a.part";
    const std::wstring second = machine.scratch() + L"\\b.part";
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    machine.setSetting("QM_PLATFORM_OUT_OF_HANDLES_AFTER", "1000");
    HANDLE file = openForWriting(first);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_EQ(writeError(file, 999, written), 0u);
    EXPECT_EQ(writeError(writer, 4000, written), 0u) << "a pipe's bytes are not counted";
    HANDLE more = openForWriting(second);
    ASSERT_NE(more, INVALID_HANDLE_VALUE) << "999 bytes: handles left";
    ASSERT_EQ(writeError(more, 1, written), 0u);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(openForWriting(second), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(writeError(file, 100, written), 0u) << "an open handle keeps working";
    CloseHandle(more);
    EXPECT_EQ(openForWriting(second), INVALID_HANDLE_VALUE) << "a closed handle gives none back";
    // A new value starts a new count; none ends the fault.
    machine.setSetting("QM_PLATFORM_OUT_OF_HANDLES_AFTER", "5000");
    HANDLE again = openForWriting(second);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    machine.setSetting("QM_PLATFORM_OUT_OF_HANDLES_AFTER", "0");
    EXPECT_EQ(openForWriting(second), INVALID_HANDLE_VALUE) << "0: no handle from the start";
    machine.setSetting("QM_PLATFORM_OUT_OF_HANDLES_AFTER", "");
    again = openForWriting(second);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    CloseHandle(file);
    CloseHandle(writer);
    CloseHandle(reader);
}

// At the chosen call the power goes: the call does not happen, each file's
// data is what its last flush left (a file never flushed is empty), names
// created, deleted and moved before stay so, and the process dies by
// SIGKILL. Each row runs the same steps in a child of its own.
TEST(StandInResourceFaults, APowerCutKeepsWhatWasFlushedAndTheNames) {
    TestMachine machine;
    const std::wstring dir = machine.scratch();
    const auto at = [&](const wchar_t* name) { return dir + L"\\" + name; };
    struct Row {
        const char* cut;
        bool killed;
        const char* a;  // the content of each file afterwards; null: absent
        const char* b;
        const char* c;
        const char* d;
    };
    const Row rows[] = {
        {"FlushFileBuffers:a:1", true, "", nullptr, "c", nullptr},
        {"WriteFile:a:3", true, "durable", nullptr, "c", nullptr},
        {"SetEndOfFile:a:1", true, "durable", nullptr, "c", nullptr},
        {"DeleteFileW:c:1", true, "durable", "", "c", nullptr},
        {"MoveFileExW:b:1", true, "durable", "", nullptr, nullptr},
        {"FlushFileBuffers:a:2", true, "durable", nullptr, nullptr, ""},
        {"FlushFileBuffers:a:3", true, "DUr", nullptr, nullptr, ""},
        {"FlushFileBuffers:a:4", false, "DUr", nullptr, nullptr, "never flushed"},  // no such call
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cut);
        for (const wchar_t* name : {L"a", L"b", L"c", L"d"}) DeleteFileW(at(name).c_str());
        writeTestFile(at(L"c"), "c");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("QM_PLATFORM_POWER_CUT", row.cut, 1);
            DWORD written = 0;
            HANDLE a = openForWriting(at(L"a"));
            WriteFile(a, "durable", 7, &written, nullptr);
            FlushFileBuffers(a);
            WriteFile(a, " lost", 5, &written, nullptr);
            const LARGE_INTEGER start{};
            SetFilePointerEx(a, start, nullptr, FILE_BEGIN);
            WriteFile(a, "DU", 2, &written, nullptr);  // a: "DUrable lost"
            LARGE_INTEGER three{};
            three.QuadPart = 3;
            SetFilePointerEx(a, three, nullptr, FILE_BEGIN);
            SetEndOfFile(a);  // a: "DUr"
            HANDLE b = openForWriting(at(L"b"));
            WriteFile(b, "never flushed", 13, &written, nullptr);
            CloseHandle(b);
            DeleteFileW(at(L"c").c_str());
            MoveFileExW(at(L"b").c_str(), at(L"d").c_str(), 0);
            FlushFileBuffers(a);
            FlushFileBuffers(a);
            CloseHandle(a);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (row.killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        const std::pair<const wchar_t*, const char*> expected[] = {{L"a", row.a}, {L"b", row.b}, {L"c", row.c},
                                                                    {L"d", row.d}};
        for (const auto& [name, content] : expected) {
            SCOPED_TRACE(narrowForTrace(name));
            EXPECT_EQ(testPathExists(at(name)), content != nullptr);
            if (content != nullptr) {
                EXPECT_EQ(readTestFile(at(name)), content);
            }
        }
    }
}

}  // namespace
