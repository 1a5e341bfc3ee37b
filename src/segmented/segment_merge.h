// Rebuilds "payload.part" from the four complete segment files, in order,
// reporting "verifying". The segment files stay; "validator.txt" goes, since
// it no longer describes "payload.part". Throws Failure.
#pragma once

#include "segmented/segment_slot.h"

void mergeSegments(const SegmentSlot (&slots)[segmentCount]);

// One buffer of this size serves every block of the merge.
inline constexpr unsigned long mergeBlockSize = 131072;
