// Rebuilds "payload.part" from the four complete segment files, in order,
// reporting "verifying". The segment files stay; "validator.txt" goes, since
// it no longer describes "payload.part". Throws Failure.
#pragma once

#include <string>

#include "report/progress.h"
#include "segmented/segment_slot.h"
#include "storage/cache_paths.h"

void mergeSegments(const SegmentSlot (&slots)[segmentCount], const std::wstring (&segmentPaths)[segmentCount],
                   const CachePaths& paths, ProgressReporter& progress);

// One buffer of this size serves every block of the merge.
inline constexpr unsigned long mergeBlockSize = 131072;
