// Builds "payload.part" from the complete segment files, in order, after the
// segments an earlier merge already moved into it (the slots marked merged),
// reporting "verifying". Each segment file is removed once its bytes are
// flushed into "payload.part"; "validator.txt" goes first, since it no longer
// describes "payload.part". Throws Failure.
#pragma once

#include <string>

#include "report/progress.h"
#include "segmented/segment_slot.h"
#include "storage/cache_paths.h"

void mergeSegments(const SegmentSlot (&slots)[segmentCount], const std::wstring (&segmentPaths)[segmentCount],
                   const CachePaths& paths, ProgressReporter& progress);

// One buffer of this size serves every block of the merge.
inline constexpr unsigned long mergeBlockSize = 131072;
