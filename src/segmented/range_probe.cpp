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
void readProbeByte(HINTERNET request) {
    char buffer[2];
    size_t total = 0;
    for (;;) {
        const size_t count = readChunk(request, buffer, sizeof(buffer));
        if (count == 0) break;
        total += count;
        if (total > 1) raiseFailure(FailureKind::network, failureCode::bodyTooLong, false);
    }
    if (total != 1) raiseFailure(FailureKind::network, ERROR_HANDLE_EOF, true);
}

}  // namespace

bool probeRangeSupport(std::string& validator) {
    validator.clear();
    try {
        HttpRequest http = openRequest();
        const uint32_t status = http.sendRangeRequest(0, 0, std::string());
        throwIfCancelled();
        if (status == 200 || status == 416) return false;
        if (status != 206) statusFailure(status);
        http.checkContentRange(0, 0);
        const std::string found = sanitizeValidator(readValidator(http.handle()));
        if (found.empty()) return false;
        readProbeByte(http.handle());
        validator = found;
        return true;
    } catch (const ParallelUnavailable&) {
        return false;
    }
}
