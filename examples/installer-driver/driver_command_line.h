// The installer's own command line, and the downloader's command line as
// CreateProcessW takes it. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct DriverOptions {
    std::wstring downloader;  // the program to start
    std::wstring cacheDir;    // handed on; the status file is status.txt in it. Empty:
                              // the release description beside the downloader's
    std::wstring logPath;     // empty: no log of the raw progress lines
    // How long after a cancel the downloader may take before it is
    // terminated; none: the driver's own bound.
    std::optional<uint64_t> cancelGraceMs;
};

// installer-driver --downloader PATH [--cache-dir DIR] [--log FILE]
// [--cancel-grace-ms N], each once, in any order; N decimal, at most
// 86400000 (a day); nothing for anything else.
std::optional<DriverOptions> parseDriverOptions(std::span<const std::wstring> arguments);

// One argument quoted so that the C runtime's parse_cmdline gives it back
// unchanged: quotes only where needed, backslashes doubled only before a
// quote.
std::wstring quoteArgument(const std::wstring& argument);

// The whole command line: the program name in quotes (a name has no quote
// and no escapes, only quoting), then each argument quoted. Nothing when
// the program name holds a quote, which no Windows path can.
std::optional<std::wstring> buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);

// Local\QuellmarkDownloadCancel- and the bytes in lowercase hex.
std::wstring cancelEventName(std::span<const uint8_t> randomBytes);

// DIR\status.txt, with one backslash between.
std::wstring statusPathIn(const std::wstring& cacheDir);
