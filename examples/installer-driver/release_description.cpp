#include "release_description.h"

namespace {

constexpr std::string_view section = "[QUELLMARK_RELEASE]";
constexpr std::string_view key = "CACHE_DIR_IN_PROGRAMDATA=";
constexpr size_t longestValue = 200;

bool plainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

bool relativePath(std::string_view value) {
    if (value.empty() || value.size() > longestValue) return false;
    for (;;) {
        const size_t slash = value.find('\\');
        if (!plainName(value.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        value.remove_prefix(slash + 1);
    }
}

}  // namespace

std::optional<std::wstring> cacheDirInProgramData(std::string_view description) {
    bool inSection = false;
    while (!description.empty()) {
        const size_t feed = description.find('\n');
        std::string_view line = description.substr(0, feed);
        description.remove_prefix(feed == std::string_view::npos ? description.size() : feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            inSection = line == section;
            continue;
        }
        if (!inSection || !line.starts_with(key)) continue;
        const std::string_view value = line.substr(key.size());
        if (!relativePath(value)) return std::nullopt;
        return std::wstring(value.begin(), value.end());
    }
    return std::nullopt;
}
