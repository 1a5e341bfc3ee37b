// Console control handlers. A terminal's Ctrl+C is SIGINT, and its quit key
// (SIGQUIT) stands for Ctrl+Break. As on Windows, each event runs the
// handlers on a new thread, the one registered last first, until one returns
// TRUE; when none does, the process ends as Windows' default handler ends it
// (here by SIGINT, which a parent's GetExitCodeProcess reads as
// STATUS_CONTROL_C_EXIT). The signal handler only writes the event to a
// pipe; a dispatching thread does the rest.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "child_processes.h"

namespace qm_platform {
namespace {

std::mutex handlersMutex;
std::vector<PHANDLER_ROUTINE> handlers;  // in the order of registration
std::atomic<bool> ignoreCtrlC{false};
int wakeUp[2] = {-1, -1};

void onSignal(int number) {
    const int saved = errno;
    const char event = number == SIGINT ? static_cast<char>(CTRL_C_EVENT) : static_cast<char>(CTRL_BREAK_EVENT);
    (void)!write(wakeUp[1], &event, 1);
    errno = saved;
}

[[noreturn]] void endAsWindowsDoes() {
    signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    kill(getpid(), SIGINT);
    for (;;) pause();
}

void runHandlers(DWORD event) {
    std::vector<PHANDLER_ROUTINE> current;
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        current = handlers;
    }
    for (auto handler = current.rbegin(); handler != current.rend(); ++handler) {
        if ((*handler)(event)) return;
    }
    endAsWindowsDoes();
}

void dispatch() {
    for (;;) {
        char event = 0;
        const ssize_t got = read(wakeUp[0], &event, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return;
        if (event == CTRL_C_EVENT && ignoreCtrlC.load()) continue;
        std::thread(runHandlers, static_cast<DWORD>(event)).detach();
    }
}

// On the first call. A process started with SIGINT ignored (a child of a
// new process group) starts with Ctrl+C ignored, as Windows gives such a
// process the flag.
// ERROR_SUCCESS, or why the handlers cannot be called.
DWORD startDispatching() {
    static std::once_flag once;
    static DWORD error = ERROR_SUCCESS;
    std::call_once(once, [] {
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        ignoreCtrlC = current.sa_handler == SIG_IGN;
        if (pipe2(wakeUp, O_CLOEXEC) != 0) {
            error = errorFromErrno(errno);
            return;
        }
        fcntl(wakeUp[1], F_SETFL, O_NONBLOCK);  // a signal handler never blocks
        std::thread(dispatch).detach();
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGQUIT, &action, nullptr);
    });
    return error;
}

}  // namespace

bool ctrlCIgnored() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    return current.sa_handler == SIG_IGN || (current.sa_handler == onSignal && ignoreCtrlC.load());
}

}  // namespace qm_platform

using namespace qm_platform;

extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (const DWORD error = startDispatching(); error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (handler == nullptr) {
        ignoreCtrlC = add != FALSE;
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(handlersMutex);
    if (add) {
        handlers.push_back(handler);
        return TRUE;
    }
    // The latest registration of it goes.
    const auto found = std::find(handlers.rbegin(), handlers.rend(), handler);
    if (found == handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handlers.erase(std::next(found).base());
    return TRUE;
}
