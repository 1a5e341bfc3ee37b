// What the joined workers' slots mean for the download. A cancellation, a
// damaged payload or a local fault outranks a fall-back to the single stream,
// and a fall-back outranks a network failure: after one worker met a server
// without ranges, another's network failure says nothing new.
#pragma once

#include "segmented/segment_slot.h"

enum class WorkersOutcome { merge, fallBack };

// Throws a copy of the deciding Failure, or network 38 (retryable) when a
// segment is short without any recorded cause. Call only after the join.
WorkersOutcome decideWorkersOutcome(const SegmentSlot (&slots)[segmentCount]);
