#include "transfer/single_stream.h"

#include <string>
#include <utility>

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "storage/file_primitives.h"
#include "storage/partial_payload.h"
#include "transfer/body_copy.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"
#include "transfer/url_policy.h"

namespace {

struct SingleStream {
    const JobConfig& config;
    const CachePaths& paths;
    ProgressReporter& progress;
    ScopedHandle part;
    std::string storedValidator;
    uint64_t offset = 0;

    // The server no longer has what the stored validator names: start over.
    [[noreturn]] void discardAndRaise(uint32_t code) {
        truncateFile(part.get());
        releaseSingleStream(paths);
        progress.setDone(0);
        raiseFailure(FailureKind::network, code, Retry::yes);
    }

    // What is on disk can be resumed only with the validator it came under,
    // and only if it is no longer than the payload.
    void openPartialFile() {
        storedValidator = sanitizeValidator(singleStreamValidator(paths));
        part = openCheckedFile(paths.part, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
        offset = fileSize(part.get());
        if (offset > config.expectedSize || storedValidator.empty()) {
            truncateFile(part.get());
            offset = 0;
        }
        progress.setDone(offset);
        progress.openSpeedWindow(GetTickCount64());
    }

    // Checks the response head and returns how many body bytes must follow.
    uint64_t acceptResponse(HttpRequest& http, uint32_t status) {
        if (status == 416) {
            if (offset != 0) discardAndRaise(failureCode::httpStatus(416));
            raiseFailure(FailureKind::network, failureCode::httpStatus(416), Retry::no);
        }
        if (status != 200 && status != 206) statusFailure(status);
        const std::string freshValidator = http.readValidator();

        uint64_t expectedBody = 0;
        if (status == 206) {
            if (offset == 0) raiseFailure(FailureKind::network, failureCode::contentRangeMismatch, Retry::no);
            const uint64_t last = http.contentRangeLast(offset, config.expectedSize);
            if (!freshValidator.empty() && freshValidator != storedValidator) {
                discardAndRaise(failureCode::validatorChanged);
            }
            expectedBody = last - offset + 1;
            http.checkContentLength(expectedBody);
            // Some servers compress although asked for identity (Apache with
            // gzip forced): such a body would be kept, counted and only fail
            // the digest, as if the download were corrupt.
            http.checkContentEncoding();
        } else {
            // Before the kept bytes go: a compressing proxy that ignores
            // Range answers a resume with a coded 200, and refusing it must
            // cost nothing.
            http.checkContentEncoding();
            truncateFile(part.get());
            offset = 0;
            progress.startOver();
            expectedBody = config.expectedSize;
            http.checkContentLength(expectedBody);
        }
        // Written before the first body byte, so a break in the body leaves a
        // pair that the next run can resume. Only what can be sent back in
        // If-Range is kept: an overlong or broken validator is stored as
        // none, so a break starts the next attempt from 0 instead of leaving
        // a record too long to read back.
        if (status == 200) claimForSingleStream(paths, sanitizeValidator(freshValidator));
        return expectedBody;
    }
};

}  // namespace

void downloadSingleStream(const JobConfig& config, const CachePaths& paths, ProgressReporter& progress) {
    throwIfCancelled();
    validateSourceUrl(config.sourceUrl);
    // A shared pool is never refused.
    HttpRequest http = std::move(*HttpRequest::open(config.sourceUrl, ConnectionPool::shared));

    SingleStream stream{config, paths, progress, ScopedHandle(), std::string()};
    stream.openPartialFile();
    progress.report(phase::connecting, 0, true);

    const std::wstring range = stream.offset == 0 ? std::wstring() : formatDecimal(stream.offset) + L"-";
    const uint32_t status = http.send(range, stream.storedValidator);
    throwIfCancelled();
    const uint64_t expectedBody = stream.acceptResponse(http, status);

    setFilePosition(stream.part.get(), stream.offset);
    progress.report(phase::downloading, 0, true);
    const uint64_t offset = stream.offset;
    copyBody(http, stream.part.get(), expectedBody,
             {.checkpoint = throwIfCancelled,
              .counted =
                  [&](uint64_t written) {
                      progress.setDone(offset + written);
                      progress.report(phase::downloading, 0, false);
                  }});
    // copyBody returns with the whole expected body written. A partial
    // answer may stop short of the payload's end: the rest is for the next
    // attempt.
    if (offset + expectedBody != config.expectedSize) raiseBodyEndedEarly();
}
