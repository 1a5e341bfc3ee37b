// The release URL policy: the source URL must be the compiled-in release URL.
// Throws a configuration Failure otherwise; touches no file or network.
#pragma once

#include <string>

#include "core/win32.h"

void validateSourceUrl(const std::wstring& url);

// WinHttpCrackUrl of a NUL-terminated URL into pointers to its parts (every
// length -1 asks for one); false with the last error set when it cannot.
bool crackUrl(const std::wstring& url, URL_COMPONENTS& parts);
