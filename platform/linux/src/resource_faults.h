// Resource faults a test machine can be given through settings: a disk that
// fills up, a flush that fails, an allocation that fails, a process that runs
// out of handles (settings.h names the variables). Each plays what Windows
// does when the resource runs out.
#pragma once

#include <cstdint>
#include <string>

namespace qm_platform {

// Takes room for a write of that many bytes to a file the process opened by
// name; false when QM_PLATFORM_DISK_FULL_AFTER says the disk is full. The
// count starts when the setting takes a new value and covers every such file
// (standard handles and pipes are no files on a disk); space freed by
// deleting or truncating is not given back. A write that does not fit writes
// nothing, as NTFS refuses to extend a file it has no clusters for
// (ERROR_DISK_FULL, 0 bytes written); a later, smaller one may still fit.
bool takeDiskSpace(uint64_t bytes);

// The error FlushFileBuffers fails with on a file whose name
// QM_PLATFORM_FAIL_FLUSH lists: ERROR_IO_DEVICE, as when the disk refuses
// the write-back of the file's cached data. 0 for any other file.
uint32_t flushFaultFor(const std::string& linuxPath);

// Waits before a ReadFile of a file whose name QM_PLATFORM_SLOW_READS lists,
// as a slow disk would, so that a test can catch the program while it reads
// (the merge, the digest); returns at once for any other file.
void delayReadOf(const std::string& linuxPath);

// Counts bytes written to files the process opened by name, the clock of
// QM_PLATFORM_OUT_OF_HANDLES_AFTER (one count for the process, started when
// the setting takes a new value).
void countBytesWritten(uint64_t bytes);

// Whether an open must fail with ERROR_TOO_MANY_OPEN_FILES: once
// QM_PLATFORM_OUT_OF_HANDLES_AFTER bytes have been written, every later
// CreateFileW fails, as when the process's handle table is full; handles
// already open stay usable. Decided by the program's own writes, so the
// fault lands at the same point however slow the machine.
bool handlesRunOut();

// Programs only (allocation_faults.cpp): operator new and new[] of exactly
// QM_PLATFORM_FAIL_ALLOCATION_OF bytes throw std::bad_alloc. The setting is
// read once; this reads it before the program runs.
void readAllocationFaultSetting();

}  // namespace qm_platform
