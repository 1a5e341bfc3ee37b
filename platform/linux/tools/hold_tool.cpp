// qm-platform hold [--reader] PATH: plays a second process that holds a file,
// either the way the download holds its lock (read/write, no sharing), or,
// with --reader, the way C's fopen or a scanner reads one (read only,
// sharing reads and writes but not deletion), so that the file can still be
// written but not renamed or replaced. A missing file is created. Prints
// "held" once the file is open and keeps it open until standard input
// reaches its end.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tools.h"

int runHoldTool(int argc, char** argv) {
    const bool reader = argc == 2 && std::strcmp(argv[0], "--reader") == 0;
    if (argc != 1 && !reader) {
        std::fprintf(stderr, "usage: qm-platform hold [--reader] PATH\n");
        return 2;
    }
    const std::wstring path = qm_platform::fromUtf8(argv[argc - 1]);
    HANDLE file = CreateFileW(path.c_str(), reader ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                              reader ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr, OPEN_ALWAYS,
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
