#include "segmented/segment_merge.h"

#include <algorithm>
#include <memory>

#include "core/cache_files.h"
#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "core/owner.h"
#include "core/win32.h"
#include "report/progress.h"
#include "storage/file_primitives.h"

namespace {

void appendSegment(HANDLE part, unsigned index, uint64_t length, char* buffer) {
    ScopedHandle segment = openCheckedFile(joinPath(jobState.cacheDir, cacheFile::segments[index]), GENERIC_READ,
                                           OPEN_EXISTING, FILE_SHARE_READ);
    // The workers ended with every segment complete; a different size now
    // means that something else changed the file since.
    if (fileSize(segment.get()) != length) raiseSystemFailure(ERROR_INVALID_DATA);
    uint64_t remaining = length;
    while (remaining > 0) {
        throwIfCancelled();
        const DWORD wanted = static_cast<DWORD>(std::min<uint64_t>(remaining, mergeBlockSize));
        DWORD read = 0;
        if (!ReadFile(segment.get(), buffer, wanted, &read, nullptr)) raiseLastError();
        if (read == 0) raiseSystemFailure(ERROR_HANDLE_EOF);
        DWORD written = 0;
        if (!WriteFile(part, buffer, read, &written, nullptr)) raiseLastError();
        requireWholeWrite(written, read);
        remaining -= read;
        reportProgress(phase::verifying, 0, false);
    }
}

}  // namespace

void mergeSegments(const SegmentSlot (&slots)[segmentCount]) {
    reportProgress(phase::verifying, 0, true);
    deleteFileIfPresent(jobState.validatorPath);
    ScopedHandle part =
        openCheckedFile(jobState.partPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    truncateFile(part.get());
    const auto buffer = std::make_unique_for_overwrite<char[]>(mergeBlockSize);
    for (unsigned index = 0; index < segmentCount; ++index) {
        appendSegment(part.get(), index, slots[index].length(), buffer.get());
    }
    if (!FlushFileBuffers(part.get())) raiseLastError();
}
