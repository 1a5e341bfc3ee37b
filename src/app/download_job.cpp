#include "app/download_job.h"

#include <utility>

#include "core/ascii_text.h"

#include "core/cache_files.h"
#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "core/win32.h"
#include "report/progress.h"
#include "segmented/segmented_download.h"
#include "storage/cache_directory.h"
#include "storage/digest.h"
#include "storage/file_primitives.h"
#include "transfer/single_stream.h"

namespace {

bool matchesExpectedDigest(const std::wstring& path) {
    const std::wstring digest = sha256File(path);
    return !digest.empty() && equalIgnoringAsciiCase(digest, jobState.expectedSha256);
}

void promoteToFinal(const std::wstring& path) {
    // No MOVEFILE_REPLACE_EXISTING: a "payload.7z" that appeared meanwhile is
    // not ours to overwrite.
    if (!MoveFileExW(path.c_str(), jobState.finalPath.c_str(), MOVEFILE_WRITE_THROUGH)) raiseLastError();
}

void discardPartialDownload() {
    deleteFileIfPresent(jobState.partPath);
    deleteFileIfPresent(jobState.validatorPath);
    removeSegmentFiles();
}

uint64_t partialSize() {
    ScopedHandle part = openCheckedFile(jobState.partPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    return fileSize(part.get());
}

// Verifies a finished candidate; true once it is "payload.7z" and reported.
bool finishIfVerified(const std::wstring& path) {
    jobState.bytesDone = jobState.expectedSize;
    reportProgress(phase::verifying, 0, true);
    if (!matchesExpectedDigest(path)) return false;
    if (path != jobState.finalPath) promoteToFinal(path);
    reportProgress(phase::complete, 0, true);
    return true;
}

bool singleStreamUnderWay() {
    return pathExists(jobState.partPath) && partialSize() > 0 && !readSmallFile(jobState.validatorPath).empty();
}

void runAttempt() {
    if (jobState.expectedSize < segmentedThreshold || singleStreamUnderWay()) {
        downloadSingleStream();
    } else if (!downloadSegmented()) {
        downloadSingleStream();
    }
}

void waitBeforeNextAttempt() {
    for (int slice = 0; slice < jobState.attempt * 10; ++slice) {
        throwIfCancelled();
        Sleep(waitSliceMs);
    }
}

}  // namespace

int32_t runDownloadJob() {
    prepareCacheDirectory();
    ScopedHandle lock = openCheckedFile(joinPath(jobState.cacheDir, cacheFile::lock), GENERIC_READ | GENERIC_WRITE,
                                        OPEN_ALWAYS, 0);
    jobState.lockFile = std::move(lock);
    jobState.lockHeld = true;
    jobState.bytesDone = 0;
    jobState.speedBaseTick = GetTickCount64();

    if (pathExists(jobState.finalPath)) {
        if (finishIfVerified(jobState.finalPath)) return 0;
        deleteFileIfPresent(jobState.finalPath);
        jobState.bytesDone = 0;
    }
    if (pathExists(jobState.legacyPath)) {
        if (finishIfVerified(jobState.legacyPath)) return 0;
        deleteFileIfPresent(jobState.legacyPath);
        jobState.bytesDone = 0;
    }
    if (pathExists(jobState.partPath)) jobState.bytesDone = partialSize();
    if (jobState.bytesDone == jobState.expectedSize) {
        if (finishIfVerified(jobState.partPath)) return 0;
        discardPartialDownload();
        jobState.bytesDone = 0;
    }

    for (jobState.attempt = 1;; ++jobState.attempt) {
        try {
            runAttempt();
            break;
        } catch (const Failure& failure) {
            if (failure.kind == FailureKind::cancelled || !failure.retryable || jobState.attempt >= attemptLimit) throw;
            reportProgress(phase::retrying, failure.code, true);
            waitBeforeNextAttempt();
        }
    }

    if (finishIfVerified(jobState.partPath)) return 0;
    discardPartialDownload();
    // The bytes are gone: the final line must not count them as present.
    jobState.bytesDone = 0;
    raiseFailure(FailureKind::integrity, ERROR_CRC, false);
}
