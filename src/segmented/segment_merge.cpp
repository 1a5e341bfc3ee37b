#include "segmented/segment_merge.h"

#include <algorithm>
#include <memory>

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "segmented/segment_files.h"
#include "storage/file_primitives.h"
#include "storage/partial_payload.h"

namespace {

void appendSegment(HANDLE part, const std::wstring& path, uint64_t length, char* buffer, ProgressReporter& progress) {
    ScopedHandle segment = openCheckedFile(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    // The workers ended with every segment complete; a different size now
    // means that something else changed the file since.
    if (fileSize(segment.get()) != length) raiseSystemFailure(ERROR_INVALID_DATA);
    uint64_t remaining = length;
    while (remaining > 0) {
        throwIfCancelled();
        const DWORD wanted = static_cast<DWORD>(std::min<uint64_t>(remaining, mergeBlockSize));
        DWORD read = 0;
        if (!ReadFile(segment.get(), buffer, wanted, &read, nullptr)) raiseLastError();
        // The file ended before its checked length; without this throw, remaining would stay
        // unchanged and the loop would never end.
        if (read == 0) raiseSystemFailure(ERROR_HANDLE_EOF);
        DWORD written = 0;
        if (!WriteFile(part, buffer, read, &written, nullptr)) raiseLastError();
        requireWholeWrite(written, read);
        remaining -= read;
        progress.report(phase::verifying, 0, false);
    }
}

}  // namespace

void mergeSegments(const SegmentSlot (&slots)[segmentCount], const std::wstring (&segmentPaths)[segmentCount],
                   const CachePaths& paths, ProgressReporter& progress) {
    progress.report(phase::verifying, 0, true);
    claimForMerge(paths);
    ScopedHandle part = openCheckedFile(paths.part, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    unsigned first = 0;
    while (first < segmentCount && slots[first].merged) ++first;
    // What an interrupted merge left after the segments it had moved is not
    // trusted: it may be a block half written or never flushed.
    truncateFile(part.get(), first == 0 ? 0 : slots[first - 1].lastByte + 1);
    const auto buffer = std::make_unique_for_overwrite<char[]>(mergeBlockSize);
    for (unsigned index = first; index < segmentCount; ++index) {
        appendSegment(part.get(), segmentPaths[index], slots[index].length(), buffer.get(), progress);
        // A segment's file goes only once its bytes are on the disk in
        // "payload.part": so the merge needs one segment more than the
        // payload, not two payloads, and a merge cut short leaves every byte
        // in one place or the other.
        if (!FlushFileBuffers(part.get())) raiseLastError();
        removeMergedSegmentFile(segmentPaths[index]);
    }
}
