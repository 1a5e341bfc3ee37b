// The progress line: written to standard output and, replaced atomically
// through "status.tmp", as the whole content of the status file. Unforced
// reports are throttled to one line per 250 ms.
#pragma once

#include <cstdint>
#include <string>

// The phase words of the line.
namespace phase {
inline constexpr const char* connecting = "connecting";
inline constexpr const char* downloading = "downloading";
inline constexpr const char* verifying = "verifying";
inline constexpr const char* complete = "complete";
inline constexpr const char* retrying = "retrying";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* error = "error";
}  // namespace phase

// What the line counts; ticks are GetTickCount64 milliseconds. The reporter
// owns it: the job and the transfers move it only through the reporter's
// verbs.
struct ProgressState {
    uint64_t bytesDone = 0;
    uint64_t expectedSize = 0;
    uint64_t speed = 0;
    uint64_t speedBaseBytes = 0;
    uint64_t speedBaseTick = 0;
    uint64_t lastReportTick = 0;
    int32_t attempt = 0;
};

inline constexpr uint64_t throttleMs = 250;

// An unforced line waits until 250 ms after the last one.
bool reportIsDue(const ProgressState& state, uint64_t now, bool force);
// The average speed over the window, in bytes per second; the previous speed
// while no time has passed or the count is below the window's base.
uint64_t windowSpeed(const ProgressState& state, uint64_t now);
// The line as it is printed, line feed included.
std::string formatProgressLine(const char* phase, const ProgressState& state, uint32_t code);

// Writes the lines of one download run. Used on the main thread only.
class ProgressReporter {
public:
    ProgressReporter(std::wstring statusPath, std::wstring statusTempPath, uint64_t expectedSize);

    // A status file that cannot be replaced fails the report (system, the
    // error); the line has reached standard output first.
    void report(const char* phase, uint32_t code, bool force);
    // As report, at a given tick.
    void reportAt(const char* phase, uint32_t code, bool force, uint64_t now);
    // The forced "complete" line of a job that is done. A status file that
    // another process holds past the retries keeps the line before, and the
    // line stays in "status.tmp": that does not undo the job. Any other
    // failure of the status file fails it as in report.
    void reportComplete();

    // What the next line counts.
    const ProgressState& state() const { return state_; }
    // The bytes of the payload now counted as done.
    void setDone(uint64_t bytes);
    // Bytes from here on count toward the speed: the transfers open a window
    // once they know what they resume from.
    void openSpeedWindow(uint64_t now);
    // A whole new body from byte 0: nothing done, and the window counts from
    // 0 (its tick stays, so the speed covers the whole exchange).
    void startOver();
    void setAttempt(int32_t attempt);

private:
    // Counts the line and writes it to standard output; returns it.
    std::string emitLine(const char* phase, uint32_t code, uint64_t now);
    // Moves the line into place through "status.tmp": ERROR_SUCCESS, or
    // the last refusal (5 or 32) when a holder outlasts every try. Any
    // other failure throws.
    uint32_t replaceStatusFile(const std::string& line);

    ProgressState state_;

    std::wstring statusPath_;
    std::wstring statusTempPath_;
};
