// Child processes behind process and thread handles (child_processes.cpp).
// Both handles of one child share its record; both are signalled once the
// child has ended, and the first wait that sees the end reaps it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace qm_platform {

class ChildProcess {
public:
    // gate: for a child started suspended, the write end of the pipe it
    // waits on before exec; -1 otherwise.
    ChildProcess(pid_t pid, int pidfd, int gate = -1) : pid_(pid), pidfd_(pidfd), gate_(gate) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // WAIT_OBJECT_0 once the child has ended, else WAIT_TIMEOUT.
    DWORD wait(DWORD milliseconds);
    // The Windows exit code, or STILL_ACTIVE while it runs.
    DWORD exitCode();
    // Kills it; once it has ended by that, its exit code is code. False
    // with errno when the signal could not be sent.
    bool terminate(DWORD code);
    // Lets a suspended child go on to exec: its previous suspend count (1),
    // or 0 when it was not suspended.
    DWORD resume();

private:
    bool reapIfEnded();  // with mutex_ held

    const pid_t pid_;
    const int pidfd_;  // -1 where the kernel has no pidfd_open: waits poll
    int gate_;          // with mutex_ held
    std::mutex mutex_;
    bool ended_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    bool terminated_ = false;
    DWORD terminatedWith_ = 0;
};

struct ChildObject : KernelObject {
    std::shared_ptr<ChildProcess> child;
};
struct ProcessObject final : ChildObject {};
struct ThreadObject final : ChildObject {};

// The Windows exit code of a child that waitpid reported ended. A signal
// stands for what ends a Windows process the same way.
DWORD windowsExitCode(int waitStatus);

// The arguments a Windows C runtime makes of a command line (argv[0] by the
// rules for a program name, the rest by the backslash-and-quote rules).
std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);

// Whether this process ignores Ctrl+C (SetConsoleCtrlHandler(NULL, TRUE), or
// started so), which its children inherit (console.cpp).
bool ctrlCIgnored();

}  // namespace qm_platform
