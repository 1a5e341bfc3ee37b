// Mode recognition and the download command line. Returns the exit status of
// a finished mode; every failure is thrown as a Failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/job_config.h"

int32_t dispatchCommandLine(int argc, wchar_t* argv[]);

// The download mode's options, pairs of a word and a value, each value taken
// verbatim and the last occurrence winning; system 87 for anything else.
// Checks nothing about the values.
JobConfig parseDownloadOptions(int argc, wchar_t* argv[]);

// Throws system 87 unless the name is the cancel-event prefix followed by 1 to
// 64 hexadecimal digits.
void validateCancelEventName(std::wstring_view name);

inline constexpr std::wstring_view cancelEventPrefix = L"Local\\QuellmarkDownloadCancel-";
