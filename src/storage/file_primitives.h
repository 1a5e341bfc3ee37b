// Every file access in the cache directory goes through these. They act only
// on plain files: not a directory, not a reparse point, exactly one hard link.
// Trouble is a system Failure carrying the Windows error (5 for an entry that
// is not what it must be, 13 for a small file that is too large).
#pragma once

#include <cstdint>
#include <string>

#include "core/owner.h"
#include "core/win32.h"

ScopedHandle openCheckedFile(const std::wstring& path, DWORD access, DWORD disposition, DWORD share);

// An existing path must be a plain file; a path whose attributes cannot be
// read counts as absent.
void requirePlainFileIfPresent(const std::wstring& path);
void deleteFileIfPresent(const std::wstring& path);

uint64_t fileSize(HANDLE file);
// Moves the file pointer to offset, from the beginning.
void setFilePosition(HANDLE file, uint64_t offset);
// Cuts the file to length bytes (by default empties it) and leaves the
// pointer at its end.
void truncateFile(HANDLE file, uint64_t length = 0);

inline constexpr size_t smallFileLimit = 4096;
// Whole content of a file of at most 4,096 bytes; empty when absent.
std::string readSmallFile(const std::wstring& path);
// A record the program keeps for itself (a validator file): as readSmallFile,
// but one over 4,096 bytes reads as empty. A record it cannot read back
// matches nothing, so the state it stands for is discarded and the download
// starts again, instead of failing the same way in every later run.
std::string readStoredRecord(const std::wstring& path);
// Replaces the whole content and flushes it; not atomic.
void writeWholeFile(const std::wstring& path, const std::string& bytes);

// A WriteFile that succeeded but wrote less than asked leaves no error code
// of its own (the last error is stale or zero): it fails as ERROR_WRITE_FAULT.
void requireWholeWrite(DWORD written, size_t expected);

std::wstring joinPath(const std::wstring& directory, const std::wstring& name);
std::wstring fullPathOf(const std::wstring& path);
void requireRealDirectory(const std::wstring& path);

// True when GetFileAttributesW can read the path's attributes.
bool pathExists(const std::wstring& path);
