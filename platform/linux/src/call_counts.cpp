/*
 * Keeps one process-wide atomic tally, raised by one per call and never reset.
 */
#include "call_counts.h"

#include <atomic>

namespace qm_platform {
namespace {

std::atomic<unsigned long> moveFiles{0};

}  // namespace

unsigned long moveFileCalls() {
    return moveFiles.load();
}

void countMoveFileCall() {
    moveFiles.fetch_add(1);
}

}  // namespace qm_platform
