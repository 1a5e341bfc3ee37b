// Runs the four segment workers: starts them in segment order, reports
// "downloading" from their counters every 40 ms poll, and joins them all. No
// thread outlives the call, whatever leaves it: on a cancellation, a failed
// report or a thread that cannot be started, the started workers are told to
// stop and joined before the exception goes on unchanged.
#pragma once

#include <string>

#include "report/progress.h"
#include "segmented/segment_slot.h"
#include "segmented/segment_worker.h"

void runSegmentWorkers(SegmentSlot (&slots)[segmentCount], const std::wstring (&paths)[segmentCount],
                       const SegmentJob& job, ProgressReporter& progress);

// The workers publish progress at every chunk; polling more often than this
// would show nothing more, since lines come at most every 250 ms.
inline constexpr unsigned long supervisionPollMs = 40;
