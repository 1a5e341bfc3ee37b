// Time, memory handed out by the stand-in, and process set-up calls that
// have no meaning on Linux.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

extern "C" ULONGLONG WINAPI GetTickCount64(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000 + static_cast<ULONGLONG>(now.tv_nsec) / 1000000;
}

extern "C" void WINAPI Sleep(DWORD milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

extern "C" BOOL WINAPI SetDefaultDllDirectories(DWORD) {
    return TRUE;
}

extern "C" UINT WINAPI SetErrorMode(UINT) {
    return 0;
}

extern "C" BOOL WINAPI SetConsoleOutputCP(UINT) {
    return TRUE;
}

extern "C" DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}

// Everything the stand-in hands to callers comes from malloc.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}

extern "C" void WINAPI CoTaskMemFree(LPVOID memory) {
    free(memory);
}
