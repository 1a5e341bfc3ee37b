// qm-platform hold PATH: plays a second process that holds a file the way the
// download holds its lock (read/write, no sharing). Prints "held" once the
// file is open and keeps it open until standard input reaches its end.
#include <unistd.h>

#include <cstdio>

#include "internal.h"
#include "tools.h"

int runHoldTool(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: qm-platform hold PATH\n");
        return 2;
    }
    const std::wstring path = qm_platform::fromUtf8(argv[0]);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "qm-platform hold: error %u\n", static_cast<unsigned>(GetLastError()));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    CloseHandle(file);
    return 0;
}
