#include "segmented/segmented_download.h"

#include <optional>
#include <string>

#include "core/cancel_probe.h"
#include "core/owner.h"
#include "core/win32.h"
#include "segmented/range_probe.h"
#include "segmented/segment_files.h"
#include "segmented/segment_merge.h"
#include "segmented/segment_outcome.h"
#include "segmented/segment_plan.h"
#include "segmented/segment_slot.h"
#include "segmented/segment_worker.h"
#include "segmented/worker_supervision.h"
#include "storage/file_primitives.h"
#include "transfer/url_policy.h"

namespace {

// Segment files on disk are trusted only when they belong to this payload
// and to the version of it that the server has now.
void adoptSegmentsValidator(const JobConfig& config, const std::wstring& cacheDir, const std::string& validator) {
    const std::wstring path = segmentsValidatorPath(cacheDir);
    const std::string expected = segmentsValidatorText(config.expectedSha256, config.expectedSize, validator);
    if (readStoredRecord(path) == expected) return;
    removeSegmentFiles(cacheDir);
    writeWholeFile(path, expected);
}

// Plans the segments and counts what each file already holds; a file longer
// than its segment cannot be a prefix of it and starts again from nothing.
// present counts as it goes, so a failed scan reports what it had found.
void planAndScan(SegmentSlot (&slots)[segmentCount], const std::wstring (&segmentPaths)[segmentCount],
                 uint64_t payloadSize, uint64_t& present) {
    present = 0;
    for (unsigned index = 0; index < segmentCount; ++index) {
        SegmentSlot& slot = slots[index];
        const SegmentBounds bounds = planSegment(index, payloadSize);
        slot.firstByte = bounds.firstByte;
        slot.lastByte = bounds.lastByte;
        const std::wstring& path = segmentPaths[index];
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
        present += have;
    }
}

// The merge rebuilds "payload.part" beside the segment files, so this path
// needs room for what the segments still lack plus a whole "payload.part"
// (less what an existing one occupies: the merge truncates it first). A disk
// with room for one copy only would fail every merge with 112 and keep the
// segments for the next run, which failed the same way: the single stream,
// which needs one copy, takes such a disk. A volume whose free space cannot
// be read says nothing against the segments.
bool roomForSegmentsAndMerge(const CachePaths& paths, uint64_t payloadSize, uint64_t present) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(paths.dir.c_str(), &available, nullptr, nullptr)) return true;
    uint64_t usable = available.QuadPart;
    if (pathExists(paths.part)) {
        ScopedHandle part = openCheckedFile(paths.part, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        usable += fileSize(part.get());
    }
    return usable >= (payloadSize - present) + payloadSize;
}

}  // namespace

bool downloadSegmented(const JobConfig& config, const CachePaths& paths, ProgressReporter& progress) {
    throwIfCancelled();
    validateSourceUrl(config.sourceUrl);
    progress.report(phase::connecting, 0, true);

    const std::optional<std::string> validator = probeRangeSupport(config.sourceUrl, config.expectedSize);
    if (!validator) {
        removeSegmentFiles(paths.dir);
        return false;
    }
    adoptSegmentsValidator(config, paths.dir, *validator);

    std::wstring segmentPaths[segmentCount];
    for (unsigned index = 0; index < segmentCount; ++index) segmentPaths[index] = segmentPath(paths.dir, index);
    SegmentSlot slots[segmentCount];
    planAndScan(slots, segmentPaths, config.expectedSize, progress.state.bytesDone);
    if (!roomForSegmentsAndMerge(paths, config.expectedSize, progress.state.bytesDone)) {
        removeSegmentFiles(paths.dir);
        progress.state.bytesDone = 0;
        return false;
    }
    progress.openSpeedWindow(GetTickCount64());
    progress.report(phase::downloading, 0, true);

    const SegmentJob job{config.sourceUrl, config.expectedSize, *validator};
    runSegmentWorkers(slots, segmentPaths, job, progress);
    throwIfCancelled();
    if (decideWorkersOutcome(slots) == WorkersOutcome::fallBack) {
        removeSegmentFiles(paths.dir);
        progress.state.bytesDone = 0;
        return false;
    }
    mergeSegments(slots, segmentPaths, paths, progress);
    return true;
}
