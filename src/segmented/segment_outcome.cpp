#include "segmented/segment_outcome.h"

#include "core/failure.h"
#include "core/win32.h"

WorkersOutcome decideWorkersOutcome(const SegmentSlot (&slots)[segmentCount]) {
    for (const SegmentSlot& slot : slots) {
        if (!slot.failure) continue;
        const FailureKind kind = slot.failure->kind;
        if (kind == FailureKind::cancelled || kind == FailureKind::integrity || kind == FailureKind::system) {
            throw *slot.failure;
        }
    }
    for (const SegmentSlot& slot : slots) {
        if (slot.parallelUnavailable) return WorkersOutcome::fallBack;
    }
    for (const SegmentSlot& slot : slots) {
        if (slot.failure) throw *slot.failure;
    }
    for (const SegmentSlot& slot : slots) {
        if (slot.received.load() != slot.length()) raiseBodyEndedEarly();
    }
    return WorkersOutcome::merge;
}
