// The downloader's progress as the installer has heard it so far: the
// latest line, and when a line last told something new. Lines arrive on the
// reading thread; the drawing thread takes views. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "progress_bar.h"
#include "progress_line.h"

class ProgressFeed {
public:
    explicit ProgressFeed(uint64_t startTick) : newsTick_(startTick) {}

    // One line as it came, without its line feed; text that is no progress
    // line is ignored.
    void accept(std::string_view line, uint64_t now);

    ProgressView view(uint64_t now, bool cancelling) const;
    std::optional<ProgressLine> last() const;

private:
    mutable std::mutex mutex_;
    std::optional<ProgressLine> last_;
    uint64_t newsTick_;
};

// Whether a line says more than the one before: another phase, attempt or
// code, or bytes moved. The speed alone is no news: it is an average, which
// falls while nothing arrives.
bool isNews(const std::optional<ProgressLine>& before, const ProgressLine& line);
