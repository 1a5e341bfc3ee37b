// Files Windows cannot have (FIFOs, sockets, device nodes), and share modes
// on descriptors that Linux lets open for reading only or writing only.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "internal.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

namespace {

HANDLE openFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// The error of an open that must fail; 0 if it succeeded.
DWORD openError(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    HANDLE file = openFile(path, access, share, disposition, flags);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return 0;
}

TEST(StandInFiles, FifosSocketsAndDevicesAreNoFiles) {
    TestMachine machine;
    const std::string scratch = TestMachine::linuxPath(machine.scratch());
    ASSERT_EQ(mkfifo((scratch + "/fifo").c_str(), 0666), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = scratch + "/socket";
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(symlink((scratch + "/fifo").c_str(), (scratch + "/fifo-link").c_str()), 0);

    struct Row {
        const char* label;
        std::wstring path;
    };
    const Row rows[] = {
        {"FIFO", machine.scratch() + L"\\fifo"},
        {"socket", machine.scratch() + L"\\socket"},
        {"character device", L"Z:\\dev\\null"},
        {"link to a FIFO, followed", machine.scratch() + L"\\fifo-link"},
    };
    const DWORD accesses[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, FILE_READ_ATTRIBUTES};
    for (const Row& row : rows) {
        for (const DWORD access : accesses) {
            SCOPED_TRACE(testing::Message() << row.label << ", access 0x" << std::hex << access);
            // A FIFO without a reader would block a writer's open: these return at once.
            EXPECT_EQ(openError(row.path, access, FILE_SHARE_READ | FILE_SHARE_WRITE), ERROR_ACCESS_DENIED);
            EXPECT_EQ(openError(row.path, access, FILE_SHARE_READ, OPEN_ALWAYS), ERROR_ACCESS_DENIED);
            EXPECT_EQ(openError(row.path, access, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
                      ERROR_ACCESS_DENIED);
        }
    }
    // Opened as itself, the link is a reparse point, which the program refuses.
    QM_EXPECT_FAILURE(openCheckedFile(machine.scratch() + L"\\fifo-link", GENERIC_READ, OPEN_EXISTING,
                                      FILE_SHARE_READ),
                      FailureKind::system, ERROR_ACCESS_DENIED);
    // The program's primitives refuse a FIFO where a cache file should be, and leave it.
    const std::wstring fifo = machine.scratch() + L"\\fifo";
    QM_EXPECT_FAILURE(readSmallFile(fifo), FailureKind::system, ERROR_ACCESS_DENIED);
    QM_EXPECT_FAILURE(writeWholeFile(fifo, "x"), FailureKind::system, ERROR_ACCESS_DENIED);
    QM_EXPECT_FAILURE(deleteFileIfPresent(fifo), FailureKind::system, ERROR_ACCESS_DENIED);
    struct stat info{};
    EXPECT_EQ(lstat((scratch + "/fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    close(listener);
}

// Runs `body` in a child process that cannot override file permissions (a
// root test run gives itself up to nobody there) and returns what it
// reports: empty when every check held, else the first that failed.
std::string inUnprivilegedChild(const std::function<std::string()>& body) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(report[0]);
        std::string outcome;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            outcome = "cannot become nobody";
        } else {
            outcome = body();
        }
        (void)!write(report[1], outcome.data(), outcome.size());
        _exit(0);
    }
    close(report[1]);
    std::string outcome;
    char buffer[256];
    ssize_t count = 0;
    while ((count = read(report[0], buffer, sizeof(buffer))) > 0) outcome.append(buffer, static_cast<size_t>(count));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "child died";
    return outcome;
}

#define QM_CHILD_CHECK(condition) \
    do {                          \
        if (!(condition)) return std::string(#condition " (line ") + std::to_string(__LINE__) + ")"; \
    } while (0)

// Linux grants read locks only to readable descriptors and write locks only
// to writable ones; the share markers must hold on both kinds all the same.
class NarrowDescriptors : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside drive C:, whose directory the unprivileged child cannot enter.
        const char* scratch = std::getenv("TMPDIR");
        std::string pattern =
            std::string(scratch != nullptr && *scratch != '\0' ? scratch : "/var/tmp") + "/qm-share-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
        windowsDirectory_ = qm_platform::windowsPathOf(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // A file only its mode lets the child open, made by the child's user.
    std::wstring makeFile(const char* name, mode_t mode) {
        const std::string path = directory_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(chown(path.c_str(), geteuid() == 0 ? 65534 : geteuid(), geteuid() == 0 ? 65534 : getegid()), 0);
        return windowsDirectory_ + L"\\" + qm_platform::fromUtf8(name);
    }

    std::string directory_;
    std::wstring windowsDirectory_;
    TestMachine machine_;
};

TEST_F(NarrowDescriptors, ReadOnlyHandlesShareAsOthersDo) {
    const std::wstring file = makeFile("read-only", 0444);
    const auto sharing = [&]() -> std::string {
        HANDLE reader = openFile(file, GENERIC_READ, 0);
        QM_CHILD_CHECK(reader != INVALID_HANDLE_VALUE);
        QM_CHILD_CHECK(openError(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) ==
                       ERROR_SHARING_VIOLATION);
        QM_CHILD_CHECK(!DeleteFileW(file.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION);
        CloseHandle(reader);
        reader = openFile(file, GENERIC_READ, FILE_SHARE_READ);
        QM_CHILD_CHECK(reader != INVALID_HANDLE_VALUE);
        QM_CHILD_CHECK(openError(file, GENERIC_READ, FILE_SHARE_READ) == 0);
        // Asking to write as well is refused, not narrowed to reading.
        QM_CHILD_CHECK(openError(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ) == ERROR_ACCESS_DENIED);
        CloseHandle(reader);
        return {};
    };
    EXPECT_EQ(inUnprivilegedChild(sharing), "");
}

TEST_F(NarrowDescriptors, WriteOnlyHandlesShareAsOthersDo) {
    const std::wstring file = makeFile("write-only", 0222);
    const auto sharing = [&]() -> std::string {
        HANDLE first = openFile(file, GENERIC_WRITE, FILE_SHARE_WRITE);
        QM_CHILD_CHECK(first != INVALID_HANDLE_VALUE);
        HANDLE second = openFile(file, GENERIC_WRITE, FILE_SHARE_WRITE);
        QM_CHILD_CHECK(second != INVALID_HANDLE_VALUE);
        QM_CHILD_CHECK(openError(file, GENERIC_WRITE, 0) == ERROR_SHARING_VIOLATION);
        QM_CHILD_CHECK(openError(file, GENERIC_WRITE, FILE_SHARE_READ) == ERROR_SHARING_VIOLATION);
        DWORD written = 0;
        QM_CHILD_CHECK(WriteFile(second, "ab", 2, &written, nullptr) && written == 2);
        CloseHandle(first);
        CloseHandle(second);
        HANDLE alone = openFile(file, GENERIC_WRITE, 0);
        QM_CHILD_CHECK(alone != INVALID_HANDLE_VALUE);
        QM_CHILD_CHECK(openError(file, GENERIC_WRITE, FILE_SHARE_WRITE) == ERROR_SHARING_VIOLATION);
        QM_CHILD_CHECK(!DeleteFileW(file.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION);
        CloseHandle(alone);
        return {};
    };
    EXPECT_EQ(inUnprivilegedChild(sharing), "");
}

TEST_F(NarrowDescriptors, AHandleOnAFileTheDeleterCannotOpenStillRefusesDeletion) {
    const std::wstring file = makeFile("sealed", 0600);
    // Held with no sharing, then closed to everyone by its mode: the deleter
    // can open no descriptor to look at the markers.
    HANDLE held = openFile(file, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(chmod((directory_ + "/sealed").c_str(), 0), 0);
    const auto whileHeld = [&]() -> std::string {
        QM_CHILD_CHECK(!DeleteFileW(file.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION);
        QM_CHILD_CHECK(!MoveFileExW(file.c_str(), (windowsDirectory_ + L"\\moved").c_str(), 0) &&
                       GetLastError() == ERROR_SHARING_VIOLATION);
        return {};
    };
    EXPECT_EQ(inUnprivilegedChild(whileHeld), "");
    CloseHandle(held);
    const auto afterClose = [&]() -> std::string {
        QM_CHILD_CHECK(DeleteFileW(file.c_str()));
        return {};
    };
    EXPECT_EQ(inUnprivilegedChild(afterClose), "");
}

// On Windows a directory with an open file anywhere below it cannot be
// renamed (5), however much the file's handle shares; once it is closed the
// rename goes through. Stand-in only: Wine 8.0 renames it (measured). The
// stand-in knows the handles of its own process only.
TEST(StandInFiles, ADirectoryWithAnOpenFileBelowItCannotBeRenamed) {
    TestMachine machine;
    const auto path = [&](const std::wstring& name) { return machine.scratch() + L"\\" + name; };
    struct Row {
        const char* label;
        std::wstring openFile;  // below the directory "tree-N"; empty: none
        DWORD error;
        DWORD flags = FILE_ATTRIBUTE_NORMAL;
    };
    const Row rows[] = {
        {"a file directly inside", L"file.txt", ERROR_ACCESS_DENIED},
        {"a file two levels down", L"sub\\deeper\\file.txt", ERROR_ACCESS_DENIED},
        {"a folder below, opened as a directory", L"sub", ERROR_ACCESS_DENIED, FILE_FLAG_BACKUP_SEMANTICS},
        {"nothing open", L"", 0},
    };
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring tree = path(L"tree-" + std::to_wstring(++serial));
        makeTestDirectory(tree);
        makeTestDirectory(tree + L"\\sub");
        makeTestDirectory(tree + L"\\sub\\deeper");
        writeTestFile(tree + L"\\file.txt", "inside");
        writeTestFile(tree + L"\\sub\\deeper\\file.txt", "deeper");
        // A neighbour whose name begins with the directory's holds an open file too.
        makeTestDirectory(tree + L"b");
        writeTestFile(tree + L"b\\file.txt", "neighbour");
        HANDLE neighbour = CreateFileW((tree + L"b\\file.txt").c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(neighbour, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE held = INVALID_HANDLE_VALUE;
        if (!row.openFile.empty()) {
            held = CreateFileW((tree + L"\\" + row.openFile).c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING,
                               row.flags, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
        }
        const std::wstring moved = tree + L"-moved";
        SetLastError(ERROR_SUCCESS);
        const bool renamed = MoveFileExW(tree.c_str(), moved.c_str(), 0) != FALSE;
        const DWORD error = GetLastError();
        if (row.error == 0) {
            EXPECT_TRUE(renamed) << "error " << error;
        } else {
            EXPECT_FALSE(renamed);
            EXPECT_EQ(error, row.error);
            EXPECT_EQ(readTestFile(tree + L"\\file.txt"), "inside");
            CloseHandle(held);
            EXPECT_TRUE(MoveFileExW(tree.c_str(), moved.c_str(), 0)) << "once closed: " << GetLastError();
        }
        EXPECT_EQ(readTestFile(moved + L"\\sub\\deeper\\file.txt"), "deeper");
        CloseHandle(neighbour);
    }

    // A file moved out of the directory while open no longer holds it; one
    // moved into another directory holds that one.
    makeTestDirectory(path(L"from"));
    makeTestDirectory(path(L"to"));
    writeTestFile(path(L"from\\file.txt"), "x");
    HANDLE held = CreateFileW(path(L"from\\file.txt").c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(MoveFileExW(path(L"from\\file.txt").c_str(), path(L"to\\file.txt").c_str(), 0)) << GetLastError();
    EXPECT_TRUE(MoveFileExW(path(L"from").c_str(), path(L"from-moved").c_str(), 0)) << GetLastError();
    EXPECT_FALSE(MoveFileExW(path(L"to").c_str(), path(L"to-moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(held);
    EXPECT_TRUE(MoveFileExW(path(L"to").c_str(), path(L"to-moved").c_str(), 0)) << GetLastError();
}

TEST(StandInFiles, DirectoryHandlesTakePartInSharing) {
    TestMachine machine;
    const std::wstring directory = machine.scratch() + L"\\dir";
    makeTestDirectory(directory);
    HANDLE held = openFile(directory, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(openError(directory, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
              ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(RemoveDirectoryW(directory.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Attribute-only handles take no part, as on Windows.
    EXPECT_EQ(openError(directory, FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), 0u);
    CloseHandle(held);
    EXPECT_TRUE(RemoveDirectoryW(directory.c_str())) << GetLastError();
}

}  // namespace
