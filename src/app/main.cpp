/*
 * Hardens the process before the command line is dispatched and returns its exit code.
 */
#include "app/entry.h"

int wmain(int argc, wchar_t* argv[]) {
    hardenProcess();
    return runProgram(argc, argv);
}
