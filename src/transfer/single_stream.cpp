#include "transfer/single_stream.h"

#include <memory>
#include <string>

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "report/progress.h"
#include "storage/file_primitives.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"
#include "transfer/url_policy.h"

namespace {

// The server no longer has what the stored validator names: start over.
[[noreturn]] void discardAndRaise(HANDLE part, uint32_t code) {
    truncateFile(part);
    deleteFileIfPresent(jobState.validatorPath);
    jobState.bytesDone = 0;
    raiseFailure(FailureKind::network, code, true);
}

}  // namespace

void downloadSingleStream() {
    throwIfCancelled();
    validateSourceUrl();
    HttpRequest http = openSharedPoolRequest();

    const std::string storedValidator = sanitizeValidator(readSmallFile(jobState.validatorPath));
    ScopedHandle part = openCheckedFile(jobState.partPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    uint64_t offset = fileSize(part.get());
    if (offset > jobState.expectedSize || storedValidator.empty()) {
        truncateFile(part.get());
        offset = 0;
    }
    jobState.bytesDone = offset;
    jobState.speedBaseBytes = offset;
    jobState.speedBaseTick = GetTickCount64();
    reportProgress(phase::connecting, 0, true);

    const std::wstring range = offset == 0 ? std::wstring() : formatDecimal(offset) + L"-";
    const uint32_t status = sendRequest(http.handle(), requestHeaders(range, storedValidator));
    throwIfCancelled();

    if (status == 416) {
        if (offset != 0) discardAndRaise(part.get(), failureCode::httpStatus(416));
        raiseFailure(FailureKind::network, failureCode::httpStatus(416), false);
    }
    if (status != 200 && status != 206) statusFailure(status);
    const std::string freshValidator = readValidator(http.handle());

    uint64_t expectedBody = 0;
    if (status == 206) {
        if (offset == 0) raiseFailure(FailureKind::network, failureCode::contentRangeMismatch, false);
        uint64_t last = 0;
        if (!parseContentRange(queryHeader(http.handle(), WINHTTP_QUERY_CONTENT_RANGE), offset, last)) {
            raiseFailure(FailureKind::network, failureCode::contentRangeMismatch, false);
        }
        if (!freshValidator.empty() && freshValidator != storedValidator) discardAndRaise(part.get(), failureCode::validatorChanged);
        expectedBody = last - offset + 1;
    } else {
        truncateFile(part.get());
        offset = 0;
        jobState.bytesDone = 0;
        jobState.speedBaseBytes = 0;
        expectedBody = jobState.expectedSize;
    }

    const std::wstring length = queryHeader(http.handle(), WINHTTP_QUERY_CONTENT_LENGTH);
    uint64_t parsedLength = 0;
    if (!length.empty() && (!parseDecimal(length, parsedLength) || parsedLength != expectedBody)) {
        raiseFailure(FailureKind::network, failureCode::contentLengthMismatch, false);
    }
    // Written before the first body byte, so a break in the body leaves a
    // pair that the next run can resume.
    if (status == 200) writeWholeFile(jobState.validatorPath, freshValidator);

    setFilePosition(part.get(), offset);

    reportProgress(phase::downloading, 0, true);
    const uint64_t transferStart = GetTickCount64();
    throwIfCancelled();
    throwIfTransferTooLong(transferStart);

    const auto buffer = std::make_unique<char[]>(chunkBufferSize);
    uint64_t received = 0;
    for (;;) {
        const size_t count = readChunk(http.handle(), buffer.get(), chunkBufferSize);
        if (count == 0) break;
        if (received + count > expectedBody || jobState.bytesDone + count > jobState.expectedSize) {
            raiseFailure(FailureKind::integrity, failureCode::bodyTooLong, false);
        }
        DWORD written = 0;
        if (!WriteFile(part.get(), buffer.get(), static_cast<DWORD>(count), &written, nullptr)) raiseLastError();
        requireWholeWrite(written, count);
        jobState.bytesDone += count;
        reportProgress(phase::downloading, 0, false);
        throwIfCancelled();
        throwIfTransferTooLong(transferStart);
        received += count;
    }
    if (!FlushFileBuffers(part.get())) raiseLastError();
    if (received != expectedBody || jobState.bytesDone != jobState.expectedSize) {
        raiseFailure(FailureKind::network, ERROR_HANDLE_EOF, true);
    }
}
