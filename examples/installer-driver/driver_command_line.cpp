/*
 * Turns the installer's arguments into options and builds the strings the downloader is started
 * with: its command line, the cancel event's name and the status file's path. buildCommandLine
 * sends each argument through quoteArgument, so a path with spaces stays one argument in the
 * child. Parsing and building both answer bad input with nothing, so the caller must test the
 * result before using it.
 */
#include "driver_command_line.h"

namespace {

constexpr uint64_t maxCancelGraceMs = 86400000;

}  // namespace

std::optional<DriverOptions> parseDriverOptions(std::span<const std::wstring> arguments) {
    DriverOptions options;
    bool seenDownloader = false, seenCacheDir = false, seenLog = false, seenGrace = false;
    for (size_t i = 0; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size()) return std::nullopt;
        const std::wstring& word = arguments[i];
        const std::wstring& value = arguments[i + 1];
        bool* seen = nullptr;
        std::wstring* target = nullptr;
        if (word == L"--downloader") {
            seen = &seenDownloader;
            target = &options.downloader;
        } else if (word == L"--cache-dir") {
            seen = &seenCacheDir;
            target = &options.cacheDir;
        } else if (word == L"--log") {
            seen = &seenLog;
            target = &options.logPath;
        } else if (word == L"--cancel-grace-ms") {
            // Eight digits are enough for 86400000 and keep stoull from overflowing or throwing;
            // 99999999 gets through here and is refused by the limit below.
            if (seenGrace || value.empty() || value.size() > 8 ||
                value.find_first_not_of(L"0123456789") != std::wstring::npos) {
                return std::nullopt;
            }
            const uint64_t grace = std::stoull(value);
            if (grace > maxCancelGraceMs) return std::nullopt;
            seenGrace = true;
            options.cancelGraceMs = grace;
            continue;
        } else {
            return std::nullopt;
        }
        // An empty value is refused, so an empty cacheDir or logPath in the result can only mean
        // that the option was not given.
        if (*seen || value.empty()) return std::nullopt;
        *seen = true;
        *target = value;
    }
    if (!seenDownloader) return std::nullopt;
    return options;
}

std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    // Backslashes held back until the next character tells how many to write: one before a quote
    // becomes three and the quote, one before a letter stays one.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and the quote escaped;
        // anywhere else backslashes are plain.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Before the closing quote, too.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::optional<std::wstring> buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    if (program.find(L'"') != std::wstring::npos) return std::nullopt;
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& argument : arguments) line += L" " + quoteArgument(argument);
    return line;
}

std::wstring cancelEventName(std::span<const uint8_t> randomBytes) {
    std::wstring name = L"Local\\QuellmarkDownloadCancel-";
    for (uint8_t byte : randomBytes) {
        // High half first: 0xA7 gives a7, and a byte below 16 keeps its leading zero.
        name.push_back(L"0123456789abcdef"[byte >> 4]);
        name.push_back(L"0123456789abcdef"[byte & 15]);
    }
    return name;
}

std::wstring statusPathIn(const std::wstring& cacheDir) {
    std::wstring path = cacheDir;
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path + L"\\status.txt";
}
