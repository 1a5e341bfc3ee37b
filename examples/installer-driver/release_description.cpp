#include "release_description.h"

#include <array>
#include <optional>

namespace {

constexpr std::string_view header = "[QUELLMARK_RELEASE]";
// The six keys, in the order a missing one is named.
constexpr std::array<std::string_view, 6> keys = {"VERSION", "HOST", "URL", "SIZE", "SHA256",
                                                  "CACHE_DIR_IN_PROGRAMDATA"};

bool keyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool word(std::string_view value) {
    return !value.empty() && value.find(' ') == std::string_view::npos;
}

// Uppercase digits are refused, so the digest has one spelling and can be compared byte for byte
// inside the URL and the cache directory.
bool digest(std::string_view value) {
    if (value.size() != 64) return false;
    for (char c : value) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<uint64_t> size(std::string_view value) {
    if (value.empty() || value.size() > 20 || value.front() == '0') return std::nullopt;
    uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the number never wraps: after 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX, while a 6 is refused.
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

// The fault of a value judged on its own line, if any.
std::optional<std::string> valueFault(std::string_view key, std::string_view value) {
    // URL and CACHE_DIR_IN_PROGRAMDATA pass here unjudged; they depend on other keys and are
    // compared once all six are known.
    if ((key == "VERSION" || key == "HOST") && !word(value)) return std::string(key) + " is empty or holds a space";
    if (key == "SHA256" && !digest(value)) return std::string("SHA256 is not 64 lowercase hexadecimal digits");
    if (key == "SIZE" && !size(value)) {
        return std::string("SIZE is not 1 to 20 decimal digits without a leading zero within 64 bits");
    }
    return std::nullopt;
}

char hexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 15];
}

}  // namespace

std::variant<ReleaseDescription, DescriptionFault> readReleaseDescription(std::string_view text) {
    if (text.size() > longestReleaseDescription) return DescriptionFault{0, "longer than 16384 bytes"};
    // Views into the caller's text, copied into strings only at the end; an empty optional means
    // the key has not been seen, which differs from an empty value.
    std::array<std::optional<std::string_view>, keys.size()> values;
    std::array<size_t, keys.size()> lineOf{};
    bool headerSeen = false;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        const size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // A last line without LF needs its own case: npos + 1 wraps to 0, which would remove
        // nothing and loop forever.
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        // One CR before the LF is the line end's; any other is a stray byte.
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (char c : line) {
            // Where char is signed, bytes above 0x7F would be negative and print wrongly; as
            // unsigned, 0xC3 is named "C3".
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte > 0x7E) {
                return DescriptionFault{number, std::string("byte 0x") + hexDigit(byte >> 4) + hexDigit(byte) +
                                                    " is not printable ASCII"};
            }
        }
        // Comes after the byte check, so comments must be printable ASCII too.
        if (line.empty() || line.front() == ';') continue;
        if (line == header) {
            if (headerSeen) return DescriptionFault{number, "a second [QUELLMARK_RELEASE]"};
            headerSeen = true;
            continue;
        }
        size_t keyEnd = 0;
        while (keyEnd < line.size() && keyCharacter(line[keyEnd])) ++keyEnd;
        if (keyEnd == 0 || keyEnd == line.size() || line[keyEnd] != '=') {
            return DescriptionFault{number, "not a comment, [QUELLMARK_RELEASE] or KEY=VALUE"};
        }
        const std::string_view key = line.substr(0, keyEnd);
        const std::string_view value = line.substr(keyEnd + 1);
        if (!headerSeen) return DescriptionFault{number, std::string(key) + " before [QUELLMARK_RELEASE]"};
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] != key) continue;
            // Tested before the value, so a repeated key is named as such even when its value is
            // also bad.
            if (values[k]) return DescriptionFault{number, "a second " + std::string(key)};
            if (std::optional<std::string> fault = valueFault(key, value)) return DescriptionFault{number, *fault};
            values[k] = value;
            lineOf[k] = number;
        }
        // Other keys are for later builds.
    }
    if (!headerSeen) return DescriptionFault{0, "no [QUELLMARK_RELEASE]"};
    for (size_t k = 0; k < keys.size(); ++k) {
        if (!values[k]) return DescriptionFault{0, "no " + std::string(keys[k])};
    }
    ReleaseDescription found;
    found.version = *values[0];
    found.host = *values[1];
    found.url = *values[2];
    // Safe to dereference: valueFault accepted SIZE only because the same call gave a number.
    found.size = *size(*values[3]);
    found.sha256 = *values[4];
    found.cacheDirInProgramData = *values[5];
    if (found.url != "https://" + found.host + "/releases/Quellmark/" + found.version + "/" + found.sha256 + ".7z") {
        // Names the URL's line even when HOST, VERSION or SHA256 is the value that differs.
        return DescriptionFault{lineOf[2], "URL is not https://HOST/releases/Quellmark/VERSION/SHA256.7z"};
    }
    if (found.cacheDirInProgramData != "Quellmark\\InstallerCache\\" + found.sha256) {
        return DescriptionFault{lineOf[5], "CACHE_DIR_IN_PROGRAMDATA is not Quellmark\\InstallerCache\\SHA256"};
    }
    return found;
}

std::string describeFault(std::string_view file, const DescriptionFault& fault) {
    std::string message(file);
    if (fault.line != 0) message += ": line " + std::to_string(fault.line);
    return message + ": " + fault.what;
}
