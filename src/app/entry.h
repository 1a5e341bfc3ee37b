// The entry point's work after process set-up: run the dispatcher inside the
// two failure handlers and return the process exit code.
#pragma once

#include <cstdint>
#include <functional>

int runProgram(int argc, wchar_t* argv[]);

// Runs body inside the two handlers: a Failure ends with its kind, anything
// else with 5. The download mode has written its final line by then.
int runGuarded(const std::function<int32_t()>& body);

// Library loading from the system directory only, no error dialogs, UTF-8
// console output. Results are deliberately not checked.
void hardenProcess();
