#include "app/download_job.h"

#include <initializer_list>
#include <utility>

#include "app/final_line.h"
#include "core/ascii_text.h"
#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/owner.h"
#include "core/win32.h"
#include "report/progress.h"
#include "segmented/segment_files.h"
#include "segmented/segmented_download.h"
#include "storage/cache_directory.h"
#include "storage/digest.h"
#include "storage/file_primitives.h"
#include "storage/partial_payload.h"
#include "transfer/single_stream.h"

namespace {

class DownloadJob {
public:
    // Keeps references only, so the configuration, paths and reporter must outlive the job.
    DownloadJob(const JobConfig& config, const CachePaths& paths, ProgressReporter& progress)
        : config_(config), paths_(paths), progress_(progress) {}

    // True once a payload already on disk has been verified and promoted;
    // otherwise every unusable candidate is gone and the count is set for
    // what is left to resume.
    bool finishFromDisk() {
        for (const std::wstring* whole : {&paths_.finalPayload, &paths_.legacyPayload}) {
            if (!pathExists(*whole)) continue;
            if (finishIfVerified(*whole)) return true;
            deleteFileIfPresent(*whole);
            progress_.setDone(0);
        }
        if (!pathExists(paths_.part)) return false;
        const uint64_t partBytes = partialSize();
        progress_.setDone(partBytes);
        if (partBytes == config_.expectedSize) {
            if (finishIfVerified(paths_.part)) return true;
            discardPartialDownload();
            progress_.setDone(0);
        }
        return false;
    }

    void runAttempts() {
        for (int32_t attempt = 1;; ++attempt) {
            progress_.setAttempt(attempt);
            try {
                runAttempt();
                return;
            } catch (const Failure& failure) {
                if (failure.kind == FailureKind::cancelled || !failure.retryable) throw;
                // A call that blocked past the installer's signal and then
                // failed would otherwise end the run as "error": a retry
                // would have seen the cancel, so the last attempt looks too.
                if (attempt >= attemptLimit) {
                    throwIfCancelled();
                    throw;
                }
                progress_.report(phase::retrying, failure.code, true);
                waitBeforeNextAttempt(attempt);
            }
        }
    }

    void finishDownloaded() {
        if (finishIfVerified(paths_.part)) return;
        discardPartialDownload();
        // The bytes are gone: the final line must not count them as present.
        progress_.setDone(0);
        raiseFailure(FailureKind::integrity, ERROR_CRC, Retry::no);
    }

private:
    bool matchesExpectedDigest(const std::wstring& path) {
        const std::wstring digest = sha256File(path, config_.expectedSize);
        // An empty digest counts as a mismatch. Case is ignored because hexadecimal digits may be
        // written either way.
        return !digest.empty() && equalIgnoringAsciiCase(digest, config_.expectedSha256);
    }

    void promoteToFinal(const std::wstring& path) {
        // No MOVEFILE_REPLACE_EXISTING: a "payload.7z" that appeared meanwhile
        // is not ours to overwrite.
        if (!MoveFileExW(path.c_str(), paths_.finalPayload.c_str(), MOVEFILE_WRITE_THROUGH)) raiseLastError();
    }

    void discardPartialDownload() {
        discardPartialPayload(paths_);
        discardSegmentFiles(paths_.dir);
    }

    uint64_t partialSize() {
        ScopedHandle part = openCheckedFile(paths_.part, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        return fileSize(part.get());
    }

    // Verifies a finished candidate; true once it is "payload.7z" and reported.
    bool finishIfVerified(const std::wstring& path) {
        progress_.setDone(config_.expectedSize);
        progress_.report(phase::verifying, 0, true);
        if (!matchesExpectedDigest(path)) return false;
        if (path != paths_.finalPayload) promoteToFinal(path);
        // A merge stopped between its last flush and its last delete, or a
        // file held while it ran, leaves segment files beside the payload;
        // none may fail a verified download.
        removeLeftSegmentFiles(paths_.dir);
        progress_.reportComplete();
        return true;
    }

    bool singleStreamUnderWay() { return readPartialPayload(paths_).owner == PartOwner::singleStream; }

    void runAttempt() {
        if (config_.expectedSize < segmentedThreshold) {
            downloadSingleStream(config_, paths_, progress_);
        } else if (singleStreamUnderWay()) {
            // Segment files beside a single stream under way are what a
            // hand-over stopped before it removed them: on a disk that holds
            // one copy they would leave no room for the rest.
            removeLeftSegmentFiles(paths_.dir);
            downloadSingleStream(config_, paths_, progress_);
        } else if (!downloadSegmented(config_, paths_, progress_)) {
            downloadSingleStream(config_, paths_, progress_);
        }
    }

    void waitBeforeNextAttempt(int32_t attempt) {
        for (int slice = 0; slice < attempt * 10; ++slice) {
            throwIfCancelled();
            Sleep(waitSliceMs);
        }
    }

    const JobConfig& config_;
    const CachePaths& paths_;
    ProgressReporter& progress_;
};

}  // namespace

void runDownloadJob(const JobConfig& config) {
    const CachePaths paths = prepareCacheDirectory(config.cacheDir, config.expectedSha256);
    requireStatusPath(config.statusPath, paths);
    ProgressReporter progress(paths.status, paths.statusTemp, config.expectedSize);
    // Held until the job returns, which ends the process: only one download
    // or cleanup works on a cache at a time. A failure before this is no
    // final line's, since the status file may be another instance's.
    const ScopedHandle lock = openCheckedFile(paths.lock, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
    withFinalLine(progress, [&] {
        progress.openSpeedWindow(GetTickCount64());
        DownloadJob job(config, paths, progress);
        if (job.finishFromDisk()) return;
        job.runAttempts();
        job.finishDownloaded();
    });
}
