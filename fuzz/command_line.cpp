// The command line, on a throwaway emulated machine: parseDownloadOptions
// gives the options' last values or system 87; validateCancelEventName
// accepts exactly the prefix and 1 to 64 hex digits; dispatchCommandLine
// recognises the side modes only as three words, and otherwise ends in
// system 87 (malformed) or system 2 (well formed, but no installer event
// exists on this machine), never in the download job: no input gets near
// the network. Input: the arguments after the program name, separated by NUL
// bytes, each UTF-8 (see wideFromFuzzText).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/release_info.h"
#include "core/win32.h"
#include "fuzz_support.h"

namespace {

// argv as the C runtime hands it over: mutable, program name first.
struct Arguments {
    // pointers refers to the characters inside these strings, so storage must not grow or be
    // reassigned once the constructor has filled pointers.
    std::vector<std::wstring> storage;
    std::vector<wchar_t*> pointers;

    explicit Arguments(std::string_view input) : storage{L"quellmark-download.exe"} {
        // Empty input means no arguments at all, which leaves the program name alone and argc at
        // 1.
        if (!input.empty()) {
            for (std::string_view part : splitAtNul(input)) storage.push_back(wideFromFuzzText(part));
        }
        for (std::wstring& argument : storage) pointers.push_back(argument.data());
        // C promises that argv[argc] is null. argc() counts storage, so this extra entry is not
        // counted as an argument.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    wchar_t** argv() { return pointers.data(); }
};

bool isHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// The prefix must match case for case, while the digits may be of either case. The length limit
// leaves the prefix out: 64 digits after it pass, 65 do not.
bool modelEventName(std::wstring_view name) {
    if (!name.starts_with(cancelEventPrefix)) return false;
    const std::wstring_view digits = name.substr(cancelEventPrefix.size());
    if (digits.empty() || digits.size() > 64) return false;
    for (wchar_t c : digits) {
        if (!isHexDigit(c)) return false;
    }
    return true;
}

// An option left out and one given an empty value look the same here: both leave the string empty,
// and checkDispatch counts both as missing.
struct ModelOptions {
    bool wellFormed = true;
    std::wstring cacheDir, statusPath, cancelEventName;
};

// Reads the words after the program name as pairs of option and value, a later pair overwriting an
// earlier one. The value is taken whatever it looks like: "--status --cache-dir" is one pair that
// sets statusPath to "--cache-dir".
ModelOptions modelParse(const std::vector<std::wstring>& arguments) {
    ModelOptions model;
    for (size_t i = 1; i < arguments.size(); i += 2) {
        // An option without its value spoils the whole line. For the program name and "--status",
        // i is 1 and i + 1 equals the size of 2, so a fresh malformed model is returned and values
        // read earlier are dropped.
        if (i + 1 >= arguments.size()) return {.wellFormed = false};
        const std::wstring& option = arguments[i];
        std::wstring* field = option == L"--cache-dir"      ? &model.cacheDir
                              : option == L"--status"       ? &model.statusPath
                              : option == L"--cancel-event" ? &model.cancelEventName
                                                            : nullptr;
        if (field == nullptr) return {.wellFormed = false};
        *field = arguments[i + 1];
    }
    return model;
}

// what() names the call for the message, built only when one is printed.
template <typename What>
void requireBadCommandLine(const Failure& failure, What what) {
    FUZZ_CHECK(failure.kind == FailureKind::system && failure.code == ERROR_INVALID_PARAMETER && !failure.retryable,
               what() + " failed with kind " + std::to_string(static_cast<int>(failure.kind)) + " code " +
                   std::to_string(failure.code));
}

std::string shown(const Arguments& arguments) {
    std::string text;
    for (const std::wstring& argument : arguments.storage) text += " [" + printable(argument) + "]";
    return text;
}

// The model is held against both outcomes: a return demands a well-formed line and a Failure
// demands a malformed one, so neither too lax nor too strict a parser gets through.
void checkParse(Arguments& arguments) {
    const ModelOptions model = modelParse(arguments.storage);
    try {
        const JobConfig config = parseDownloadOptions(arguments.argc(), arguments.argv());
        FUZZ_CHECK(model.wellFormed, "parsed" + shown(arguments));
        FUZZ_CHECK(config.cacheDir == model.cacheDir && config.statusPath == model.statusPath &&
                       config.cancelEventName == model.cancelEventName,
                   "values of" + shown(arguments));
        // The options may fill in only the three strings above; where the download comes from and
        // what it must match stay as releaseInfo has them.
        FUZZ_CHECK(config.sourceUrl == releaseInfo.sourceUrl && config.expectedSize == releaseInfo.expectedSize &&
                       config.expectedSha256 == releaseInfo.expectedSha256,
                   "release settings changed by" + shown(arguments));
    } catch (const Failure& failure) {
        FUZZ_CHECK(!model.wellFormed, "refused" + shown(arguments));
        requireBadCommandLine(failure, [] { return std::string("parseDownloadOptions"); });
    }
}

// Every word is tried as an event name wherever it stands, the program name included, so an input
// reaches the validator without forming a whole command line.
void checkEventNames(const Arguments& arguments) {
    for (const std::wstring& name : arguments.storage) {
        try {
            validateCancelEventName(name);
            FUZZ_CHECK(modelEventName(name), "accepted event name " + printable(name));
        } catch (const Failure& failure) {
            FUZZ_CHECK(!modelEventName(name), "refused event name " + printable(name));
            requireBadCommandLine(failure, [] { return std::string("validateCancelEventName"); });
        }
    }
}

void checkDispatch(Arguments& arguments) {
    const std::vector<std::wstring>& words = arguments.storage;
    const bool sideMode = words.size() == 3 && (words[1] == L"--validate-url-only" ||
                                                words[1] == L"--validate-install-dir" || words[1] == L"--cleanup");
    const ModelOptions model = modelParse(words);
    const bool complete = words.size() >= 2 && model.wellFormed && !model.cacheDir.empty() &&
                          !model.statusPath.empty() && !model.cancelEventName.empty();
    try {
        const int32_t status = dispatchCommandLine(arguments.argc(), arguments.argv());
        FUZZ_CHECK(sideMode && status == 0, "dispatch returned " + std::to_string(status) + " for" + shown(arguments));
        if (words[1] == L"--validate-url-only") {
            FUZZ_CHECK(words[2] == releaseInfo.sourceUrl, "accepted URL" + shown(arguments));
        }
    } catch (const Failure& failure) {
        const auto what = [&] { return "dispatch of" + shown(arguments); };
        FUZZ_CHECK(failure.kind == FailureKind::network || !failure.retryable, what() + " is retryable");
        if (sideMode) {
            const FailureKind expected =
                words[1] == L"--validate-url-only" ? FailureKind::configuration : FailureKind::system;
            FUZZ_CHECK(failure.kind == expected && failure.code != 0,
                       what() + " failed with kind " + std::to_string(static_cast<int>(failure.kind)));
        } else if (!complete || !modelEventName(model.cancelEventName)) {
            requireBadCommandLine(failure, what);
        } else {
            FUZZ_CHECK(failure.kind == FailureKind::system && failure.code == ERROR_FILE_NOT_FOUND,
                       what() + " failed with code " + std::to_string(failure.code));
        }
    }
    FUZZ_CHECK(cancelEventHandle() == nullptr,
               "the download job started for" + shown(arguments));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzMachine& machine = fuzzMachine();
    Arguments arguments(std::string_view(reinterpret_cast<const char*>(data), size));
    // The count includes the program name, so up to 15 arguments run, which is seven full pairs
    // and one word. Returning -1 tells libFuzzer to keep the input out of its corpus.
    if (arguments.storage.size() > 16) return -1;  // nothing new past a few pairs; keeps runs short
    checkParse(arguments);
    checkEventNames(arguments);
    checkDispatch(arguments);
    // A cleanup run may have made the product's folders; the next input
    // starts from the fresh machine again.
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the fuzz target; a
    // folder that was never made is no error to it.
    std::filesystem::remove_all(machine.driveC + "/ProgramData/Quellmark", ignored);
    return 0;
}
