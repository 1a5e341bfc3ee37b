// Child processes: CreateProcessW as fork and exec, with the standard
// handles and the inheritable handles Windows would pass, and no other
// descriptor; waits and exit codes through a pidfd (a poll where the kernel
// has none). A child started suspended is forked, lets go of every other
// descriptor and waits before exec on a pipe that ResumeThread writes to;
// its parent's end closing without a word (the parent has died) ends it. A child that was asked for a new process group gets one and
// ignores Ctrl+C (SIGINT), as Windows disables Ctrl+C in such a group; so
// does the child of a process that ignores Ctrl+C.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "child_processes.h"
#include "descriptor.h"
#include "handles.h"

extern char** environ;

namespace qm_platform {

ChildProcess::~ChildProcess() {
    // A child still running when its last handle closes goes on, as on
    // Windows; it is reaped here if it has already ended.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reapIfEnded();
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (gate_ >= 0) close(gate_);
}

DWORD ChildProcess::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gate_ < 0) return 0;
    const char go = 1;
    ssize_t written;
    do {
        written = write(gate_, &go, 1);
    } while (written < 0 && errno == EINTR);
    close(gate_);
    gate_ = -1;
    // A child that has died meanwhile (killed while suspended) is resumed
    // all the same, as on Windows.
    return 1;
}

bool ChildProcess::reapIfEnded() {
    if (ended_) return true;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return false;
    // ECHILD: someone else reaped it (SIGCHLD ignored, or a waitpid(-1)); it
    // has ended, with a code nobody can tell any more.
    exitCode_ = reaped == pid_ ? windowsExitCode(status) : ERROR_INVALID_FUNCTION;
    if (reaped == pid_ && terminated_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        exitCode_ = terminatedWith_;
    }
    ended_ = true;
    return true;
}

DWORD ChildProcess::wait(DWORD milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reapIfEnded()) return WAIT_OBJECT_0;
        }
        const ULONGLONG now = GetTickCount64();
        if (milliseconds != INFINITE && now >= deadline) return WAIT_TIMEOUT;
        // Every wait rechecks under the lock: another thread may reap first.
        const ULONGLONG left = milliseconds == INFINITE ? 1000 : deadline - now;
        if (pidfd_ >= 0) {
            pollfd ready{pidfd_, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(left < 1000 ? left : 1000));  // EINTR: just look again
        } else {
            Sleep(static_cast<DWORD>(left < 5 ? left : 5));
        }
    }
}

DWORD ChildProcess::exitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    reapIfEnded();
    return exitCode_;
}

bool ChildProcess::terminate(DWORD code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An ended child keeps its code; Windows then fails with 5.
    if (reapIfEnded()) {
        errno = EACCES;
        return false;
    }
    if (kill(pid_, SIGKILL) != 0) return false;
    terminated_ = true;
    terminatedWith_ = code;
    return true;
}

// Windows has no signals; these are the codes of the ends they stand for.
DWORD windowsExitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return static_cast<DWORD>(WEXITSTATUS(waitStatus));
    if (!WIFSIGNALED(waitStatus)) return ERROR_INVALID_FUNCTION;
    switch (WTERMSIG(waitStatus)) {
    case SIGINT: return STATUS_CONTROL_C_EXIT;  // the default Ctrl+C handler's ExitProcess
    case SIGSEGV:
    case SIGBUS: return STATUS_ACCESS_VIOLATION;
    case SIGILL: return STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case SIGABRT: return 3;  // the C runtime's abort()
    default: return 1;       // ended from outside, as TerminateProcess(process, 1)
    }
}

namespace {

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

}  // namespace

// As the Microsoft C runtime's parse_cmdline: the program name ends at a
// blank outside quotes, and its quotes only toggle; in the arguments, 2n
// backslashes before a quote give n and the quote toggles quoting, 2n+1 give
// n and a literal quote, "" inside quotes is a literal quote, and other
// backslashes are plain.
std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
    std::vector<std::wstring> arguments;
    size_t i = 0;
    std::wstring name;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
        if (line[i] == L'"') {
            quoted = !quoted;
        } else {
            name.push_back(line[i]);
        }
        ++i;
    }
    arguments.push_back(std::move(name));
    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size()) break;
        std::wstring argument;
        quoted = false;
        for (;;) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            bool literal = true;
            if (i < line.size() && line[i] == L'"') {
                if (backslashes % 2 == 0) {
                    if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                        ++i;
                    } else {
                        literal = false;
                        quoted = !quoted;
                    }
                }
                backslashes /= 2;
            }
            argument.append(backslashes, L'\\');
            if (i >= line.size() || (!quoted && isBlank(line[i]))) break;
            if (literal) argument.push_back(line[i]);
            ++i;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

namespace {

constexpr unsigned closeRangeCloexec = 4;  // CLOSE_RANGE_CLOEXEC, Linux 5.11

// The descriptor behind a handle that a child may be given, or -1.
int descriptorOf(HANDLE handle) {
    const std::shared_ptr<FileObject> file = std::dynamic_pointer_cast<FileObject>(acquireObject(handle));
    return file == nullptr ? -1 : file->fd;
}

struct Launch {
    std::string program;
    std::vector<std::string> arguments;
    std::string directory;  // empty: the parent's
    int standard[3] = {-1, -1, -1};
    std::vector<int> inherited;
    bool newGroup = false;
    bool ignoreCtrlC = false;
    bool suspended = false;
    // Suspended only: the descriptors the child keeps while it waits (0 to 2,
    // the inherited ones, the exec report and the gate), sorted.
    std::vector<int> kept;
    int gate = -1;  // the end the child waits on
};

// What a failed exec says, as CreateProcessW's error.
DWORD launchError(int error) {
    switch (error) {
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EACCES:
    case EISDIR:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return errorFromErrno(error);
    }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
bool prepareChild(const Launch& launch) {
    struct sigaction action {};
    action.sa_handler = launch.newGroup || launch.ignoreCtrlC ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0) return false;
    action.sa_handler = SIG_DFL;
    if (sigaction(SIGQUIT, &action, nullptr) != 0) return false;
    if (launch.newGroup && setpgid(0, 0) != 0) return false;
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return false;

    // Sources first to descriptors above every slot, so that a source that
    // is itself 0, 1 or 2 survives the others' dup2; a closed one becomes
    // /dev/null, never a free slot that the child's next open would take.
    int moved[3];
    for (int slot = 0; slot < 3; ++slot) {
        moved[slot] = fcntl(launch.standard[slot], F_DUPFD_CLOEXEC, 3);
        if (moved[slot] < 0 && errno == EBADF) moved[slot] = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (moved[slot] < 0) return false;
    }
    for (int slot = 0; slot < 3; ++slot) {
        if (dup2(moved[slot], slot) < 0) return false;
        close(moved[slot]);
    }
    // Nothing else passes but the inheritable handles: descriptors the
    // process got from elsewhere (a library, its own parent) are closed too.
    // A kernel without close_range leaves those as they were.
    syscall(SYS_close_range, 3u, ~0u, closeRangeCloexec);
    for (int fd : launch.inherited) {
        if (fd > 2 && fcntl(fd, F_SETFD, 0) != 0) return false;
    }
    return launch.directory.empty() || chdir(launch.directory.c_str()) == 0;
}

// A suspended child holds nothing of its parent's while it waits: a handle
// it kept (a pipe's write end, a job's) would outlive the parent's.
bool waitForResume(const Launch& launch) {
    unsigned from = 3;
    for (int fd : launch.kept) {
        if (fd < static_cast<int>(from)) continue;
        if (fd > static_cast<int>(from)) syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
        from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0u, 0u);
    char go = 0;
    ssize_t got;
    do {
        got = read(launch.gate, &go, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

[[noreturn]] void becomeChild(const Launch& launch, char* const* argv, int report) {
    if (prepareChild(launch)) {
        if (launch.suspended && !waitForResume(launch)) _exit(1);
        execve(launch.program.c_str(), argv, environ);
    }
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

bool resolveProgram(LPCWSTR applicationName, const std::vector<std::wstring>& arguments, std::string& program,
                    DWORD& error) {
    // The stand-in does not search the path: the caller names the program
    // (the search order is where a planted program is picked up).
    const std::wstring named = applicationName != nullptr ? applicationName : arguments.front();
    if (applicationName == nullptr && named.find_first_of(L"\\/") == std::wstring::npos) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (!linuxPathOf(named.c_str(), program, error)) return false;
    struct stat info {};
    if (stat(program.c_str(), &info) != 0) {
        error = errorForPath(errno, program);
        return false;
    }
    // Checked here for a suspended child too, whose exec comes later.
    if (!S_ISREG(info.st_mode) || access(program.c_str(), X_OK) != 0) {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// Flags that mean nothing without a console window are accepted; an
// environment block is not offered.
bool offeredRequest(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags, LPVOID environment,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
    constexpr DWORD offered =
        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    return startupInfo != nullptr && processInformation != nullptr && startupInfo->cb >= sizeof(STARTUPINFOW) &&
           (creationFlags & ~offered) == 0 && environment == nullptr &&
           (applicationName != nullptr || commandLine != nullptr);
}

// The program, its arguments, its directory and how it meets Ctrl+C.
DWORD describeLaunch(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags, LPCWSTR currentDirectory,
                     Launch& launch) {
    const std::vector<std::wstring> arguments =
        splitCommandLine(commandLine != nullptr ? std::wstring_view(commandLine) : std::wstring_view(applicationName));
    launch.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    launch.suspended = (creationFlags & CREATE_SUSPENDED) != 0;
    launch.ignoreCtrlC = ctrlCIgnored();
    DWORD error = ERROR_SUCCESS;
    if (!resolveProgram(applicationName, arguments, launch.program, error)) return error;
    if (currentDirectory != nullptr) {
        if (!linuxPathOf(currentDirectory, launch.directory, error)) return error;
        struct stat info {};
        if (stat(launch.directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ERROR_DIRECTORY;
    }
    for (const std::wstring& argument : arguments) launch.arguments.push_back(toUtf8(argument));
    return ERROR_SUCCESS;
}

// The standard handles: those given, which Windows passes only when they are
// inheritable and handles are inherited (else the child's slot names
// nothing: /dev/null here, held open by `nothing` until the child starts);
// otherwise the parent's own.
DWORD chooseStandardHandles(const STARTUPINFOW& startupInfo, BOOL inheritHandles, Launch& launch,
                            Descriptor& nothing) {
    const bool useGiven = (startupInfo.dwFlags & STARTF_USESTDHANDLES) != 0;
    const HANDLE given[3] = {startupInfo.hStdInput, startupInfo.hStdOutput, startupInfo.hStdError};
    const DWORD own[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int slot = 0; slot < 3; ++slot) {
        if (!useGiven) {
            launch.standard[slot] = descriptorOf(GetStdHandle(own[slot]));
            continue;
        }
        DWORD flags = 0;
        const int fd = descriptorOf(given[slot]);
        if (fd >= 0 && inheritHandles && GetHandleInformation(given[slot], &flags) && (flags & HANDLE_FLAG_INHERIT)) {
            launch.standard[slot] = fd;
            continue;
        }
        if (!nothing.valid()) nothing.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!nothing.valid()) return setLastErrorFromErrno();
        launch.standard[slot] = nothing.get();
    }
    return ERROR_SUCCESS;
}

// Forks and execs; the child reports a failed exec through a close-on-exec
// pipe, which a successful exec closes without a word. A suspended child
// execs only once resumed: its exec is not waited for, and one that fails
// then ends it with 127.
DWORD startChild(Launch& launch, pid_t& pid, Descriptor& gate) {
    std::vector<char*> argv;
    for (std::string& argument : launch.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return setLastErrorFromErrno();
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    Descriptor waiting;
    if (launch.suspended) {
        if (pipe2(ends, O_CLOEXEC) != 0) return setLastErrorFromErrno();
        waiting.reset(ends[0]);
        gate.reset(ends[1]);
        launch.gate = waiting.get();
        launch.kept = launch.inherited;
        launch.kept.push_back(writer.get());
        launch.kept.push_back(waiting.get());
        std::sort(launch.kept.begin(), launch.kept.end());
    }
    // No signal handler of this process may run in the child before exec.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid = fork();
    if (pid == 0) becomeChild(launch, argv.data(), writer.get());
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    writer.reset();
    if (pid < 0) return errorFromErrno(forkError);
    if (launch.suspended) return ERROR_SUCCESS;
    int execError = 0;
    ssize_t got;
    do {
        got = read(reader.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof execError)) return ERROR_SUCCESS;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return launchError(execError);
}

void registerChild(pid_t pid, Descriptor gate, LPPROCESS_INFORMATION processInformation) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto child = std::make_shared<ChildProcess>(pid, pidfd, gate.release());
    auto process = std::make_unique<ProcessObject>();
    process->child = child;
    auto thread = std::make_unique<ThreadObject>();
    thread->child = std::move(child);
    processInformation->hProcess = registerObject(std::move(process));
    processInformation->hThread = registerObject(std::move(thread));
    // The main thread of a Linux process has the process's id.
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                                      LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                                      LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                      LPPROCESS_INFORMATION processInformation) {
    if (!offeredRequest(applicationName, commandLine, creationFlags, environment, startupInfo, processInformation)) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    Launch launch;
    DWORD error = describeLaunch(applicationName, commandLine, creationFlags, currentDirectory, launch);
    if (error != ERROR_SUCCESS) return failWith(error);
    Descriptor nothing;
    error = chooseStandardHandles(*startupInfo, inheritHandles, launch, nothing);
    if (error != ERROR_SUCCESS) return failWith(error);
    if (inheritHandles) launch.inherited = inheritableDescriptors();
    pid_t pid = -1;
    Descriptor gate;
    error = startChild(launch, pid, gate);
    if (error != ERROR_SUCCESS) return failWith(error);
    registerChild(pid, std::move(gate), processInformation);
    return TRUE;
}

extern "C" DWORD WINAPI ResumeThread(HANDLE handle) {
    const std::shared_ptr<ThreadObject> thread = acquire<ThreadObject>(handle);
    if (thread == nullptr) return static_cast<DWORD>(-1);
    return thread->child->resume();
}

extern "C" BOOL WINAPI TerminateProcess(HANDLE handle, UINT exitCode) {
    const std::shared_ptr<ProcessObject> process = acquire<ProcessObject>(handle);
    if (process == nullptr) return FALSE;
    if (!process->child->terminate(exitCode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    const std::shared_ptr<ProcessObject> process = acquire<ProcessObject>(handle);
    if (process == nullptr) return FALSE;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = process->child->exitCode();
    return TRUE;
}
