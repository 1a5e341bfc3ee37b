/*
 * Builds the console line from one snapshot of the download, keeping no state between calls. The
 * figures and the state text are put together first, and the bar then gets whatever width is left.
 * Before the first progress line there are no figures, so only a short phrase is shown. The state
 * text follows a fixed precedence: a final phase, then a cancel under way, then the current phase,
 * then a stall, and only then speed and time left.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint64_t mebibyte = 1024 * 1024;
constexpr size_t widest = 79;
constexpr size_t barCells = 20;
constexpr size_t fewestBarCells = 5;  // below this the percent says it all

// done/total in thousandths, rounded down, at most 1000.
uint64_t permille(uint64_t done, uint64_t total) {
    // Also catches a total of 0, so the division below never sees a zero divisor.
    if (done >= total) return 1000;
    // Scaled down first where done * 1000 would overflow.
    while (done > UINT64_MAX / 1000) {
        // Both are shifted alike, which keeps their ratio apart from rounding.
        done >>= 10;
        total >>= 10;
    }
    return done * 1000 / total;
}

std::string format(const char* pattern, auto... values) {
    char buffer[128];
    const int length = std::snprintf(buffer, sizeof buffer, pattern, values...);
    if (length < 0) return {};
    // snprintf returns the length the full text would have had, so it is capped at what the buffer
    // really holds.
    return std::string(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1));
}

// Tenths of a MiB, rounded down, so a file is never shown as finished early.
std::string mebibytes(uint64_t bytes) {
    const uint64_t tenths = bytes / (mebibyte / 10);
    return format("%llu.%llu", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
}

std::string speedText(uint64_t bytesPerSecond) {
    if (bytesPerSecond < mebibyte) {
        return format("%llu KiB/s", static_cast<unsigned long long>(bytesPerSecond / 1024));
    }
    return mebibytes(bytesPerSecond) + " MiB/s";
}

std::string timeLeft(uint64_t remaining, uint64_t speed) {
    // Avoids dividing by zero while no speed is known.
    if (speed == 0) return "ETA --:--";
    // Rounded up, so 1000 bytes at 300 a second give 4 s, and 0:00 appears only when nothing
    // remains.
    const uint64_t seconds = (remaining + speed - 1) / speed;
    if (seconds >= 100 * 3600) return "ETA >99 h";
    if (seconds >= 3600) {
        // 3725 s is shown as 1:02:05.
        return format("ETA %llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return format("ETA %llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
}

std::string stallText(uint64_t quietMs) {
    return format("no data for %llu s", static_cast<unsigned long long>(quietMs / 1000));
}

// What is going on, after the figures.
std::string stateText(const ProgressLine& line, const ProgressView& view) {
    const bool stalled = view.quietMs >= stallAfterMs;
    switch (line.phase) {
    case Phase::complete: return "complete";
    case Phase::cancelled: return "cancelled";
    case Phase::error: return format("error, code %lu", static_cast<unsigned long>(line.code));
    default: break;
    }
    // Comes after the final phases, so a download that has ended is never shown as still
    // cancelling.
    if (view.cancelling) return stalled ? "cancelling, " + stallText(view.quietMs) : "cancelling";
    switch (line.phase) {
    case Phase::connecting: return stalled ? "connecting, " + stallText(view.quietMs) : "connecting";
    case Phase::retrying: return format("retrying, code %lu", static_cast<unsigned long>(line.code));
    // Hashing 60 MB reports nothing until it ends; that is no stall.
    case Phase::verifying: return "verifying";
    default: break;
    }
    // A stalled download's average speed says nothing about now.
    if (stalled) return stallText(view.quietMs);
    // The guard keeps the unsigned subtraction from wrapping when done exceeds total.
    return speedText(line.speed) + "  " + timeLeft(line.done >= line.total ? 0 : line.total - line.done, line.speed);
}

}  // namespace

std::string renderProgress(const ProgressView& view) {
    if (!view.last) {
        const char* what = view.cancelling ? "cancelling" : "starting the download";
        return view.quietMs >= stallAfterMs ? std::string(what) + ", " + stallText(view.quietMs) : what;
    }
    const ProgressLine& line = *view.last;
    const uint64_t share = line.total == 0 ? 0 : permille(line.done, line.total);
    std::string figures = line.total == 0 ? "  ?.?%"
                                          : format("%3llu.%llu%%", static_cast<unsigned long long>(share / 10),
                                                   static_cast<unsigned long long>(share % 10));
    figures += "  " + mebibytes(line.done) + "/" + mebibytes(line.total) + " MiB  " + stateText(line, view);
    // Attempt 0 is left out.
    if (line.attempt > 0) figures += format("  attempt %d", static_cast<int>(line.attempt));
    // The bar gives up cells before the figures give up text.
    const size_t room = figures.size() + 3 < widest ? widest - figures.size() - 3 : 0;
    // The 3 set aside above is for two brackets and a space. Figures of 60 characters leave 16
    // cells; figures of 72 leave 4, too few, so the bar is dropped.
    const size_t cells = std::min(barCells, room);
    if (cells < fewestBarCells) return figures.substr(0, widest);
    // Rounded down, so the bar is full only at 1000: with 20 cells, 999 fills 19.
    const auto filled = static_cast<size_t>(share * cells / 1000);
    std::string text(cells + 3, '-');
    text.front() = '[';
    text.replace(1, filled, filled, '#');
    text[cells + 1] = ']';
    text.back() = ' ';
    return text + figures;
}
