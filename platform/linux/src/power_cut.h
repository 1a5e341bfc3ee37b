// A simulated power cut (QM_PLATFORM_POWER_CUT, "CALL:NAME:N"): at the Nth
// call of FlushFileBuffers, DeleteFileW, SetEndOfFile, MoveFileExW or
// WriteFile on a file of that name (its last path component; for
// MoveFileExW the file moved), the call does not happen, every file's data
// goes back to what its last flush made durable, and the process dies by
// SIGKILL. Only data is lost: names created, deleted or moved stay as they
// are, the harshest order a journalling file system may keep (a delete that
// outlived the write it followed). A write-through move flushes what it
// moves. Files the process did not change count as durable.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qm_platform {

// Held around a change of a file's data and its note, so that a cut on
// another thread restores every file after the change or before it; not
// engaged when no cut is set.
std::unique_lock<std::mutex> powerCutJournalLock();

// Counts the call and cuts the power if it is the chosen one (never
// returns then). Call with the journal lock held.
void powerCutPoint(const char* call, const std::string& linuxPath);

// Before fd's file at linuxPath is written at offset for length bytes, or
// cut to length: what its durable bytes were. Journal lock held.
void noteWrite(int fd, const std::string& linuxPath, uint64_t offset, uint64_t length);
void noteTruncation(int fd, const std::string& linuxPath, uint64_t length);
// After a flush, a delete or a move of the file at linuxPath. Journal lock
// held.
void noteFlushed(const std::string& linuxPath);
void noteDeleted(const std::string& linuxPath);
void noteMoved(const std::string& from, const std::string& to);

}  // namespace qm_platform
