#include "segmented/segment_worker.h"

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/win32.h"
#include "storage/file_primitives.h"
#include "transfer/body_copy.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"

namespace {

// Thrown from a checkpoint inside the body copy, the one place deep enough
// to need an unwind: the worker then ends quietly, and the coordinator
// reports the cause of the stop.
struct WorkerStopped {};

enum class SegmentEnd { complete, parallelUnavailable };

void checkpoint(const std::atomic<bool>& stopRequested) {
    throwIfCancelled();
    if (stopRequested.load()) throw WorkerStopped{};
}

SegmentEnd fetchSegment(const std::wstring& path, SegmentSlot& slot, const SegmentJob& job,
                        const std::atomic<bool>& stopRequested) {
    checkpoint(stopRequested);
    ScopedHandle file = openCheckedFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    const uint64_t length = slot.length();
    const uint64_t have = fileSize(file.get());
    if (have > length) raiseSystemFailure(ERROR_INVALID_DATA);
    slot.received.exchange(have);
    if (have == length) return SegmentEnd::complete;

    // Declared after the file, so the request is closed first on every path.
    std::optional<HttpRequest> http = HttpRequest::open(job.sourceUrl, ConnectionPool::own);
    if (!http) return SegmentEnd::parallelUnavailable;
    const uint64_t first = slot.firstByte + have;
    const uint32_t status = http->sendRangeRequest(first, slot.lastByte, job.validator);
    checkpoint(stopRequested);
    // After If-Range, a whole body or a refused range also means that the
    // resource is no longer the one the other segments hold.
    if (status == 200 || status == 416) return SegmentEnd::parallelUnavailable;
    if (status != 206) statusFailure(status);
    http->checkContentRange(first, slot.lastByte, job.payloadSize);
    if (sanitizeValidator(http->readValidator()) != job.validator) return SegmentEnd::parallelUnavailable;

    setFilePosition(file.get(), have);
    copyBody(*http, file.get(), length - have,
             {.checkpoint = [&] { checkpoint(stopRequested); },
              .counted = [&](uint64_t written) { slot.received.exchange(have + written); }});
    return SegmentEnd::complete;
}

}  // namespace

void SegmentWorker(const std::wstring& path, SegmentSlot& slot, const SegmentJob& job,
                   std::atomic<bool>& stopRequested) noexcept {
    // The slot's outcome is written before stopRequested, and finished last:
    // a coordinator that sees finished and joins finds the outcome in place.
    try {
        if (fetchSegment(path, slot, job, stopRequested) == SegmentEnd::parallelUnavailable) {
            slot.parallelUnavailable = true;
            stopRequested.exchange(true);
        }
    } catch (const WorkerStopped&) {
    } catch (const Failure& failure) {
        slot.failure = failure;
        stopRequested.exchange(true);
    } catch (...) {
        slot.failure = Failure{FailureKind::system, unhandledExceptionCode, false};
        stopRequested.exchange(true);
    }
    slot.finished.exchange(true);
}
