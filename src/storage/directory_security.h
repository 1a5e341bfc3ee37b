// Judges owner and DACL of an existing directory: the owner must be trusted,
// and no allow ACE may give a write-like right to anybody else. The cache
// directory and the installation directory use it with different trust.
#pragma once

#include <string>

#include "win32.h"

// GENERIC_WRITE | GENERIC_ALL | WRITE_OWNER | WRITE_DAC | DELETE |
// FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | FILE_WRITE_EA | FILE_APPEND_DATA |
// FILE_WRITE_DATA: any of them lets the holder change what the directory holds.
inline constexpr ACCESS_MASK writeLikeRights = 0x500D0156;

struct DirectoryTrust {
    bool trustTrustedInstaller;  // the TrustedInstaller service as owner and in ACEs
    bool ignoreInheritOnly;      // inherit-only ACEs grant nothing on the directory itself
};

// Throws system 5 when the rules are broken, or the error of the failing call.
void verifyDirectorySecurity(const std::wstring& path, DirectoryTrust trust);
