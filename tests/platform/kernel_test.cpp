// The stand-in's file and path model, where product tests cannot reach:
// sharing between processes, names Windows cannot have, the drive model.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/failure.h"
#include "settings.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

namespace {

// The child opens the lock file with share mode 0 and stays alive while the parent tries to open
// and delete the same file. When the child has gone, the parent tries again and must succeed.
TEST(StandInFiles, ShareModeZeroHoldsAgainstAnotherProcess) {
    TestMachine machine;
    const std::wstring lock = machine.scratch() + L"\\download.lock";
    // One pipe for each direction: toParent carries the child's report, toChild the word that it
    // may end. Both are made before fork so that both processes have the ends they need.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The zero after the access rights is the share mode: while this handle is open, no second
        // open is to be granted, even one for reading.
        HANDLE held = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        // The result travels as a byte because a failed check in the forked child would not count
        // in the parent's test run.
        char byte = held != INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(toParent[1], &byte, 1);
        (void)!read(toChild[0], &byte, 1);  // hold until the parent has tried
        // _exit skips destructors and exit handlers. A plain return would have the copy run on
        // through the test program and tear down its own copy of the machine. The handle is not
        // closed by hand, so the process's end is what releases the lock.
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has reported, so the parent's attempts below cannot come before the
    // lock is taken.
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    QM_EXPECT_FAILURE(openCheckedFile(lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0), FailureKind::system,
                      ERROR_SHARING_VIOLATION);
    // Deleting is refused too, since share mode 0 does not grant FILE_SHARE_DELETE.
    EXPECT_FALSE(DeleteFileW(lock.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    (void)!write(toChild[1], &byte, 1);
    int status = 0;
    // The write above merely tells the child to go on; this wait makes sure that it has ended.
    // Without it the last open could still meet the lock.
    waitpid(child, &status, 0);
    // The holder is gone, and with it the lock.
    EXPECT_TRUE(openCheckedFile(lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0).valid());
}

TEST(StandInPaths, LookupsFoldCaseOnNamesWindowsCanHave) {
    TestMachine machine;
    writeTestFile(machine.scratch() + L"\\Payload.7Z", "x");
    // The drive letter, the folder and the file name all differ in case from the path that was
    // written.
    EXPECT_EQ(readTestFile(L"c:\\SCRATCH\\payload.7z"), "x");
    EXPECT_EQ(TestMachine::linuxPath(L"C:\\Scratch\\PAYLOAD.7z"), TestMachine::linuxPath(L"C:\\scratch\\Payload.7Z"));
    // Folding reaches past ASCII: the file is written with U+00E9 and read with U+00C9.
    writeTestFile(machine.scratch() + L"\\\u00e9t\u00e9", "y");
    EXPECT_EQ(readTestFile(machine.scratch() + L"\\\u00c9T\u00c9"), "y");

    // Linux can hold names that differ only in case; the exact one wins.
    const std::string scratch = TestMachine::linuxPath(machine.scratch());
    // Both files are made with Linux calls, because a Windows lookup of the second name would fold
    // to the first. O_EXCL makes the open fail unless the name is new, so there really are two
    // files.
    for (const char* name : {"/twin", "/TWIN"}) {
        const int fd = open((scratch + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        // name + 1 skips the slash, so each file holds its own name: 4 bytes, "twin" or "TWIN".
        // The reads below thus tell which file was found.
        ASSERT_EQ(write(fd, name + 1, 4), 4);
        close(fd);
    }
    EXPECT_EQ(readTestFile(machine.scratch() + L"\\twin"), "twin");
    EXPECT_EQ(readTestFile(machine.scratch() + L"\\TWIN"), "TWIN");

    // A name that is not UTF-8 has no Windows form; the replacement
    // character that stands for its bytes does not find it.
    const int fd = open((scratch + "/bad\xff").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(testPathExists(machine.scratch() + L"\\bad\uFFFD"));
    // The upper-case spelling goes through the case-folding lookup, which must not match the
    // undecodable name either.
    EXPECT_FALSE(testPathExists(machine.scratch() + L"\\BAD\uFFFD"));
}

TEST(StandInPaths, FullPathsFollowWindowsRules) {
    TestMachine machine;
    struct Row {
        const wchar_t* input;
        const wchar_t* expected;
    };
    const Row rows[] = {
        {L"C:\\a\\b", L"C:\\a\\b"},
        {L"C:/a/b/", L"C:\\a\\b\\"},
        {L"C:\\a\\\\b", L"C:\\a\\b"},
        {L"C:\\a\\..\\..\\b", L"C:\\b"},
        {L"C:\\a\\.\\b\\.", L"C:\\a\\b"},
        {L"C:\\a. \\b..", L"C:\\a. \\b"},
        // Three periods or more are a name (Wine 8.0 says "C:\\a\\..\\b" here,
        // against Windows' documented rule).
        {L"C:\\a\\...\\b", L"C:\\a\\...\\b"},
        {L"C:\\", L"C:\\"},
        {L"\\\\server\\share\\x\\..\\y", L"\\\\server\\share\\y"},
        {L"\\\\?\\C:\\a\\..", L"\\\\?\\C:\\a\\.."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "input " << narrowForTrace(row.input));
        EXPECT_EQ(fullPathOf(row.input), row.expected);
    }
    // The rows above are absolute; the paths from here on are completed from the current
    // directory, so it has to be set first.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\scratch"));
    EXPECT_EQ(fullPathOf(L"x\\y"), L"C:\\scratch\\x\\y");
    // A leading backslash takes just the drive from the current directory, so "scratch" does not
    // appear in the result.
    EXPECT_EQ(fullPathOf(L"\\x"), L"C:\\x");
    // The current directory is on C:, so it does not help a path relative to D:, which starts at
    // that drive's root.
    EXPECT_EQ(fullPathOf(L"D:x"), L"D:\\x");
    ASSERT_TRUE(SetCurrentDirectoryW(L"Z:\\"));
    EXPECT_EQ(fullPathOf(L"tmp"), L"Z:\\tmp");
}

TEST(StandInPaths, DriveTypesComeFromTheSettings) {
    TestMachine machine;
    EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"z:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(L"D:\\"), DRIVE_NO_ROOT_DIR);
    // An existing folder below the root is not a drive root, so it gets the same answer as a
    // missing drive.
    EXPECT_EQ(GetDriveTypeW(L"C:\\scratch\\"), DRIVE_NO_ROOT_DIR);
    // The entry for C replaces the fixed type seen above, and "none" for G gives the same result
    // as a letter without a drive.
    machine.setSetting("QM_PLATFORM_DRIVE_TYPES", "C=removable,E=remote,F=cdrom,G=none");
    EXPECT_EQ(GetDriveTypeW(L"C:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(GetDriveTypeW(L"E:\\"), DRIVE_REMOTE);
    EXPECT_EQ(GetDriveTypeW(L"F:\\"), DRIVE_CDROM);
    EXPECT_EQ(GetDriveTypeW(L"G:\\"), DRIVE_NO_ROOT_DIR);
    // Other drive letters have no directory: paths on them do not exist.
    EXPECT_EQ(GetFileAttributesW(L"E:\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// The settings a test machine is built from, as the stand-in's modules read them.
TEST(StandInSettings, ReadAfreshOnEveryCall) {
    TestMachine machine;
    // The defaults before a setting is made. A drive letter without an entry gives an empty
    // optional, which differs from an entry whose type is unknown.
    EXPECT_EQ(qm_platform::connectTo(), "");
    EXPECT_FALSE(qm_platform::noPoolingOption());
    EXPECT_FALSE(qm_platform::driveTypeSetting(L'D').has_value());
    EXPECT_FALSE(qm_platform::knownFolderFails("ProgramData"));
    EXPECT_EQ(qm_platform::readNetworkSettings().receiveResponseTimeoutMs, 90000u);
    machine.setSetting("QM_PLATFORM_CONNECT_TO", "releases.quellmark.test:443:127.0.0.1:8443");
    machine.setSetting("QM_PLATFORM_NO_POOLING_OPTION", "1");
    // Letters match in either case: "d" is asked for as D and "E" as e. The word "floppy" is not
    // among the known types and gives DRIVE_UNKNOWN, not an empty optional.
    machine.setSetting("QM_PLATFORM_DRIVE_TYPES", "d=removable,E=fixed,F=floppy");
    machine.setSetting("QM_PLATFORM_FAIL_KNOWN_FOLDERS", "ProgramFilesX86,ProgramData");
    EXPECT_EQ(qm_platform::connectTo(), "releases.quellmark.test:443:127.0.0.1:8443");
    EXPECT_TRUE(qm_platform::noPoolingOption());
    EXPECT_FALSE(qm_platform::poolingOptionInvalidParameter());
    EXPECT_EQ(qm_platform::driveTypeSetting(L'D'), std::optional<UINT>(DRIVE_REMOVABLE));
    EXPECT_EQ(qm_platform::driveTypeSetting(L'e'), std::optional<UINT>(DRIVE_FIXED));
    EXPECT_EQ(qm_platform::driveTypeSetting(L'F'), std::optional<UINT>(DRIVE_UNKNOWN));
    EXPECT_TRUE(qm_platform::knownFolderFails("ProgramData"));
    EXPECT_FALSE(qm_platform::knownFolderFails("ProgramFiles"));  // whole names only
    // One setting drives two functions: "1" turns on the first, "87" the second, and "0" neither.
    // It is the text that counts, not that the variable exists.
    machine.setSetting("QM_PLATFORM_NO_POOLING_OPTION", "87");
    EXPECT_FALSE(qm_platform::noPoolingOption());
    EXPECT_TRUE(qm_platform::poolingOptionInvalidParameter());
    machine.setSetting("QM_PLATFORM_NO_POOLING_OPTION", "0");
    EXPECT_FALSE(qm_platform::noPoolingOption());
    EXPECT_FALSE(qm_platform::poolingOptionInvalidParameter());
    machine.setSetting("QM_PLATFORM_DRIVE_C", "/var/tmp/elsewhere//");
    // Both trailing slashes are dropped.
    EXPECT_EQ(qm_platform::driveCDirectory(), "/var/tmp/elsewhere");
    // Only a positive number of ms shortens WinHTTP's 90 s.
    struct Row {
        const char* text;
        DWORD ms;
    };
    // 99999999999 is more than a 32-bit DWORD holds (4294967295); it falls back to the default
    // instead of wrapping round. "1.5" is refused as a whole and not read as 1.
    const Row rows[] = {{"1500", 1500}, {"0", 90000}, {"-5", 90000}, {"1.5", 90000}, {"", 90000},
                        {"99999999999", 90000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        machine.setSetting("QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS", row.text);
        EXPECT_EQ(qm_platform::readNetworkSettings().receiveResponseTimeoutMs, row.ms);
    }
}

TEST(StandInEvents, EventsAreSharedByExactNameBetweenProcesses) {
    TestMachine machine;
    // TRUE asks for manual reset and FALSE for an event that starts unsignalled, so a set stays
    // visible until somebody resets it.
    HANDLE installer = CreateEventW(nullptr, TRUE, FALSE, L"Local\\QuellmarkDownloadCancel-00fF");
    ASSERT_NE(installer, nullptr);
    // The first name differs in its last digit, the second in the case of one letter, the third in
    // case throughout. None of them may find the event.
    for (const wchar_t* other : {L"Local\\QuellmarkDownloadCancel-00fe", L"Local\\QuellmarkDownloadCancel-00ff",
                                 L"local\\quellmarkdownloadcancel-00ff"}) {
        SCOPED_TRACE(narrowForTrace(other));
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, other), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // SYNCHRONIZE is enough to wait but not to change the event, which the refused ResetEvent
    // below depends on.
    HANDLE program = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\QuellmarkDownloadCancel-00fF");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(WaitForSingleObject(program, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The installer's side in another process; a name differing in case is
    // another event and leaves this one alone.
    const std::string tool = "QM_PLATFORM_EVENT_DIR=\"$QM_PLATFORM_EVENT_DIR\" " QM_PLATFORM_TOOL " event ";
    ASSERT_EQ(std::system((tool + "create 'Local\\QuellmarkDownloadCancel-00FF'").c_str()), 0);
    ASSERT_EQ(std::system((tool + "set 'Local\\QuellmarkDownloadCancel-00FF'").c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(program, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(std::system((tool + "set 'Local\\QuellmarkDownloadCancel-00fF'").c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(program, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(program, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // manual reset
    EXPECT_FALSE(ResetEvent(program));  // opened for waiting only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(program);
    CloseHandle(installer);
}

// The installer's side sets and resets from another process, between two
// waits of the program: each wait sees the state as it is then.
TEST(StandInEvents, ASetOrResetFromAnotherProcessIsSeenByTheNextWait) {
    TestMachine machine;
    const wchar_t* name = L"Local\\QuellmarkDownloadCancel-0a1b";
    HANDLE program = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(program, nullptr);
    const std::string tool = "QM_PLATFORM_EVENT_DIR=\"$QM_PLATFORM_EVENT_DIR\" " QM_PLATFORM_TOOL " event ";
    const std::string quoted = " 'Local\\QuellmarkDownloadCancel-0a1b'";
    struct Step {
        const char* verb;
        DWORD wait;
    };
    // Setting twice in a row leaves the event signalled, and after each reset a wait has to time
    // out again.
    const Step steps[] = {{"set", WAIT_OBJECT_0}, {"set", WAIT_OBJECT_0}, {"reset", WAIT_TIMEOUT},
                          {"set", WAIT_OBJECT_0}, {"reset", WAIT_TIMEOUT}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.verb);
        ASSERT_EQ(std::system((tool + step.verb + quoted).c_str()), 0);
        EXPECT_EQ(WaitForSingleObject(program, 0), step.wait);
        // The second wait shows that the first did not use up the signal, as it would with an
        // auto-reset event.
        EXPECT_EQ(WaitForSingleObject(program, 0), step.wait);
    }
    CloseHandle(program);

    // An auto-reset event set from outside lets one wait through, whichever
    // of this process's handles waits.
    const wchar_t* autoName = L"Local\\QuellmarkAutoReset-0a1b";
    // The first FALSE makes this one auto-reset: a wait that succeeds also clears the signal.
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, autoName);
    HANDLE second = OpenEventW(SYNCHRONIZE, FALSE, autoName);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(std::system((tool + "set 'Local\\QuellmarkAutoReset-0a1b'").c_str()), 0);
        // In round 0 the opened handle takes the signal, in round 1 the creating one. Afterwards
        // both time out, so the signal is used up for the event and not for one handle.
        EXPECT_EQ(WaitForSingleObject(round == 0 ? second : first, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    CloseHandle(second);
    CloseHandle(first);
}

}  // namespace
