/*
 * Keeps the newest parsed line and the tick of its last change under one mutex, so a view pairs
 * the two as one accept left them.
 */
#include "progress_feed.h"

bool isNews(const std::optional<ProgressLine>& before, const ProgressLine& line) {
    return !before || before->phase != line.phase || before->done != line.done || before->attempt != line.attempt ||
           before->code != line.code || before->total != line.total;
}

void ProgressFeed::accept(std::string_view text, uint64_t now) {
    const std::optional<ProgressLine> line = parseProgressLine(text);
    if (!line) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (isNews(last_, *line)) newsTick_ = now;
    last_ = line;
}

ProgressView ProgressFeed::view(uint64_t now, bool cancelling) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A caller may have read its clock before another thread stored a later newsTick_; the
    // unsigned difference would then wrap, so it counts as 0.
    return {last_, now > newsTick_ ? now - newsTick_ : 0, cancelling};
}

std::optional<ProgressLine> ProgressFeed::last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}
