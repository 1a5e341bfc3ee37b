// The body of one segment's thread: brings the segment to completion in its
// file ("segment-N.part"), resuming from the file's length with a ranged GET
// that carries the server's validator in If-Range. Throws nothing: every
// outcome ends in the slot, then finished is set. Any recorded outcome also
// raises stopRequested, which the other workers obey at their next checkpoint.
#pragma once

#include <atomic>
#include <string>

#include "segmented/segment_slot.h"

void SegmentWorker(unsigned index, SegmentSlot& slot, const std::string& validator,
                   std::atomic<bool>& stopRequested) noexcept;
