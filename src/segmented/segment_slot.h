// One segment's record, shared by the coordinator and that segment's worker.
// The coordinator fills the bounds and the resumed count before the worker
// starts. The worker publishes received and finished by atomic exchange, and
// writes failure and parallelUnavailable before it sets finished; those two
// are read only after its thread has been joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/failure.h"

inline constexpr unsigned segmentCount = 4;

struct SegmentSlot {
    uint64_t firstByte = 0;
    uint64_t lastByte = 0;  // inclusive
    std::atomic<uint64_t> received{0};
    std::atomic<bool> finished{false};
    std::optional<Failure> failure;
    bool parallelUnavailable = false;
    // Set by the coordinator's scan: an earlier merge already moved this
    // segment into "payload.part" and removed its file; no worker runs for it.
    bool merged = false;

    uint64_t length() const { return lastByte - firstByte + 1; }
};
