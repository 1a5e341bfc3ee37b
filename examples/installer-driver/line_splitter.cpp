/*
 * Collects pieces in a partial line kept between calls, and hands out each line once its line feed
 * arrives.
 */
#include "line_splitter.h"

std::vector<std::string> LineSplitter::feed(std::string_view piece) {
    std::vector<std::string> lines;
    while (!piece.empty()) {
        const size_t feedAt = piece.find('\n');
        const std::string_view chunk = piece.substr(0, feedAt);
        if (!overlong_) {
            // Checked before appending, so the buffer never exceeds the bound; a line of exactly
            // 4096 bytes is still kept.
            if (partial_.size() + chunk.size() > longestLine) {
                overlong_ = true;
                partial_.clear();
            } else {
                partial_.append(chunk);
            }
        }
        if (feedAt == std::string_view::npos) break;
        if (!overlong_) lines.push_back(std::move(partial_));
        partial_.clear();
        overlong_ = false;
        piece.remove_prefix(feedAt + 1);
    }
    return lines;
}
