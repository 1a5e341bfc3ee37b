#include "segmented/segmented_download.h"

#include <algorithm>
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
#include "storage/partial_payload.h"
#include "transfer/url_policy.h"

namespace {

// Segment files on disk are trusted only when they belong to this payload
// and to the version of it that the server has now.
bool adoptSegmentsValidator(const JobConfig& config, const std::wstring& cacheDir, const std::string& validator) {
    const std::wstring path = segmentsValidatorPath(cacheDir);
    const std::string expected = segmentsValidatorText(config.expectedSha256, config.expectedSize, validator);
    if (readStoredRecord(path) == expected) return true;
    discardSegmentFiles(cacheDir);
    writeWholeFile(path, expected);
    return false;
}

// How many leading segments an interrupted merge already moved into
// "payload.part" (storage/partial_payload.h says when that can be trusted).
unsigned mergedSegments(const CachePaths& paths, const std::wstring (&segmentPaths)[segmentCount],
                        uint64_t payloadSize) {
    SegmentFile segments[segmentCount];
    for (unsigned index = 0; index < segmentCount; ++index) {
        const SegmentBounds bounds = planSegment(index, payloadSize);
        segments[index] = {segmentPaths[index], bounds.firstByte, bounds.lastByte};
    }
    const PartialPayload state = readPartialPayload(paths, segments);
    return state.owner == PartOwner::merge ? state.mergedSegments : 0;
}

// Plans the segments and returns what the files and the merged segments
// already hold; a file longer than its segment cannot be a prefix of it and
// starts again from nothing. The count is reported as it grows, so a failed
// scan's final line shows what it had found.
uint64_t planAndScan(SegmentSlot (&slots)[segmentCount], const std::wstring (&segmentPaths)[segmentCount],
                     uint64_t payloadSize, unsigned merged, ProgressReporter& progress) {
    uint64_t present = 0;
    progress.setDone(0);
    for (unsigned index = 0; index < segmentCount; ++index) {
        SegmentSlot& slot = slots[index];
        const SegmentBounds bounds = planSegment(index, payloadSize);
        slot.firstByte = bounds.firstByte;
        slot.lastByte = bounds.lastByte;
        const std::wstring& path = segmentPaths[index];
        uint64_t have = 0;
        if (index < merged) {
            slot.merged = true;
            slot.finished.store(true);
            have = slot.length();
        } else if (pathExists(path)) {
            ScopedHandle file = openCheckedFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
            have = fileSize(file.get());
            if (have > slot.length()) {
                truncateFile(file.get());
                have = 0;
            }
        }
        slot.received.store(have);
        present += have;
        progress.setDone(present);
    }
    return present;
}

// Every file the job keeps may end in a cluster of which it uses one byte:
// the four segment files, "payload.part", the two validator files, and
// "status.txt" beside "status.tmp" while it is replaced. Counted in bytes
// only, a volume of payload + one segment rounded up to a 4 KiB cluster ran
// the segments and then failed the merge with 112.
constexpr uint64_t roundedFiles = segmentCount + 5;

// The workers write what the segments lack while "payload.part" still holds
// whatever it holds: one longer than the payload is freed only when the merge
// cuts it. The merge cuts it back to the segments already merged, then adds
// one segment at a time and removes that segment's file once flushed, so its
// peak is one segment above what is on disk. A disk without that room, and a
// cluster more for each file, would fail every merge with 112: the single
// stream, which needs one copy, takes it. A volume whose free space or
// cluster cannot be read says nothing against the segments.
bool roomForSegmentsAndMerge(const CachePaths& paths, const SegmentSlot (&slots)[segmentCount],
                             uint64_t payloadSize, uint64_t present) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(paths.dir.c_str(), &available, nullptr, nullptr)) return true;
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    if (!GetDiskFreeSpaceW(paths.dir.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
        return true;
    }
    const uint64_t allowance = roundedFiles * sectorsPerCluster * bytesPerSector;
    const uint64_t missing = payloadSize - present;
    if (available.QuadPart < missing + allowance) return false;
    uint64_t kept = 0;
    uint64_t peak = 0;
    for (const SegmentSlot& slot : slots) {
        if (slot.merged) kept = slot.lastByte + 1;
        else peak = std::max(peak, slot.length());
    }
    uint64_t freedByTheCut = 0;
    if (pathExists(paths.part)) {
        ScopedHandle part = openCheckedFile(paths.part, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        const uint64_t size = fileSize(part.get());
        freedByTheCut = size > kept ? size - kept : 0;
    }
    return available.QuadPart - missing - allowance + freedByTheCut >= peak;
}

// A decline hands what a merge cut short had already moved to the single
// stream, which resumes from their end instead of fetching them again. The
// segment files go last; a run that finds them beside the single stream's
// validator removes them (download_job.cpp).
void handOverMergedSegments(const CachePaths& paths, const SegmentSlot (&slots)[segmentCount],
                            const std::string& validator) {
    uint64_t kept = 0;
    for (const SegmentSlot& slot : slots) {
        if (slot.merged) kept = slot.lastByte + 1;
    }
    if (kept == 0) return;
    handOverToSingleStream(paths, kept, validator);
}

}  // namespace

bool downloadSegmented(const JobConfig& config, const CachePaths& paths, ProgressReporter& progress) {
    throwIfCancelled();
    validateSourceUrl(config.sourceUrl);
    progress.report(phase::connecting, 0, true);

    const std::optional<std::string> validator = probeRangeSupport(config.sourceUrl, config.expectedSize);
    if (!validator) {
        discardSegmentFiles(paths.dir);
        return false;
    }
    const bool trusted = adoptSegmentsValidator(config, paths.dir, *validator);

    std::wstring segmentPaths[segmentCount];
    for (unsigned index = 0; index < segmentCount; ++index) segmentPaths[index] = segmentPath(paths.dir, index);
    const unsigned merged = trusted ? mergedSegments(paths, segmentPaths, config.expectedSize) : 0;
    SegmentSlot slots[segmentCount];
    const uint64_t present = planAndScan(slots, segmentPaths, config.expectedSize, merged, progress);
    if (!roomForSegmentsAndMerge(paths, slots, config.expectedSize, present)) {
        handOverMergedSegments(paths, slots, *validator);
        discardSegmentFiles(paths.dir);
        progress.setDone(0);
        return false;
    }
    progress.openSpeedWindow(GetTickCount64());
    progress.report(phase::downloading, 0, true);

    const SegmentJob job{config.sourceUrl, config.expectedSize, *validator};
    runSegmentWorkers(slots, segmentPaths, job, progress);
    throwIfCancelled();
    if (decideWorkersOutcome(slots) == WorkersOutcome::fallBack) {
        discardSegmentFiles(paths.dir);
        progress.setDone(0);
        return false;
    }
    mergeSegments(slots, segmentPaths, paths, progress);
    return true;
}
