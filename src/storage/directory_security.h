// Judges owner and DACL of an existing directory: the owner must be trusted,
// and no allow ACE may give a guarded right to anybody else. The cache
// directory, its ancestors and the installation directory use it with
// different trust.
#pragma once

#include <string>

#include "core/win32.h"

// Any of these lets the holder change what the directory holds.
inline constexpr ACCESS_MASK writeLikeRights = GENERIC_WRITE | GENERIC_ALL | WRITE_OWNER | WRITE_DAC | DELETE |
                                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | FILE_WRITE_EA |
                                               FILE_APPEND_DATA | FILE_WRITE_DATA;
static_assert(writeLikeRights == 0x500D0156);

// Over an ancestor of the cache, these let the holder replace a child (and so
// swap the cache for a folder of its own) or rewrite the folder's rules.
// Creating files and folders there is ordinary: a default ProgramData lets
// Users do it.
inline constexpr ACCESS_MASK ancestorGuardedRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

struct DirectoryTrust {
    bool trustTrustedInstaller;  // the TrustedInstaller service as owner and in ACEs
    bool ignoreInheritOnly;      // inherit-only ACEs grant nothing on the directory itself
    ACCESS_MASK guardedRights;   // an allow ACE sharing a bit with these must name a trusted SID
};

inline constexpr DirectoryTrust cacheDirectoryTrust{false, false, writeLikeRights};
inline constexpr DirectoryTrust cacheAncestorTrust{true, true, ancestorGuardedRights};
inline constexpr DirectoryTrust installDirectoryTrust{true, true, writeLikeRights};

// The judge alone, on an owner and DACL already read (either may be null:
// both make the directory unacceptable). Throws only when a well-known SID
// cannot be built.
bool isAcceptableSecurity(PSID owner, PACL dacl, DirectoryTrust trust);

// Reads the directory's owner and DACL and judges them. Throws system 5 when
// the rules are broken, or the error of the failing call.
void verifyDirectorySecurity(const std::wstring& path, DirectoryTrust trust);
