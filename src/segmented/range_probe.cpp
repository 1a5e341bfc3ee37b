#include "segmented/range_probe.h"

#include <cstddef>

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"

namespace {

// A capacity of 2 shows a second byte without reading a whole chunk of a
// server that ignores the range. Both bytes may come in one read, or the one
// byte and then more: either way the body is longer than asked.
void readProbeByte(HttpRequest& http) {
    char buffer[2];
    size_t total = 0;
    for (;;) {
        const size_t count = http.readChunk(buffer, sizeof(buffer));
        if (count == 0) break;
        total += count;
        if (total > 1) raiseFailure(FailureKind::network, failureCode::bodyTooLong, Retry::no);
    }
    if (total != 1) raiseBodyEndedEarly();
}

}  // namespace

std::optional<std::string> probeRangeSupport(const std::wstring& url, uint64_t payloadSize) {
    std::optional<HttpRequest> http = HttpRequest::open(url, ConnectionPool::own);
    if (!http) return std::nullopt;
    const uint32_t status = http->sendRangeRequest(0, 0, std::string());
    throwIfCancelled();
    if (status == 200 || status == 416) return std::nullopt;
    if (status != 206) statusFailure(status);
    http->checkContentRange(0, 0, payloadSize);
    std::string found = sanitizeValidator(http->readValidator());
    if (found.empty()) return std::nullopt;
    readProbeByte(*http);
    return found;
}
