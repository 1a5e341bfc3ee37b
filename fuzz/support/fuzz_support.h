// What the fuzz targets share: how input bytes become wide text and
// argument lists, the check that stops a run on a broken property, and the
// throwaway emulated machine of targets that touch files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text as Windows' wide text: UTF-16 units (a character beyond the BMP
// becomes a surrogate pair, whatever wchar_t's width), and each byte that is
// not part of valid UTF-8 becomes the lone surrogate U+DC00 + byte, so every
// unit sequence a Windows caller could pass is reachable from some input.
std::wstring wideFromFuzzText(std::string_view bytes);

// The input split at every NUL byte (a command line's arguments).
std::vector<std::string_view> splitAtNul(std::string_view bytes);

// ASCII as it is, any other unit as \uXXXX: for messages.
std::string printable(std::wstring_view text);
std::string printable(std::string_view bytes);

// Prints the broken property and aborts, so libFuzzer keeps the input.
[[noreturn]] void propertyBroken(const char* file, int line, const char* condition, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                            \
    do {                                                                         \
        if (!(condition)) propertyBroken(__FILE__, __LINE__, #condition, detail); \
    } while (0)

// The lines of a request's header block (see requestHeaders) hold only what a
// header field line may: no CR, LF or NUL inside a line (a NUL would cut the
// block short, since it is sent NUL-terminated), a name, ": ", and printable
// ASCII. Returns the lines without their CR LF.
std::vector<std::wstring> checkedHeaderLines(std::wstring_view block);

// A machine of its own for this fuzzing process: drive C: and the event
// directory in a fresh directory (under QM_FUZZ_MACHINE_DIR, else TMPDIR, else /var/tmp,
// which keeps extended attributes), with the default folders laid down, the
// current directory on drive C:, and the release host mapped to a closed
// loopback port. Made on first use, removed at exit.
struct FuzzMachine {
    std::string root;         // Linux path of the machine
    std::string driveC;       // Linux path of drive C:
    std::wstring scratch;     // C:\scratch, an empty directory for the target
};
const FuzzMachine& fuzzMachine();
