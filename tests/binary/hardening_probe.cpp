// Overruns a stack buffer in one of two ways, so that a test can see this
// build's hardening stop each: the stack protector's canary (stores in a
// loop), and _FORTIFY_SOURCE's checked memcpy (in a function without a
// canary, so that only that check can stop it). Prints "intact" when the
// program went on after the overrun, "stopped CODE" when an exception ended
// it (libssp's stops are a trap: an illegal instruction, c000001d).
//   hardening_probe stack|copy COUNT     writes COUNT bytes into 16
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr std::size_t kBufferSize = 16;

// Out of line, so that the canary is checked at this function's return.
[[gnu::noinline]] char fillLocal(std::size_t count) {
    char buffer[kBufferSize];
    // volatile: the compiler may neither drop the stores nor prove the
    // overrun at compile time.
    volatile char* cursor = buffer;
    for (std::size_t i = 0; i < count; ++i) {
        cursor[i] = 'x';
    }
    return cursor[0];
}

[[gnu::noinline, gnu::no_stack_protector]] char copyIntoLocal(const char* source, std::size_t count) {
    char buffer[kBufferSize];
    std::memcpy(buffer, source, count);
    return static_cast<volatile char*>(buffer)[0];
}

// Says which exception ended the program, rather than leave that to an exit
// code: Wine's debugger, started for an unhandled exception, sometimes hands
// the parent 0 instead (2 of 9 runs under Wine 8.0).
LONG WINAPI reportStop(EXCEPTION_POINTERS* exception) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "stopped %08lx\n",
                                     exception->ExceptionRecord->ExceptionCode);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetUnhandledExceptionFilter(reportStop);
    if (argc != 3) {
        return 2;
    }
    const std::size_t count = std::wcstoul(argv[2], nullptr, 10);
    static const char kSource[256] = {'x'};
    if (count > sizeof kSource) {
        return 2;
    }
    char last = 0;
    if (std::wcscmp(argv[1], L"stack") == 0) {
        last = fillLocal(count);
    } else if (std::wcscmp(argv[1], L"copy") == 0) {
        last = copyIntoLocal(kSource, count);
    } else {
        return 2;
    }
    std::printf("intact %c\n", last);
    return 0;
}
