// The installation-directory check: returns for a directory strictly inside
// a Program Files folder, on a fixed drive, whose existing levels are real
// directories owned and writable only by trusted principals; throws otherwise.
#pragma once

#include <string>

void validateInstallDirectory(const std::wstring& path);

// Throws system 5 unless owner and DACL of the existing directory are trusted.
void verifyInstallDirectorySecurity(const std::wstring& path);
