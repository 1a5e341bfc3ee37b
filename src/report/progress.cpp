#include "report/progress.h"

#include <cstdio>

#include "core/cache_files.h"
#include "core/failure.h"
#include "core/job_state.h"
#include "core/win32.h"
#include "storage/file_primitives.h"

namespace {

constexpr uint64_t throttleMs = 250;
// A reader holding the status file open without delete sharing blocks the
// rename; 6 tries 20 ms apart ride out a reader's ordinary poll.
constexpr int moveTries = 6;
constexpr DWORD moveRetrySleepMs = 20;

void replaceStatusFile(const std::string& line) {
    const std::wstring tempPath = joinPath(jobState.cacheDir, cacheFile::statusTemp);
    writeWholeFile(tempPath, line);
    requirePlainFileIfPresent(jobState.statusPath);

    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < moveTries; ++attempt) {
        if (MoveFileExW(tempPath.c_str(), jobState.statusPath.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
        Sleep(moveRetrySleepMs);
    }
    raiseSystemFailure(error);
}

// Straight to the handle: the C runtime's text mode would turn the line feed
// into CR LF on Windows, and its buffer would delay the line. An installer
// that stopped reading still gets the status file, so a failed write is not
// an error of the job.
void writeStandardOutput(const std::string& line) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

std::string formatProgressLine(const char* phase, uint32_t code) {
    char buffer[512];
    const int length = std::snprintf(buffer, sizeof(buffer), "ZTR_PROGRESS|%s|%llu|%llu|%llu|%d|%lu\n", phase,
                                     static_cast<unsigned long long>(jobState.bytesDone),
                                     static_cast<unsigned long long>(jobState.expectedSize),
                                     static_cast<unsigned long long>(jobState.speed), static_cast<int>(jobState.attempt),
                                     static_cast<unsigned long>(code));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) raiseSystemFailure(ERROR_INSUFFICIENT_BUFFER);
    return std::string(buffer, static_cast<size_t>(length));
}

void reportProgress(const char* phase, uint32_t code, bool force) {
    const uint64_t now = GetTickCount64();
    if (!force && now - jobState.lastReportTick < throttleMs) return;
    jobState.lastReportTick = now;

    if (now > jobState.speedBaseTick && jobState.bytesDone >= jobState.speedBaseBytes) {
        jobState.speed = (jobState.bytesDone - jobState.speedBaseBytes) * 1000 / (now - jobState.speedBaseTick);
    }

    const std::string line = formatProgressLine(phase, code);
    writeStandardOutput(line);
    replaceStatusFile(line);
}
