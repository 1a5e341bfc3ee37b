// How many times this process has made a call, for the tests that count a
// program's attempts: the status file's replacement, which retries a
// refused rename a fixed number of times. Atomic: any thread may call.
#pragma once

namespace qm_platform {

// MoveFileExW calls since the process started, failed ones included.
unsigned long moveFileCalls();
void countMoveFileCall();

}  // namespace qm_platform
