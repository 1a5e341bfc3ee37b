// Mode recognition and the download command line. Returns the exit status of
// a finished mode; every failure is thrown as a Failure.
#pragma once

#include <cstdint>
#include <string_view>

int32_t dispatchCommandLine(int argc, wchar_t* argv[]);

// Throws system 87 unless the name is the cancel-event prefix followed by 1 to
// 64 hexadecimal digits.
void validateCancelEventName(std::wstring_view name);

inline constexpr std::wstring_view cancelEventPrefix = L"Local\\QuellmarkDownloadCancel-";
