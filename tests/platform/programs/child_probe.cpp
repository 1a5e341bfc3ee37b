// A child for the tests of the stand-in's processes, started through
// CreateProcessW; it looks at itself through POSIX:
//   child_probe exit N       ends with exit code N
//   child_probe sleep MS     sleeps, then ends with 0
//   child_probe raise NAME   ends by SIGSEGV, SIGABRT, SIGINT or SIGKILL
//   child_probe echo         "to-out" on standard output, "to-err" on error
//   child_probe fds          its open descriptors above 2, one a line
//   child_probe state        "group own|inherited" and "sigint ignored|default"
//   child_probe cwd          its current directory
//   child_probe ctrl HOW N   registers console control handlers (HOW: handle,
//                            pass, ignore, order, removed), says "ready",
//                            waits for N calls (30 s at most; N = 0: 1 s),
//                            then prints each ("handler 1 event 0 on another
//                            thread"); if fewer came, also each thread's
//                            signal state, so that a lost Ctrl+C names where
//                            it stopped
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

std::mutex callsMutex;
std::vector<std::string> calls;
std::thread::id mainThread;

void record(int handler, DWORD event) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back("handler " + std::to_string(handler) + " event " + std::to_string(event) +
                    (std::this_thread::get_id() == mainThread ? " on the main thread" : " on another thread"));
}

BOOL WINAPI handles(DWORD event) {
    record(1, event);
    return TRUE;
}

BOOL WINAPI passes(DWORD event) {
    record(2, event);
    return FALSE;
}

// The signal lines of /proc/self/task/*/status: what was pending, blocked,
// ignored and caught in each thread.
void printSignalState() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/status";
        FILE* status = std::fopen(path.c_str(), "r");
        if (status == nullptr) continue;
        std::string line = std::string("thread ") + task->d_name + ":";
        char text[512];
        while (std::fgets(text, sizeof text, status) != nullptr) {
            const std::string entry(text);
            if (entry.rfind("Sig", 0) == 0 || entry.rfind("ShdPnd", 0) == 0 || entry.rfind("Name", 0) == 0) {
                line += " " + entry.substr(0, entry.find('\n'));
            }
        }
        std::fclose(status);
        std::printf("%s\n", line.c_str());
    }
    closedir(tasks);
}

int probeControlHandlers(const std::string& how, size_t expected) {
    mainThread = std::this_thread::get_id();
    bool ok = true;
    if (how == "handle" || how == "order" || how == "removed") ok = ok && SetConsoleCtrlHandler(handles, TRUE);
    if (how == "pass" || how == "order" || how == "removed") ok = ok && SetConsoleCtrlHandler(passes, TRUE);
    if (how == "removed") ok = ok && SetConsoleCtrlHandler(passes, FALSE) && !SetConsoleCtrlHandler(passes, FALSE);
    if (how == "ignore") ok = ok && SetConsoleCtrlHandler(handles, TRUE) && SetConsoleCtrlHandler(nullptr, TRUE);
    if (!ok) return 104;
    std::printf("ready\n");
    std::fflush(stdout);
    // Waiting for none can only miss a late call, never invent one.
    for (int waited = 0; waited < (expected == 0 ? 1000 : 30000); waited += 10) {
        {
            std::lock_guard<std::mutex> lock(callsMutex);
            if (expected != 0 && calls.size() >= expected) break;
        }
        Sleep(10);
    }
    std::lock_guard<std::mutex> lock(callsMutex);
    for (const std::string& call : calls) std::printf("%s\n", call.c_str());
    if (calls.size() < expected) {
        std::printf("only %zu of %zu calls in 30 s\n", calls.size(), expected);
        printSignalState();
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 2) return 100;
    const std::string mode = qm_platform::toUtf8(argv[1]);
    const std::string value = argc > 2 ? qm_platform::toUtf8(argv[2]) : "";
    if (mode == "exit") return std::atoi(value.c_str());
    if (mode == "sleep") {
        Sleep(static_cast<DWORD>(std::atoi(value.c_str())));
        return 0;
    }
    if (mode == "raise") {
        const int number = value == "SIGSEGV" ? SIGSEGV
                           : value == "SIGABRT" ? SIGABRT
                           : value == "SIGINT"  ? SIGINT
                                                : SIGKILL;
        signal(number, SIG_DFL);
        raise(number);
        return 101;
    }
    if (mode == "echo") {
        std::fputs("to-out\n", stdout);
        std::fputs("to-err\n", stderr);
        return 0;
    }
    if (mode == "fds") {
        DIR* listing = opendir("/proc/self/fd");
        if (listing == nullptr) return 102;
        const int own = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != own) std::printf("%d\n", fd);
        }
        closedir(listing);
        return 0;
    }
    if (mode == "state") {
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        std::printf("group %s\n", getpgrp() == getpid() ? "own" : "inherited");
        std::printf("sigint %s\n", current.sa_handler == SIG_IGN ? "ignored" : "default");
        return 0;
    }
    if (mode == "cwd") {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) == nullptr) return 103;
        std::printf("%s\n", buffer);
        return 0;
    }
    if (mode == "ctrl" && argc == 4) {
        return probeControlHandlers(value, static_cast<size_t>(std::atoi(qm_platform::toUtf8(argv[3]).c_str())));
    }
    return 100;
}
