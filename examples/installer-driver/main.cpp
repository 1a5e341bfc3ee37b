// installer-driver: what an installer does with quellmark-download. It
// reads the release description beside the downloader by the guide's rule,
// creates the cancel event, starts the downloader suspended in a job that
// kills it with the installer, its standard output into a pipe, reads the
// progress lines on a thread of its own (so the downloader never waits on a
// full pipe) until the downloader has ended and the pipe holds no more,
// draws a one-line progress bar, turns Ctrl+C into the cancel event, and
// tells the person what the end means.
//   installer-driver --downloader PATH [--cache-dir DIR] [--log FILE] [--cancel-grace-ms N]
// Exit code: the downloader's (0, 2 to 6) where it kept to its contract,
// else 1, also for the installer's own failures.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader.h"
#include "driver_command_line.h"
#include "outcome.h"
#include "progress_bar.h"
#include "progress_feed.h"

namespace {

constexpr DWORD redrawMs = 200;
// Windows ends a process 5 s after a close event's handler began; the
// downloader gets most of that to stop and keep its files.
constexpr DWORD closeGraceMs = 4000;
// After the event is signalled the downloader exits within the guide's
// cancel bound ("A cancel that takes long" in docs/integration.md: about
// 15 s); past this grace, twice that bound, it is terminated, which the guide
// says is safe: the next run resumes. --cancel-grace-ms overrides it.
constexpr uint64_t cancelGraceMs = 30000;

// What the console control handler, which runs on a thread of its own,
// acts on. Process-wide, as the handler is.
struct CancelTarget {
    std::atomic<HANDLE> event{nullptr};
    std::atomic<HANDLE> process{nullptr};
    std::atomic<bool> requested{false};
};
CancelTarget cancelTarget;

BOOL WINAPI onConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    cancelTarget.requested = true;
    if (HANDLE event = cancelTarget.event.load()) SetEvent(event);
    if (HANDLE process = cancelTarget.process.load(); type == CTRL_CLOSE_EVENT && process != nullptr) {
        WaitForSingleObject(process, closeGraceMs);
    }
    return TRUE;
}

// The bar, redrawn in place with a carriage return when it changes.
class BarLine {
public:
    void draw(const std::string& text) {
        if (text == shown_) return;
        std::string line = "\r" + text;
        if (text.size() < shown_.size()) line.append(shown_.size() - text.size(), ' ');
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        shown_ = text;
    }
    void end() {
        if (!shown_.empty()) std::fputs("\n", stdout);
        std::fflush(stdout);
    }

private:
    std::string shown_;
};

int fail(const Win32Error& error) {
    std::fprintf(stderr, "installer-driver: %s failed with error %lu\n", error.call,
                 static_cast<unsigned long>(error.code));
    return 1;
}

int run(const DriverOptions& options) {
    // The description first: one that is refused starts nothing.
    std::wstring cacheDir = options.cacheDir;
    if (cacheDir.empty()) {
        ReleaseDescription release;
        std::string refusal;
        if (const Win32Error error = loadReleaseDescription(options.downloader, release, refusal);
            error.call != nullptr) {
            return fail(error);
        }
        if (!refusal.empty()) {
            std::fprintf(stderr, "installer-driver: %s\n", refusal.c_str());
            return 1;
        }
        if (const Win32Error error = cacheDirOf(release, cacheDir); error.call != nullptr) return fail(error);
    }
    Handle log;
    if (!options.logPath.empty()) {
        if (const Win32Error error = openLog(options.logPath, log); error.call != nullptr) return fail(error);
    }
    CancelEvent cancel;
    if (const Win32Error error = createCancelEvent(cancel); error.call != nullptr) return fail(error);
    // Before the downloader starts: a Ctrl+C from now on cancels it, at the
    // latest at its first probe.
    cancelTarget.event = cancel.event.get();
    if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) return fail({"SetConsoleCtrlHandler", GetLastError()});

    Downloader downloader;
    if (const Win32Error error = startDownloader(options.downloader, cacheDir, cancel.name, downloader);
        error.call != nullptr) {
        return fail(error);
    }
    cancelTarget.process = downloader.process.get();
    ProgressFeed feed(GetTickCount64());
    std::thread reader(readProgress, downloader.output.get(), downloader.process.get(), log.get(), std::ref(feed));

    BarLine bar;
    std::optional<uint64_t> cancelSeenAt;
    bool terminated = false;
    while (WaitForSingleObject(downloader.process.get(), redrawMs) == WAIT_TIMEOUT) {
        const uint64_t now = GetTickCount64();
        if (cancelTarget.requested && !cancelSeenAt) cancelSeenAt = now;
        if (cancelSeenAt && !terminated && now - *cancelSeenAt >= options.cancelGraceMs.value_or(cancelGraceMs)) {
            // Its end is still the person's cancel; a failure here means it
            // has just ended by itself.
            terminated = TerminateProcess(downloader.process.get(), ERROR_CANCELLED) != FALSE;
        }
        bar.draw(renderProgress(feed.view(now, cancelTarget.requested)));
    }
    // The reader stops at most drainMs after the downloader's end, whoever
    // else holds the pipe.
    reader.join();
    bar.draw(renderProgress(feed.view(GetTickCount64(), cancelTarget.requested)));
    bar.end();
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(downloader.process.get(), &exitCode)) return fail({"GetExitCodeProcess", GetLastError()});
    const Outcome outcome = outcomeOf(exitCode, feed.last(), terminated);
    std::printf("%s\n", outcome.message.c_str());
    return outcome.exitCode;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);
    const std::optional<DriverOptions> options = parseDriverOptions(arguments);
    if (!options) {
        std::fputs("usage: installer-driver --downloader PATH [--cache-dir DIR] [--log FILE] [--cancel-grace-ms N]\n",
                   stderr);
        return 1;
    }
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "installer-driver: %s\n", error.what());
        return 1;
    }
}
