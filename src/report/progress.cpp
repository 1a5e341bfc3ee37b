#include "report/progress.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "core/failure.h"
#include "core/win32.h"
#include "storage/file_primitives.h"

namespace {

// A process that holds the status file open makes its replacement fail with
// 5 (Windows answers so for a replaced file that is open, [MS-FSCC] 2.4.42,
// and so does Wine), one that holds "status.tmp" without delete sharing with
// 32. An installer's reader lets go at once; scanners and indexers open a
// file just written and let go within tens to a few hundred milliseconds
// (LLVM retries its renames for them too). So the move is tried again after
// sleeps that double from 10 ms up to the throttle's 250 ms: 9 tries in
// 1,060 ms. A holder past that is not passing, and a longer wait would hold
// every report, and a cancel, that long.
constexpr DWORD moveRetrySleepsMs[] = {10, 20, 40, 80, 160, 250, 250, 250};

// Straight to the handle: the C runtime's text mode would turn the line feed
// into CR LF on Windows, and its buffer would delay the line. A failed write
// (no pipe, or one whose reader has closed it) is not an error of the job.
// A pipe that is still open but no longer read fills up and then blocks this
// write, and the whole job with it (measured: the status file froze about
// 20 s into a download, and a cancel was never seen): the installer must
// keep reading standard output, or pass none.
void writeStandardOutput(const std::string& line) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

bool reportIsDue(const ProgressState& state, uint64_t now, bool force) {
    return force || now - state.lastReportTick >= throttleMs;
}

uint64_t windowSpeed(const ProgressState& state, uint64_t now) {
    if (now <= state.speedBaseTick || state.bytesDone < state.speedBaseBytes) return state.speed;
    return (state.bytesDone - state.speedBaseBytes) * 1000 / (now - state.speedBaseTick);
}

std::string formatProgressLine(const char* phase, const ProgressState& state, uint32_t code) {
    char buffer[512];
    const int length = std::snprintf(buffer, sizeof(buffer), "ZTR_PROGRESS|%s|%llu|%llu|%llu|%d|%lu\n", phase,
                                     static_cast<unsigned long long>(state.bytesDone),
                                     static_cast<unsigned long long>(state.expectedSize),
                                     static_cast<unsigned long long>(state.speed), static_cast<int>(state.attempt),
                                     static_cast<unsigned long>(code));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) raiseSystemFailure(ERROR_INSUFFICIENT_BUFFER);
    return std::string(buffer, static_cast<size_t>(length));
}

ProgressReporter::ProgressReporter(std::wstring statusPath, std::wstring statusTempPath, uint64_t expectedSize)
    : statusPath_(std::move(statusPath)), statusTempPath_(std::move(statusTempPath)) {
    state_.expectedSize = expectedSize;
}

void ProgressReporter::report(const char* phase, uint32_t code, bool force) {
    reportAt(phase, code, force, GetTickCount64());
}

void ProgressReporter::reportAt(const char* phase, uint32_t code, bool force, uint64_t now) {
    if (!reportIsDue(state_, now, force)) return;
    const std::string line = emitLine(phase, code, now);
    if (const uint32_t refused = replaceStatusFile(line)) raiseSystemFailure(refused);
}

void ProgressReporter::reportComplete() {
    // A holder that outlasts the retries leaves the line in "status.tmp" and
    // on standard output, where the installer reads the outcome; the payload
    // is verified in place whatever the status file says.
    replaceStatusFile(emitLine(phase::complete, 0, GetTickCount64()));
}

std::string ProgressReporter::emitLine(const char* phase, uint32_t code, uint64_t now) {
    state_.lastReportTick = now;
    state_.speed = windowSpeed(state_, now);
    std::string line = formatProgressLine(phase, state_, code);
    writeStandardOutput(line);
    return line;
}

void ProgressReporter::setDone(uint64_t bytes) {
    state_.bytesDone = bytes;
}

void ProgressReporter::openSpeedWindow(uint64_t now) {
    state_.speedBaseBytes = state_.bytesDone;
    state_.speedBaseTick = now;
}

void ProgressReporter::startOver() {
    state_.bytesDone = 0;
    state_.speedBaseBytes = 0;
}

void ProgressReporter::setAttempt(int32_t attempt) {
    state_.attempt = attempt;
}

uint32_t ProgressReporter::replaceStatusFile(const std::string& line) {
    writeWholeFile(statusTempPath_, line);
    requirePlainFileIfPresent(statusPath_);

    for (size_t tried = 0;; ++tried) {
        if (MoveFileExW(statusTempPath_.c_str(), statusPath_.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return ERROR_SUCCESS;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) raiseSystemFailure(error);
        if (tried == std::size(moveRetrySleepsMs)) return error;
        Sleep(moveRetrySleepsMs[tried]);
    }
}
