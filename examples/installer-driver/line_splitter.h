// Cuts a byte stream into lines at line feeds, whatever the pieces it comes
// in. A line longer than the bound is dropped whole, up to its line feed, so
// output that is no progress line cannot grow the buffer without end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class LineSplitter {
public:
    // The downloader's longest line is under 120 bytes.
    static constexpr size_t longestLine = 4096;

    // The lines that the piece completes, without their line feeds.
    std::vector<std::string> feed(std::string_view piece);
    // What is left at the end of the stream, if anything: a last line
    // without a line feed.
    std::string rest() const { return overlong_ ? std::string() : partial_; }

private:
    std::string partial_;
    bool overlong_ = false;  // dropping until the next line feed
};
