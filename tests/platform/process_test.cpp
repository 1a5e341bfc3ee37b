// The stand-in's child processes, as an installer uses them: the command
// line split as a Windows C runtime splits it, standard handles and
// inheritance as Windows passes them, waits and exit codes, the failures of
// CreateProcessW, a new process group without Ctrl+C; and console control
// handlers, which a terminal's Ctrl+C (SIGINT) calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "test_machine.h"

namespace {

// Puts a Linux path on drive Z:, so /opt/probe becomes Z:\opt\probe. It takes ASCII paths: each
// byte becomes one wide character, and the cast through unsigned char keeps a byte from turning
// negative.
std::wstring windowsFormOf(const std::string& linuxPath) {
    std::wstring path = L"Z:";
    for (char c : linuxPath) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return path;
}

const std::wstring childProbe = windowsFormOf(QM_CHILD_PROBE);

// Owns the two handles of a started child.
struct Child {
    PROCESS_INFORMATION info{};
    bool started = false;
    // The last error of a failed start, and ERROR_SUCCESS after one that worked, so tests can
    // print it in either case.
    DWORD error = ERROR_SUCCESS;

    Child() = default;
    // A copy would close the same two handles a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // CreateProcessW gives no handles when it fails, so there is nothing to close.
        if (!started) return;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }

    // Waits without limit for the end and returns the exit code. It needs a started child. The
    // handles stay open until the destructor, so a test can go on asking through them afterwards.
    DWORD finish() {
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
        // A value no test expects, so a call that fails to fill in the code shows up in the
        // comparison too.
        DWORD code = 0x12345678;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code)) << GetLastError();
        return code;
    }
};

// The arguments of one start, with defaults for what a test does not care about. Tests fill it
// with designated initializers, which C++ wants in the order of these declarations.
struct Start {
    std::wstring application = childProbe;  // empty: null
    std::wstring commandLine;
    BOOL inheritHandles = FALSE;
    DWORD flags = 0;
    // Null lets the child start in the parent's current directory.
    const wchar_t* directory = nullptr;
    HANDLE output = nullptr;  // with STARTF_USESTDHANDLES when set
    // Used only when output is set as well; start() passes both or neither.
    HANDLE error = nullptr;
};

// Reports failure in child.started and child.error and checks nothing itself, because some tests
// expect the start to fail.
void start(Child& child, const Start& how) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (how.output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = how.output;
        startup.hStdError = how.error;
    }
    // CreateProcessW takes a writable command line, so it gets a copy and the caller's text stays
    // as it is.
    std::wstring commandLine = how.commandLine;
    SetLastError(ERROR_SUCCESS);
    child.started = CreateProcessW(how.application.empty() ? nullptr : how.application.c_str(), commandLine.data(),
                                   nullptr, nullptr, how.inheritHandles, how.flags, nullptr, how.directory, &startup,
                                   &child.info) != FALSE;
    // Read straight after the call, before another call can replace the last error.
    child.error = child.started ? ERROR_SUCCESS : GetLastError();
}

// A pipe whose write end is inheritable (or not) and whose read end is not.
struct Pipe {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;

    explicit Pipe(bool inheritableWriter = true) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        EXPECT_TRUE(CreatePipe(&reader, &writer, &inherit, 0));
        // CreatePipe gives both ends the same attributes, so both begin as inheritable and the
        // flag is taken off the read end afterwards.
        SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
        if (!inheritableWriter) SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeWriter();
        CloseHandle(reader);
    }

    void closeWriter() {
        if (writer != nullptr) CloseHandle(writer);
        // Setting null makes a second call harmless: tests close the writer early and the
        // destructor calls this again.
        writer = nullptr;
    }

    // Everything up to the end (the parent's writer must be closed first).
    std::string drain() {
        std::string text;
        char buffer[512];
        DWORD count = 0;
        while (ReadFile(reader, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
        // A broken pipe is the normal end here: the data is read and no writer is left. Another
        // error would mean that reading stopped too soon.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        return text;
    }

    // Reaches behind the handle to its Linux descriptor, for tests that put a pipe under another
    // descriptor or look for its number in a child.
    int writerDescriptor() const { return qm_platform::acquire<qm_platform::FileObject>(writer)->fd; }
};

// The child's standard output, with the child's exit code.
std::string outputOf(const std::wstring& commandLine, DWORD flags = 0, const wchar_t* directory = nullptr,
                     DWORD* exitCode = nullptr) {
    Pipe out;
    Child child;
    // Output and error share one pipe, so an error message from the child appears in the text that
    // is compared.
    start(child, {.commandLine = commandLine, .inheritHandles = TRUE, .flags = flags, .directory = directory,
                  .output = out.writer, .error = out.writer});
    EXPECT_TRUE(child.started) << child.error;
    // While the parent still holds a write end, the pipe does not end and drain() would wait for
    // ever.
    out.closeWriter();
    // EXPECT_TRUE does not stop the function, so a failed start is handled here. Draining comes
    // before finish(): a child with more output than the pipe holds would block in writing and not
    // end.
    const std::string text = child.started ? out.drain() : "";
    const DWORD code = child.started ? child.finish() : 0;
    if (exitCode != nullptr) *exitCode = code;
    return text;
}

// A line counts once its newline is there: "a\nb\n" gives "a" and "b", empty text gives no lines,
// and text after the last newline is dropped.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
}

// shim_probe prints each argument's UTF-16 code units in hex.
std::string codeUnits(std::wstring_view text) {
    std::string hex;
    for (wchar_t c : text) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%s%04X", hex.empty() ? "" : " ", static_cast<unsigned>(c));
        hex += unit;
    }
    return hex;
}

// The rows of Microsoft's "Parsing C++ command-line arguments" table, and
// the edges an installer's quoting meets: an empty argument, trailing
// backslashes, tabs, text beyond ASCII.
TEST(StandInProcesses, ArgumentsReachTheChildAsTheRuntimeSplitsThem) {
    struct Row {
        const wchar_t* tail;
        std::vector<std::wstring> expected;
    };
    // Backslashes count only before a quote. In a\\\"b three of them give one backslash and a
    // literal quote; in a\\\\"b c" four give two, and the quote opens a quoted part, so the space
    // stays in the argument. In a"b"" c d the doubled quote inside the quoted part gives one quote
    // and the part goes on to the end.
    const std::vector<Row> rows = {
        {LR"("a b c" d e)", {L"a b c", L"d", L"e"}},
        {LR"("ab\"c" "\\" d)", {L"ab\"c", L"\\", L"d"}},
        {LR"(a\\\b d"e f"g h)", {L"a\\\\\\b", L"de fg", L"h"}},
        {LR"(a\\\"b c d)", {L"a\\\"b", L"c", L"d"}},
        {LR"(a\\\\"b c" d e)", {L"a\\\\b c", L"d", L"e"}},
        {LR"(a"b"" c d)", {L"ab\" c d"}},
        {LR"("" x)", {L"", L"x"}},
        {L"\tone\t \ttwo  ", {L"one", L"two"}},
        {LR"("C:\Program Files\Quellmark\\")", {L"C:\\Program Files\\Quellmark\\"}},
        {L"\u00e9t\u00e9 \u4e2d", {L"\u00e9t\u00e9", L"\u4e2d"}},
    };
    const std::wstring probe = windowsFormOf(QM_SHIM_PROBE);
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.tail));
        Pipe out;
        Child child;
        // The program's own path is quoted because it may contain spaces. The row's text follows
        // unchanged, so the splitting under test is the child's.
        start(child, {.application = probe, .commandLine = L"\"" + probe + L"\" arguments " + row.tail,
                      .inheritHandles = TRUE, .output = out.writer, .error = out.writer});
        ASSERT_TRUE(child.started) << child.error;
        out.closeWriter();
        std::vector<std::string> expected;
        // Expected arguments are put into the same hex form that the probe prints, so the
        // comparison does not depend on how the output is encoded.
        for (const std::wstring& argument : row.expected) expected.push_back(codeUnits(argument));
        EXPECT_EQ(linesOf(out.drain()), expected);
        EXPECT_EQ(child.finish(), 0u);
    }
}

TEST(StandInProcesses, StandardHandlesAreTheGivenInheritableOnes) {
    struct Row {
        const char* label;
        bool inheritHandles;
        bool inheritableError;
        const char* out;
        const char* err;
    };
    const Row rows[] = {
        {"both inheritable", true, true, "to-out\n", "to-err\n"},
        // Windows gives the child a slot that names nothing.
        {"error end not inheritable", true, false, "to-out\n", ""},
        {"handles not inherited", false, true, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Two separate pipes, so the test can see which of the child's ends arrived. Only the
        // error pipe varies in whether it can be inherited.
        Pipe out, err(row.inheritableError);
        Child child;
        start(child, {.commandLine = L"child_probe echo", .inheritHandles = row.inheritHandles,
                      .output = out.writer, .error = err.writer});
        ASSERT_TRUE(child.started) << child.error;
        // Both writers are closed before reading. An end that the child did not get then has no
        // writer left, and its drain() returns an empty string instead of hanging.
        out.closeWriter();
        err.closeWriter();
        EXPECT_EQ(out.drain(), row.out);
        EXPECT_EQ(err.drain(), row.err);
        EXPECT_EQ(child.finish(), 0u);
    }
}

// An installer passes its own error output on; as a console program's
// standard handles are, the stand-in's are inheritable.
TEST(StandInProcesses, TheParentsStandardHandlesCanBePassedOn) {
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(GetStdHandle(which), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT)) << which;
    }
    // The original error handle, with a pipe under it for the start.
    Pipe out, err;
    // Keeps the real error output while descriptor 2 is exchanged. The handle from GetStdHandle
    // stays the same; just what lies beneath it changes.
    const int savedError = dup(2);
    ASSERT_GE(savedError, 0);
    dup2(err.writerDescriptor(), 2);
    Child child;
    start(child, {.commandLine = L"child_probe echo", .inheritHandles = TRUE, .output = out.writer,
                  .error = GetStdHandle(STD_ERROR_HANDLE)});
    // Put back before the checks, so that their messages reach the real error output. It also
    // takes a write end of the pipe away from descriptor 2, without which err.drain() would not
    // come to an end.
    dup2(savedError, 2);
    close(savedError);
    ASSERT_TRUE(child.started) << child.error;
    out.closeWriter();
    err.closeWriter();
    EXPECT_EQ(out.drain(), "to-out\n");
    EXPECT_EQ(err.drain(), "to-err\n");
    EXPECT_EQ(child.finish(), 0u);
}

TEST(StandInProcesses, OnlyInheritableHandlesReachTheChild) {
    for (const BOOL inheritHandles : {TRUE, FALSE}) {
        SCOPED_TRACE(inheritHandles ? "inherited" : "not inherited");
        // The first pipe carries the child's list; the other two differ in the inherit flag alone
        // and are there to be looked for in it.
        Pipe out, inheritable(true), kept(false);
        // Reached by neither: descriptors opened without a handle.
        const int stray = open("/dev/null", O_RDONLY);
        ASSERT_GE(stray, 0);
        Child child;
        start(child, {.commandLine = L"child_probe fds", .inheritHandles = inheritHandles, .output = out.writer,
                      .error = out.writer});
        // Closed once the child has started; from here on the number is needed only for the
        // comparison.
        close(stray);
        ASSERT_TRUE(child.started) << child.error;
        out.closeWriter();
        const std::vector<std::string> listed = linesOf(out.drain());
        // The child prints descriptor numbers, one to a line. An inherited descriptor keeps the
        // number it has in the parent, so the numbers can be compared directly.
        auto has = [&](int fd) { return std::find(listed.begin(), listed.end(), std::to_string(fd)) != listed.end(); };
        // The inheritable pipe is listed just when the start asked for inheritance. The other two
        // must be missing in both rounds.
        EXPECT_EQ(has(inheritable.writerDescriptor()), inheritHandles != FALSE);
        EXPECT_FALSE(has(kept.writerDescriptor()));
        EXPECT_FALSE(has(stray));
        EXPECT_EQ(child.finish(), 0u);
    }
}

TEST(StandInProcesses, WaitsEndWithTheWindowsExitCode) {
    struct Row {
        const wchar_t* commandLine;
        DWORD exitCode;
    };
    // An ordinary exit code passes through unchanged, while an end by signal is translated: SIGINT
    // and SIGSEGV to the matching NTSTATUS values, SIGABRT to 3, the code with which abort ends a
    // Windows program, and SIGKILL to 1.
    const Row rows[] = {
        {L"child_probe exit 0", 0},
        {L"child_probe exit 6", 6},
        {L"child_probe raise SIGINT", STATUS_CONTROL_C_EXIT},
        {L"child_probe raise SIGSEGV", STATUS_ACCESS_VIOLATION},
        {L"child_probe raise SIGABRT", 3},
        {L"child_probe raise SIGKILL", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrowForTrace(row.commandLine));
        Child child;
        start(child, {.commandLine = row.commandLine});
        ASSERT_TRUE(child.started) << child.error;
        EXPECT_EQ(child.finish(), row.exitCode);
        // Signalled for good, through either handle; the thread has no exit
        // code of a process.
        EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(child.info.hThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeProcess(child.info.hThread, &code));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(StandInProcesses, ARunningChildIsStillActiveAndEveryWaiterSeesItsEnd) {
    Child child;
    // A minute is far longer than the test needs, so the child is still running at each check
    // until the kill below ends it.
    start(child, {.commandLine = L"child_probe sleep 60000"});
    ASSERT_TRUE(child.started) << child.error;
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(child.info.hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
    // For a running process the call succeeds and gives STILL_ACTIVE; that the process has not
    // ended is no error.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    DWORD seen[3] = {};
    std::vector<std::thread> waiters;
    for (DWORD& result : seen) {
        // Each thread writes to its own element, and the results are read after the joins, so no
        // lock is needed.
        waiters.emplace_back([&result, &child] { result = WaitForSingleObject(child.info.hProcess, INFINITE); });
    }
    // dwProcessId serves as the Linux process id here. It does not matter whether a thread is
    // already waiting at this moment, since an ended process stays signalled.
    kill(static_cast<pid_t>(child.info.dwProcessId), SIGKILL);
    for (std::thread& waiter : waiters) waiter.join();
    for (DWORD result : seen) EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
    // Three waits have already seen the end, and the exit code can still be fetched.
    EXPECT_EQ(child.finish(), 1u);
}

TEST(StandInProcesses, TerminateProcessEndsItWithTheGivenCode) {
    Child child;
    start(child, {.commandLine = L"child_probe sleep 60000"});
    ASSERT_TRUE(child.started) << child.error;
    ASSERT_TRUE(TerminateProcess(child.info.hProcess, ERROR_CANCELLED));
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_CANCELLED));
    // An ended process keeps its code; the thread handle is no process.
    EXPECT_FALSE(TerminateProcess(child.info.hProcess, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(TerminateProcess(child.info.hThread, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(child.finish(), static_cast<DWORD>(ERROR_CANCELLED));
}

TEST(StandInProcesses, FailuresCarryWindowsCodes) {
    TestMachine machine;
    const std::string scratch = TestMachine::linuxPath(machine.scratch());
    writeTestFile(machine.scratch() + L"\\plain.txt", "not a program");
    // The length counts 4 leading bytes and the 10 characters of " no format".
    writeTestFile(machine.scratch() + L"\\garbage", std::string("\x7f\x01\x02\x03 no format", 14));
    // With the execute permission set, the content is the one thing left that can make this start
    // fail. plain.txt does not get it and fails earlier, with access denied.
    ASSERT_EQ(chmod((scratch + "/garbage").c_str(), 0755), 0);
    makeTestDirectory(machine.scratch() + L"\\folder");
    struct Row {
        const char* label;
        std::wstring application;  // empty: none, the command line names it
        std::wstring commandLine;
        const wchar_t* directory;
        DWORD error;
    };
    // The first two rows differ in what is missing: the last name alone gives
    // ERROR_FILE_NOT_FOUND, a folder on the way to it ERROR_PATH_NOT_FOUND. In the last row the
    // program exists, so the error can come only from the directory.
    const std::vector<Row> rows = {
        {"no such program", machine.scratch() + L"\\missing", L"missing", nullptr, ERROR_FILE_NOT_FOUND},
        {"no such folder", machine.scratch() + L"\\none\\missing", L"missing", nullptr, ERROR_PATH_NOT_FOUND},
        {"a folder", machine.scratch() + L"\\folder", L"folder", nullptr, ERROR_ACCESS_DENIED},
        {"not executable", machine.scratch() + L"\\plain.txt", L"plain", nullptr, ERROR_ACCESS_DENIED},
        {"no program format", machine.scratch() + L"\\garbage", L"garbage", nullptr, ERROR_BAD_EXE_FORMAT},
        // The stand-in does not search the path for a bare name.
        {"a bare name", L"", L"child_probe exit 0", nullptr, ERROR_FILE_NOT_FOUND},
        {"no such current directory", childProbe, L"child_probe exit 0", L"Z:\\no\\such\\place", ERROR_DIRECTORY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Child child;
        start(child, {.application = row.application, .commandLine = row.commandLine, .directory = row.directory});
        EXPECT_FALSE(child.started);
        EXPECT_EQ(child.error, row.error);
    }
    // Named by the command line alone, with a path, the program starts.
    Child named;
    // The empty application is passed as null, and the quoted path at the start of the command
    // line has to name the program.
    start(named, {.application = L"", .commandLine = L"\"" + childProbe + L"\" exit 4"});
    ASSERT_TRUE(named.started) << named.error;
    EXPECT_EQ(named.finish(), 4u);
}

// Ctrl+C on in this process, as a program that wants it says so: its parent
// may have started it with Ctrl+C ignored (a shell without job control does
// for a command in the background), which children inherit, here as on
// Windows.
void enableCtrlC() {
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE)) << GetLastError();
}

TEST(StandInProcesses, ANewProcessGroupHasNoCtrlC) {
    enableCtrlC();
    EXPECT_EQ(outputOf(L"child_probe state", CREATE_NEW_PROCESS_GROUP), "group own\nsigint ignored\n");
    EXPECT_EQ(outputOf(L"child_probe state"), "group inherited\nsigint default\n");
}

TEST(StandInProcesses, TheChildStartsInTheGivenDirectory) {
    TestMachine machine;
    // The child prints its directory in Linux form, so the expected path is converted before it is
    // compared.
    EXPECT_EQ(outputOf(L"child_probe cwd", 0, machine.scratch().c_str()),
              TestMachine::linuxPath(machine.scratch()) + "\n");
}

// Each row: a child that registers handlers, a SIGINT once it says it is
// ready, and what it then reports of the calls and its end.
TEST(StandInConsole, CtrlCRunsTheHandlersAsWindowsDoes) {
    QM_TIMING_DEPENDENT("the child waits 30 s at most for its handlers' calls (they take milliseconds)");
    enableCtrlC();
    struct Row {
        const char* label;
        const wchar_t* commandLine;
        DWORD flags;
        std::vector<std::string> calls;
        DWORD exitCode;
    };
    const std::vector<Row> rows = {
        {"handled", L"child_probe ctrl handle 1", 0, {"handler 1 event 0 on another thread"}, 0},
        // No handler says TRUE: the default handler ends the process.
        {"passed on", L"child_probe ctrl pass 1", 0, {}, STATUS_CONTROL_C_EXIT},
        {"last registered first", L"child_probe ctrl order 2", 0,
         {"handler 2 event 0 on another thread", "handler 1 event 0 on another thread"}, 0},
        {"removed", L"child_probe ctrl removed 1", 0, {"handler 1 event 0 on another thread"}, 0},
        {"ignored", L"child_probe ctrl ignore 0", 0, {}, 0},
        // Started in a new group, it inherits the ignoring of Ctrl+C.
        {"in a new process group", L"child_probe ctrl handle 0", CREATE_NEW_PROCESS_GROUP, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Pipe out;
        Child child;
        start(child, {.commandLine = row.commandLine, .inheritHandles = TRUE, .flags = row.flags,
                      .output = out.writer, .error = out.writer});
        ASSERT_TRUE(child.started) << child.error;
        out.closeWriter();
        std::string ready;
        char byte = 0;
        DWORD count = 0;
        while (ready.find('\n') == std::string::npos && ReadFile(out.reader, &byte, 1, &count, nullptr) && count == 1) {
            ready.push_back(byte);
        }
        ASSERT_EQ(ready, "ready\n");
        ASSERT_EQ(kill(static_cast<pid_t>(child.info.dwProcessId), SIGINT), 0) << strerror(errno);
        EXPECT_EQ(linesOf(out.drain()), row.calls);
        EXPECT_EQ(child.finish(), row.exitCode);
    }
}

TEST(StandInConsole, IgnoringCtrlCIsInherited) {
    // A null handler with TRUE makes this process ignore Ctrl+C, and children started from now on
    // take that over.
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_EQ(outputOf(L"child_probe state"), "group inherited\nsigint ignored\n");
    // The setting belongs to the whole process, so it is undone here; otherwise children started
    // by later tests would ignore Ctrl+C too.
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    EXPECT_EQ(outputOf(L"child_probe state"), "group inherited\nsigint default\n");
    SetLastError(ERROR_SUCCESS);
    // FALSE asks to remove a handler. This one was not added before, so the call fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, FALSE)) << "never registered";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

// The calls an installer needs to start the downloader in a job: a child
// started suspended runs nothing until its thread is resumed; a pipe tells
// what it holds without a blocking read; a job with kill-on-close kills
// what was assigned to it when its last handle closes.
TEST(StandInProcesses, ASuspendedChildRunsOnlyOnceResumed) {
    Pipe out;
    Child child;
    start(child, {.commandLine = L"child_probe echo", .inheritHandles = TRUE, .flags = CREATE_SUSPENDED,
                  .output = out.writer, .error = out.writer});
    ASSERT_TRUE(child.started) << child.error;
    out.closeWriter();
    // It holds the write end, and has written nothing.
    DWORD available = 7;
    ASSERT_TRUE(PeekNamedPipe(out.reader, nullptr, 0, nullptr, &available, nullptr)) << GetLastError();
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ResumeThread(child.info.hThread), 1u);
    EXPECT_EQ(ResumeThread(child.info.hThread), 0u);
    std::vector<std::string> lines = linesOf(out.drain());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"to-err", "to-out"}));
    EXPECT_EQ(child.finish(), 0u);
    EXPECT_EQ(ResumeThread(child.info.hProcess), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(StandInProcesses, PeekNamedPipeTellsWhatIsUnreadAndWhenThePipeHasEnded) {
    Pipe pipe;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe.writer, "hello", 5, &written, nullptr));
    DWORD available = 0;
    ASSERT_TRUE(PeekNamedPipe(pipe.reader, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 5u);
    // What is left is read after the last writer has gone; then the end.
    pipe.closeWriter();
    ASSERT_TRUE(PeekNamedPipe(pipe.reader, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 5u);
    char buffer[8];
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(pipe.reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(PeekNamedPipe(pipe.reader, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

struct Job {
    HANDLE handle = CreateJobObjectW(nullptr, nullptr);
    Job() { EXPECT_NE(handle, nullptr) << GetLastError(); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { close(); }
    void close() {
        if (handle != nullptr) CloseHandle(handle);
        handle = nullptr;
    }
    BOOL limit(DWORD flags) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = flags;
        return SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
};

TEST(StandInJobs, TheLastHandlesCloseKillsWhatWasAssigned) {
    Job job;
    ASSERT_TRUE(job.limit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) << GetLastError();
    Child child;
    start(child, {.commandLine = L"child_probe sleep 600000", .flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP});
    ASSERT_TRUE(child.started) << child.error;
    ASSERT_TRUE(AssignProcessToJobObject(job.handle, child.info.hProcess)) << GetLastError();
    ASSERT_EQ(ResumeThread(child.info.hThread), 1u);
    job.close();
    // Ended from outside, as TerminateProcess(process, 1).
    EXPECT_EQ(child.finish(), 1u);
}

TEST(StandInJobs, OnlyTheOfferedLimitAndProcessesThatCanJoinAreTaken) {
    Job job;
    EXPECT_FALSE(job.limit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | 0x8u));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // One that has run in its parent's group cannot be given one of its own.
    Child child;
    start(child, {.commandLine = L"child_probe sleep 600000"});
    ASSERT_TRUE(child.started) << child.error;
    EXPECT_FALSE(AssignProcessToJobObject(job.handle, child.info.hProcess));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(AssignProcessToJobObject(job.handle, child.info.hThread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(TerminateProcess(child.info.hProcess, 7));
    EXPECT_EQ(child.finish(), 7u);
    EXPECT_EQ(CreateJobObjectW(nullptr, L"named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
