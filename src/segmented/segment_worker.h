// The body of one segment's thread: brings the segment to completion in its
// file ("segment-N.part"), resuming from the file's length with a ranged GET
// that carries the server's validator in If-Range. Throws nothing: every
// outcome ends in the slot, then finished is set. Any recorded outcome also
// raises stopRequested, which the other workers obey at their next checkpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "segmented/segment_slot.h"

// What the four workers of one download share, read-only while they run.
struct SegmentJob {
    std::wstring sourceUrl;
    uint64_t payloadSize = 0;
    std::string validator;
};

void SegmentWorker(const std::wstring& path, SegmentSlot& slot, const SegmentJob& job,
                   std::atomic<bool>& stopRequested) noexcept;
