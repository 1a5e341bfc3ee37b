// Programs whose entry point is wmain get their arguments as wide text, as
// the Windows C runtime's -municode start-up provides them, in a process
// that no closed pipe can kill.
#include <signal.h>

#include <vector>

#include "internal.h"

int wmain(int argc, wchar_t* argv[]);

int main(int argc, char** argv) {
    // Windows has no SIGPIPE: output to a reader that has gone fails (232)
    // and the program goes on to replace its status file.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(qm_platform::fromUtf8(argv[i]));
    std::vector<wchar_t*> pointers;
    for (std::wstring& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
