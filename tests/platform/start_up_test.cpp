// The Linux build's start-up, the stand-in's wmain shim: arguments decoded
// as Windows would decode them, a process that a closed pipe on its
// standard output cannot kill before it has replaced its status file, and
// the allocation a test machine can make fail.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_machine.h"

namespace {

struct Outcome {
    int status = -1;  // as waitpid gives it
    std::string out;
    std::string err;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    ssize_t count = 0;
    while ((count = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(count));
    return text;
}

// Runs the probe with SIGPIPE as a shell leaves it for its children:
// default action, not blocked.
Outcome runProbe(const std::vector<std::string>& arguments, bool closeOutput) {
    int out[2], err[2];
    Outcome outcome;
    if (pipe(out) != 0 || pipe(err) != 0) return outcome;
    if (closeOutput) close(out[0]);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(QM_SHIM_PROBE)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(QM_SHIM_PROBE, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (!closeOutput) {
        outcome.out = readAll(out[0]);
        close(out[0]);
    }
    outcome.err = readAll(err[0]);
    close(err[0]);
    waitpid(child, &outcome.status, 0);
    return outcome;
}

TEST(StandInStartUp, ArgumentsAreDecodedAsWindowsWould) {
    struct Row {
        const char* label;
        std::string bytes;
        const char* codePoints;
    };
    const Row rows[] = {
        {"ASCII with a slash", "a/b", "0061 002F 0062"},
        {"overlong slash", "\xc0\xaf", "FFFD FFFD"},
        {"overlong slash in three bytes", "\xe0\x80\xaf", "FFFD FFFD"},
        {"encoded surrogate", "\xed\xa0\x80", "FFFD FFFD"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "FFFD FFFD FFFD"},
        {"Latin-1 letter", "\xc3\xbc", "00FC"},
        {"astral character", "\xf0\x9f\x98\x80", "1F600"},  // one wchar_t on Linux
    };
    std::vector<std::string> arguments{"arguments"};
    for (const Row& row : rows) arguments.push_back(row.bytes);
    const Outcome outcome = runProbe(arguments, false);
    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;
    size_t start = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t end = outcome.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(outcome.out.substr(start, end - start), row.codePoints);
        start = end + 1;
    }
}

TEST(StandInStartUp, AClosedOutputPipeDoesNotStopTheStatusFile) {
    TestMachine machine;
    const Outcome outcome = runProbe({"report", "C:\\scratch"}, true);
    ASSERT_FALSE(WIFSIGNALED(outcome.status)) << "killed by signal " << WTERMSIG(outcome.status);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;
    // The progress line went nowhere, yet the status file was replaced; the
    // later writes failed with ERROR_NO_DATA and the program carried on.
    const std::string status = readTestFile(L"C:\\scratch\\status.txt");
    EXPECT_EQ(status.rfind("ZTR_PROGRESS|downloading|", 0), 0u) << status;
    EXPECT_EQ(outcome.err, "WriteFile 0 232\nalive\n");
}

// A standard descriptor the parent left closed is no standard handle, and
// no file the program opens takes its place (it would receive the progress
// lines). The probe reports which handles it has and the descriptor its
// report file got: 3 or above, whatever its parent left closed.
TEST(StandInStartUp, AStandardHandleTheParentDidNotGiveIsNone) {
    TestMachine machine;
    struct Row {
        const char* label;
        std::vector<int> closed;
        const char* handles;
    };
    const Row rows[] = {
        {"all three given", {}, "in out err "},
        {"output closed", {1}, "in - err "},
        {"input and output closed", {0, 1}, "- - err "},
        {"all three closed", {0, 1, 2}, "- - - "},
    };
    const std::string report = TestMachine::linuxPath(machine.scratch()) + "/handles.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int fd : row.closed) close(fd);
            execl(QM_SHIM_PROBE, QM_SHIM_PROBE, "handles", report.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string reported = readTestFile(machine.scratch() + L"\\handles.txt");
        const size_t fd = reported.find("fd ");
        ASSERT_NE(fd, std::string::npos) << reported;
        EXPECT_EQ(reported.substr(0, fd), row.handles);
        EXPECT_GE(std::stoi(reported.substr(fd + 3)), 3) << "a new file took a standard descriptor";
    }
}

TEST(StandInStartUp, AnAllocationOfTheSetSizeFailsWithBadAlloc) {
    TestMachine machine;
    struct Row {
        const char* label;
        const char* setting;
        const char* lines;  // for 65536, 65537 and 131072 bytes: new[], then a vector
    };
    const Row rows[] = {
        {"unset", "", "ok ok\nok ok\nok ok\n"},
        {"the program's chunk buffer", "65536", "bad_alloc bad_alloc\nok ok\nok ok\n"},
        {"the merge and digest buffers", "131072", "ok ok\nok ok\nbad_alloc bad_alloc\n"},
        {"not a number", "64k", "ok ok\nok ok\nok ok\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        machine.setSetting("QM_PLATFORM_FAIL_ALLOCATION_OF", row.setting);
        const Outcome outcome = runProbe({"allocate", "65536", "65537", "131072"}, false);
        ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.err;
        EXPECT_EQ(outcome.out, row.lines);
    }
}

}  // namespace
