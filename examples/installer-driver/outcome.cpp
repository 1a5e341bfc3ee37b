/*
 * Turns the way a download ended into one message for the person and an exit code for the
 * installer. outcomeOf looks first at whether the installer killed the downloader, then at the
 * exit code; the last progress line confirms a success and supplies the error code quoted in the
 * failure texts. Exit code 5 is split further by that error code in systemMessage. An end that
 * fits no case gets the closing message and exit code 1.
 */
#include "outcome.h"

#include <cstdio>

namespace {

// Windows error codes the messages tell apart.
constexpr uint32_t accessDenied = 5;
constexpr uint32_t sharingViolation = 32;
constexpr uint32_t lockViolation = 33;
constexpr uint32_t handleDiskFull = 39;
constexpr uint32_t diskFull = 112;

std::string decimal(uint64_t value) {
    return std::to_string(value);
}

// The code of the final line, when there is one: only a download that got
// its cache directory and its lock writes one.
std::optional<uint32_t> finalCode(const std::optional<ProgressLine>& last) {
    // A last line in another phase gives nothing, so the messages never quote a code from a line
    // that was not final.
    if (last && (last->phase == Phase::error || last->phase == Phase::cancelled)) return last->code;
    return std::nullopt;
}

std::string codeText(const std::optional<uint32_t>& code) {
    return code ? "code " + decimal(*code) : "no code reported";
}

std::string systemMessage(const std::optional<uint32_t>& code) {
    if (!code) {
        // Refused before it could report: its command line, the cache folder
        // or its lock (another download of this payload is running).
        return "The download could not start (no code reported): another installer may be downloading "
               "the same file, or the cache folder is not usable. Close other installers, then run this one "
               "as administrator.";
    }
    const std::string what = " (" + codeText(code) + "): ";
    switch (*code) {
    case diskFull:
    case handleDiskFull:
        return "Not enough disk space" + what + "free some space on the system drive and run the installer again.";
    case accessDenied:
        return "Access was denied" + what + "run the installer as administrator (elevated).";
    case sharingViolation:
    case lockViolation:
        return "A file of the download is in use" + what + "close other installers and try again.";
    default:
        return "A system error stopped the download" + what +
               "check the free disk space and run the installer as administrator.";
    }
}

std::string hex(uint32_t value) {
    char text[16];
    // Padded to eight digits; with 0x and the terminator that takes 11 of the 16 characters.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

}  // namespace

Outcome outcomeOf(uint32_t downloaderExitCode, const std::optional<ProgressLine>& last, bool terminatedAfterCancel) {
    const std::optional<uint32_t> code = finalCode(last);
    const Outcome cancelled{"The download was cancelled. Run the installer again to resume where it stopped.", 2};
    // Must come before the switch: the process was ended with ERROR_CANCELLED (1223), which has no
    // case there and would be reported as an unexpected end.
    if (terminatedAfterCancel) return cancelled;
    switch (downloaderExitCode) {
    case 0:
        // Exit code 0 alone is not believed: without a final complete line it falls through to the
        // unexpected end below.
        if (last && last->phase == Phase::complete) return {"The download is complete.", 0};
        break;
    case 2:
        return cancelled;
    case 3:
        return {"A network problem stopped the download (" + codeText(code) +
                    "). Check the connection and try again later; the installer resumes where it stopped.",
                3};
    case 4:
        return {"The downloaded file is corrupt (" + codeText(code) +
                    "). Please report this to Quellmark support; the damaged download was removed.",
                4};
    case 5:
        return {systemMessage(code), 5};
    case 6:
        return {"This installer is configured wrongly (" + codeText(code) +
                    "). Please report this to Quellmark support.",
                6};
    default:
        break;
    }
    const std::string lastWord = last ? phaseWord(last->phase) : "none";
    // Large codes are easier to recognise in hex: an access violation reads 0xC0000005 instead of
    // 3221225477, while 255 and below stay decimal.
    return {"The downloader ended unexpectedly (exit code " +
                (downloaderExitCode > 255 ? hex(downloaderExitCode) : decimal(downloaderExitCode)) +
                ", last report: " + lastWord + "). Run the installer again; it resumes where it stopped.",
            1};
}
