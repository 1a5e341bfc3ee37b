#include "app/entry.h"

#include "app/command_line.h"
#include "core/failure.h"
#include "core/win32.h"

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
        return static_cast<int>(failure.kind);
    } catch (...) {
        return static_cast<int>(FailureKind::system);
    }
}
