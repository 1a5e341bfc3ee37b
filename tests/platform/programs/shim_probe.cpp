// A program started the way the Linux build starts quellmark-download
// (main() of the stand-in's wmain shim), for tests of that start-up:
//   shim_probe arguments ARG...  prints each argument's code points in hex
//   shim_probe report DIR        reports a progress line as the program does
//                                (standard output, then DIR\status.txt), then
//                                writes once more to standard output and
//                                prints that WriteFile's result on stderr;
//                                then writes through the C library, and says
//                                "alive" on stderr if that left it running
#include <cstdio>
#include <cwchar>
#include <string>

#include "core/win32.h"
#include "report/progress.h"

int wmain(int argc, wchar_t* argv[]) {
    if (argc >= 2 && std::wcscmp(argv[1], L"arguments") == 0) {
        for (int i = 2; i < argc; ++i) {
            for (const wchar_t* c = argv[i]; *c != L'\0'; ++c) {
                std::printf("%s%04X", c == argv[i] ? "" : " ", static_cast<unsigned>(*c));
            }
            std::printf("\n");
        }
        return 0;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"report") == 0) {
        const std::wstring dir = argv[2];
        ProgressReporter progress(dir + L"\\status.txt", dir + L"\\status.tmp", 61477609);
        try {
            progress.report("downloading", 0, true);
        } catch (...) {
            std::fprintf(stderr, "reportProgress failed\n");
            return 3;
        }
        DWORD written = 0;
        SetLastError(ERROR_SUCCESS);
        const BOOL wrote = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x\n", 2, &written, nullptr);
        std::fprintf(stderr, "WriteFile %d %lu\n", wrote, static_cast<unsigned long>(wrote ? 0 : GetLastError()));
        std::printf("end\n");
        std::fflush(stdout);
        std::fprintf(stderr, "alive\n");
        return 0;
    }
    std::fprintf(stderr, "usage: shim_probe arguments ARG... | shim_probe report DIR\n");
    return 2;
}
