#include "segmented/segmented_download.h"

#include <string>

#include "core/cache_files.h"
#include "core/cancel_probe.h"
#include "core/job_state.h"
#include "core/owner.h"
#include "core/win32.h"
#include "report/progress.h"
#include "segmented/range_probe.h"
#include "segmented/segment_merge.h"
#include "segmented/segment_outcome.h"
#include "segmented/segment_plan.h"
#include "segmented/segment_slot.h"
#include "segmented/worker_supervision.h"
#include "storage/file_primitives.h"
#include "transfer/url_policy.h"

namespace {

// Segment files on disk are trusted only when they belong to this payload
// and to the version of it that the server has now.
void adoptSegmentsValidator(const std::string& validator) {
    const std::wstring path = joinPath(jobState.cacheDir, cacheFile::segmentValidator);
    const std::string expected = segmentsValidatorText(validator);
    if (readSmallFile(path) == expected) return;
    removeSegmentFiles();
    writeWholeFile(path, expected);
}

// Plans the segments and counts what each file already holds; a file longer
// than its segment cannot be a prefix of it and starts again from nothing.
void planAndScan(SegmentSlot (&slots)[segmentCount]) {
    jobState.bytesDone = 0;
    for (unsigned index = 0; index < segmentCount; ++index) {
        SegmentSlot& slot = slots[index];
        const SegmentBounds bounds = planSegment(index, jobState.expectedSize);
        slot.firstByte = bounds.firstByte;
        slot.lastByte = bounds.lastByte;
        const std::wstring path = joinPath(jobState.cacheDir, cacheFile::segments[index]);
        uint64_t have = 0;
        if (pathExists(path)) {
            ScopedHandle file = openCheckedFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
            have = fileSize(file.get());
            if (have > slot.length()) {
                truncateFile(file.get());
                have = 0;
            }
        }
        slot.received.store(have);
        jobState.bytesDone += have;
    }
}

}  // namespace

bool downloadSegmented() {
    throwIfCancelled();
    validateSourceUrl();
    reportProgress(phase::connecting, 0, true);

    std::string validator;
    if (!probeRangeSupport(validator)) {
        removeSegmentFiles();
        return false;
    }
    adoptSegmentsValidator(validator);

    SegmentSlot slots[segmentCount];
    planAndScan(slots);
    jobState.speedBaseBytes = jobState.bytesDone;
    jobState.speedBaseTick = GetTickCount64();
    reportProgress(phase::downloading, 0, true);

    runSegmentWorkers(slots, validator);
    throwIfCancelled();
    if (decideWorkersOutcome(slots) == WorkersOutcome::fallBack) {
        removeSegmentFiles();
        jobState.bytesDone = 0;
        return false;
    }
    mergeSegments(slots);
    return true;
}
