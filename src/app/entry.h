// The entry point's work after process set-up: run the dispatcher inside the
// two failure handlers and return the process exit code.
#pragma once

int runProgram(int argc, wchar_t* argv[]);

// Library loading from the system directory only, no error dialogs, UTF-8
// console output. Results are deliberately not checked.
void hardenProcess();
