#include "segmented/segment_worker.h"

#include <memory>

#include "core/cache_files.h"
#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "core/win32.h"
#include "storage/file_primitives.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"

namespace {

void checkpoint(const std::atomic<bool>& stopRequested) {
    throwIfCancelled();
    if (stopRequested.load()) throw WorkerStopped{};
}

void fetchSegment(unsigned index, SegmentSlot& slot, const std::string& validator,
                  const std::atomic<bool>& stopRequested) {
    checkpoint(stopRequested);
    ScopedHandle file = openCheckedFile(joinPath(jobState.cacheDir, cacheFile::segments[index]),
                                        GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    const uint64_t length = slot.length();
    uint64_t have = fileSize(file.get());
    if (have > length) raiseSystemFailure(ERROR_INVALID_DATA);
    slot.received.exchange(have);
    if (have == length) return;

    // Declared after the file, so the request is closed first on every path.
    HttpRequest http = openRequest();
    const uint64_t first = slot.firstByte + have;
    const uint32_t status = http.sendRangeRequest(first, slot.lastByte, validator);
    checkpoint(stopRequested);
    // After If-Range, a whole body or a refused range also means that the
    // resource is no longer the one the other segments hold.
    if (status == 200 || status == 416) throw ParallelUnavailable{};
    if (status != 206) statusFailure(status);
    http.checkContentRange(first, slot.lastByte);
    if (sanitizeValidator(readValidator(http.handle())) != validator) throw ParallelUnavailable{};

    setFilePosition(file.get(), have);
    const uint64_t transferStart = GetTickCount64();
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunkBufferSize);
    for (;;) {
        checkpoint(stopRequested);
        throwIfTransferTooLong(transferStart);
        const size_t count = readChunk(http.handle(), buffer.get(), chunkBufferSize);
        if (count == 0) break;
        // Nothing of a chunk that runs past the segment is written: the next
        // segment's bytes belong to another file.
        if (count > length - have) raiseFailure(FailureKind::integrity, failureCode::bodyTooLong, false);
        DWORD written = 0;
        if (!WriteFile(file.get(), buffer.get(), static_cast<DWORD>(count), &written, nullptr)) raiseLastError();
        requireWholeWrite(written, count);
        have += count;
        slot.received.exchange(have);
    }
    if (!FlushFileBuffers(file.get())) raiseLastError();
    if (have != length) raiseFailure(FailureKind::network, ERROR_HANDLE_EOF, true);
}

}  // namespace

void SegmentWorker(unsigned index, SegmentSlot& slot, const std::string& validator,
                   std::atomic<bool>& stopRequested) noexcept {
    // The slot's outcome is written before stopRequested, and finished last:
    // a coordinator that sees finished and joins finds the outcome in place.
    try {
        fetchSegment(index, slot, validator, stopRequested);
    } catch (const WorkerStopped&) {
    } catch (const ParallelUnavailable&) {
        slot.parallelUnavailable = true;
        stopRequested.exchange(true);
    } catch (const Failure& failure) {
        slot.failure = failure;
        stopRequested.exchange(true);
    } catch (...) {
        slot.failure = Failure{FailureKind::system, unhandledExceptionCode, false};
        stopRequested.exchange(true);
    }
    slot.finished.exchange(true);
}
