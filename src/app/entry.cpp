#include "app/entry.h"

#include "app/command_line.h"
#include "app/job_state.h"
#include "core/failure.h"
#include "core/win32.h"
#include "report/progress.h"

namespace {

// The final line is only written where the status file's place is trusted and
// no other instance writes it. If that report fails in turn, the exit code
// still tells the original failure; the installer sees the previous line.
void reportFinalLine(const char* phase, uint32_t code) {
    if (!(jobState.progress && jobState.lockFile.valid())) return;
    try {
        jobState.progress->report(phase, code, true);
    } catch (...) {
    }
}

}  // namespace

void hardenProcess() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetConsoleOutputCP(CP_UTF8);
}

int runProgram(int argc, wchar_t* argv[]) {
    return runGuarded([&] { return dispatchCommandLine(argc, argv); });
}

int runGuarded(const std::function<int32_t()>& body) {
    try {
        return body();
    } catch (const Failure& failure) {
        reportFinalLine(failure.kind == FailureKind::cancelled ? phase::cancelled : phase::error, failure.code);
        return static_cast<int>(failure.kind);
    } catch (...) {
        reportFinalLine(phase::error, unhandledExceptionCode);
        return static_cast<int>(FailureKind::system);
    }
}
