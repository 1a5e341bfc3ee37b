/*
 * Picks the mode from the command line and runs it. A side mode is one known word with one value;
 * anything else is read as download options, which are checked before the cancel event is opened
 * and the job started. Malformed command lines end in an ERROR_INVALID_PARAMETER failure.
 */
#include "app/command_line.h"

#include <string>
#include <utility>

#include "app/cleanup.h"
#include "app/download_job.h"
#include "core/failure.h"
#include "core/cancel_probe.h"
#include "core/job_config.h"
#include "core/win32.h"
#include "storage/install_directory.h"
#include "transfer/url_policy.h"

namespace {

[[noreturn]] void raiseBadCommandLine() {
    raiseSystemFailure(ERROR_INVALID_PARAMETER);
}

bool isHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

void checkDownloadOptions(const JobConfig& config) {
    if (config.cacheDir.empty() || config.statusPath.empty() || config.cancelEventName.empty()) {
        raiseBadCommandLine();
    }
    // No option sets the digest or size, so they are JobConfig's own defaults. A SHA-256 digest is
    // 32 bytes, hence 64 hexadecimal digits; only the length is tested here.
    if (config.expectedSha256.size() != 64 || config.expectedSize == 0) raiseBadCommandLine();
}

void openCancelEvent(const std::wstring& name) {
    validateCancelEventName(name);
    // Opens and never creates, so the event must already exist. SYNCHRONIZE permits waiting on it,
    // not setting it.
    EventHandle event(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    if (!event.valid()) raiseLastError();
    installCancelEvent(std::move(event));
}

// With a wrong number of values the word falls through to parseDownloadOptions, which rejects it.
bool isSideMode(int argc, wchar_t* argv[], std::wstring_view word) {
    return argc == 3 && std::wstring_view(argv[1]) == word;
}

}  // namespace

JobConfig parseDownloadOptions(int argc, wchar_t* argv[]) {
    JobConfig config;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) raiseBadCommandLine();
        const std::wstring_view option = argv[i];
        std::wstring value = argv[i + 1];
        if (option == L"--cache-dir") {
            config.cacheDir = std::move(value);
        } else if (option == L"--status") {
            config.statusPath = std::move(value);
        } else if (option == L"--cancel-event") {
            config.cancelEventName = std::move(value);
        } else {
            raiseBadCommandLine();
        }
    }
    return config;
}

void validateCancelEventName(std::wstring_view name) {
    // A name shorter than the prefix gives a shorter substr and fails the comparison, so the
    // substr below cannot start past the end.
    if (name.substr(0, cancelEventPrefix.size()) != cancelEventPrefix) raiseBadCommandLine();
    const std::wstring_view digits = name.substr(cancelEventPrefix.size());
    if (digits.empty() || digits.size() > 64) raiseBadCommandLine();
    for (wchar_t c : digits) {
        if (!isHexDigit(c)) raiseBadCommandLine();
    }
}

int32_t dispatchCommandLine(int argc, wchar_t* argv[]) {
    if (isSideMode(argc, argv, L"--validate-url-only")) {
        validateSourceUrl(argv[2]);
        return 0;
    }
    if (isSideMode(argc, argv, L"--validate-install-dir")) {
        validateInstallDirectory(argv[2]);
        return 0;
    }
    if (isSideMode(argc, argv, L"--cleanup")) {
        runCleanup(argv[2]);
        return 0;
    }

    if (argc < 2) raiseBadCommandLine();
    const JobConfig config = parseDownloadOptions(argc, argv);
    checkDownloadOptions(config);
    // Done before the job, so a missing event stops the run before the cache is touched.
    openCancelEvent(config.cancelEventName);
    runDownloadJob(config);
    return 0;
}
