#include "storage/partial_payload.h"

#include <vector>

#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "storage/file_primitives.h"

namespace {

PartialPayload mergeState(const PartialPayloadFacts& facts) {
    unsigned merged = 0;
    while (merged < facts.segments.size() && !facts.segments[merged].present) ++merged;
    if (merged == 0) return {};
    for (unsigned index = merged; index < facts.segments.size(); ++index) {
        const SegmentFileFacts& segment = facts.segments[index];
        if (!segment.present || segment.size != segment.lastByte - segment.firstByte + 1) return {};
    }
    const uint64_t atLeast = facts.segments[merged - 1].lastByte + 1;
    const uint64_t atMost =
        merged < facts.segments.size() ? facts.segments[merged].lastByte + 1 : facts.segments.back().lastByte + 1;
    if (facts.partSize < atLeast || facts.partSize > atMost) return {};
    return {PartOwner::merge, merged};
}

}  // namespace

PartialPayload classifyPartialPayload(const PartialPayloadFacts& facts) {
    if (!facts.partPresent) return {};
    if (!facts.validator.empty()) {
        return facts.partSize > 0 ? PartialPayload{PartOwner::singleStream, 0} : PartialPayload{};
    }
    return mergeState(facts);
}

PartialPayload readPartialPayload(const CachePaths& paths, std::span<const SegmentFile> segments) {
    PartialPayloadFacts facts;
    facts.partPresent = pathExists(paths.part);
    if (facts.partPresent) {
        ScopedHandle part = openCheckedFile(paths.part, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        facts.partSize = fileSize(part.get());
    }
    facts.validator = readStoredRecord(paths.validator);
    std::vector<SegmentFileFacts> segmentFacts;
    // Only a merge's state needs the segment files, and it has no validator.
    if (facts.partPresent && facts.validator.empty()) {
        for (const SegmentFile& segment : segments) {
            SegmentFileFacts& seen = segmentFacts.emplace_back();
            seen.firstByte = segment.firstByte;
            seen.lastByte = segment.lastByte;
            seen.present = pathExists(segment.path);
            if (seen.present) {
                ScopedHandle file = openCheckedFile(segment.path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
                seen.size = fileSize(file.get());
            }
        }
    }
    facts.segments = segmentFacts;
    return classifyPartialPayload(facts);
}

std::string singleStreamValidator(const CachePaths& paths) {
    return readStoredRecord(paths.validator);
}

void claimForSingleStream(const CachePaths& paths, const std::string& validator) {
    writeWholeFile(paths.validator, validator);
}

void releaseSingleStream(const CachePaths& paths) {
    deleteFileIfPresent(paths.validator);
}

void claimForMerge(const CachePaths& paths) {
    deleteFileIfPresent(paths.validator);
}

void handOverToSingleStream(const CachePaths& paths, uint64_t mergedBytes, const std::string& validator) {
    ScopedHandle part = openCheckedFile(paths.part, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
    truncateFile(part.get(), mergedBytes);
    if (!FlushFileBuffers(part.get())) raiseLastError();
    writeWholeFile(paths.validator, validator);
}

void discardPartialPayload(const CachePaths& paths) {
    deleteFileIfPresent(paths.part);
    deleteFileIfPresent(paths.validator);
}
