// Windows' share modes between processes, as far as the program and its
// tests rely on them (share_modes.cpp says which test needs which piece).
// A handle's descriptor holds advisory locks that say what it does and what
// it refuses to others; they never get in the way of reads and writes.
#pragma once

#include <windows.h>

#include <string>

namespace qm_platform {

// What an access mask asks of a file's data.
bool wantsRead(DWORD access);
bool wantsWrite(DWORD access);

// Takes the share locks of a new handle with this access and share mode on
// its descriptor (readable: opened for reading, else for writing only).
// ERROR_SHARING_VIOLATION when a handle of this or another process refuses
// what it asks, or asks what it refuses; the caller then closes the
// descriptor, which drops whatever was taken. Handles without data access
// take part in nothing, as on Windows.
DWORD takeShareLocks(int fd, DWORD access, DWORD share, bool readable);

// Whether an open handle on the file or directory was opened without
// FILE_SHARE_DELETE: DeleteFileW, RemoveDirectoryW and renaming it then fail
// with 32, replacing it with 5.
bool deletionRefused(const std::string& linuxPath);

}  // namespace qm_platform
