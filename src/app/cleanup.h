// The cleanup mode: removes every file the download can leave in the cache
// directory, then the directory. Returns once it is gone; throws Failure
// otherwise.
#pragma once

#include <string>

void runCleanup(const std::wstring& cacheDir);
