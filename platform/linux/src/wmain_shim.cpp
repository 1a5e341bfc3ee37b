// Programs whose entry point is wmain get their arguments as wide text, as
// the Windows C runtime's -municode start-up provides them. (That no closed
// pipe can kill the process is the stand-in's own start-up, files.cpp.)
#include <vector>

#include "internal.h"
#include "resource_faults.h"

int wmain(int argc, wchar_t* argv[]);

int main(int argc, char** argv) {
    // What links the replaced operator new into the program: with a
    // sanitizer's runtime defining it first, nothing else would.
    qm_platform::readAllocationFaultSetting();
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(qm_platform::fromUtf8(argv[i]));
    std::vector<wchar_t*> pointers;
    for (std::wstring& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
