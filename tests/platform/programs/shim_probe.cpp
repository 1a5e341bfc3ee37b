// A program started the way the Linux build starts quellmark-download
// (main() of the stand-in's wmain shim), for tests of that start-up:
//   shim_probe arguments ARG...  prints each argument's code points in hex
//   shim_probe report DIR        reports a progress line as the program does
//                                (standard output, then DIR\status.txt), then
//                                writes once more to standard output and
//                                prints that WriteFile's result on stderr;
//                                then writes through the C library, and says
//                                "alive" on stderr if that left it running
//   shim_probe handles FILE      writes to FILE (a Linux path) which standard
//                                handles exist ("in out err", "-" for none)
//                                and the descriptor a new file gets
//   shim_probe allocate N...     for each N, new char[N] and a vector of N
//                                bytes: "ok" or "bad_alloc" for each
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/win32.h"
#include "report/progress.h"

// Each address the allocate mode gets is stored here, where the optimizer
// must keep it, so that it cannot leave an unused allocation out.
const char* volatile allocationSeen = nullptr;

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
    if (argc == 3 && std::wcscmp(argv[1], L"handles") == 0) {
        std::string report;
        const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        const char* names[] = {"in", "out", "err"};
        for (int i = 0; i < 3; ++i) {
            const HANDLE handle = GetStdHandle(which[i]);
            report += handle == nullptr ? "-" : handle == INVALID_HANDLE_VALUE ? "invalid" : names[i];
            report += ' ';
        }
        std::string path;
        for (const wchar_t* c = argv[2]; *c != L'\0'; ++c) path.push_back(static_cast<char>(*c));
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 3;
        report += "fd " + std::to_string(fd) + "\n";
        const bool written = write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
        close(fd);
        return written ? 0 : 3;
    }
    if (argc >= 2 && std::wcscmp(argv[1], L"allocate") == 0) {
        for (int i = 2; i < argc; ++i) {
            const size_t size = std::wcstoul(argv[i], nullptr, 10);
            try {
                const auto array = std::make_unique<char[]>(size);
                allocationSeen = array.get();
                std::printf("ok ");
            } catch (const std::bad_alloc&) {
                std::printf("bad_alloc ");
            }
            try {
                std::vector<char> bytes(size);
                allocationSeen = bytes.data();
                std::printf("ok\n");
            } catch (const std::bad_alloc&) {
                std::printf("bad_alloc\n");
            }
        }
        return 0;
    }
    std::fprintf(stderr, "usage: shim_probe arguments ARG... | report DIR | handles FILE | allocate N...\n");
    return 2;
}
