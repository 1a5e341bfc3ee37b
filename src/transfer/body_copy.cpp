#include "transfer/body_copy.h"

#include <memory>

#include "core/failure.h"
#include "storage/file_primitives.h"

namespace {

// Network 1460, retryable, once more than transferLimitMs have passed since start.
void throwIfTransferTooLong(uint64_t start) {
    if (GetTickCount64() - start > transferLimitMs) raiseFailure(FailureKind::network, ERROR_TIMEOUT, Retry::yes);
}

}  // namespace

void copyBody(HttpRequest& http, HANDLE file, uint64_t expectedBody, const BodyCopyHooks& hooks) {
    const uint64_t transferStart = GetTickCount64();
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunkBufferSize);
    uint64_t received = 0;
    for (;;) {
        hooks.checkpoint();
        throwIfTransferTooLong(transferStart);
        const size_t count = http.readChunk(buffer.get(), chunkBufferSize);
        if (count == 0) break;
        // Nothing of a chunk that runs past the body is written: for a
        // segment, the next bytes belong to another file.
        if (count > expectedBody - received) {
            raiseFailure(FailureKind::integrity, failureCode::bodyTooLong, Retry::no);
        }
        DWORD written = 0;
        if (!WriteFile(file, buffer.get(), static_cast<DWORD>(count), &written, nullptr)) raiseLastError();
        requireWholeWrite(written, count);
        received += count;
        hooks.counted(received);
    }
    if (!FlushFileBuffers(file)) raiseLastError();
    if (received != expectedBody) raiseBodyEndedEarly();
}
