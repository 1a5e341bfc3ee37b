/*
 * Turns raw fuzz bytes into UTF-16 text and argument lists, checks header blocks, and keeps one
 * emulated machine per process in a temporary directory. The printable overloads escape what is
 * not plain ASCII, and propertyBroken takes the resulting message, prints it and aborts. The first
 * fuzzMachine call builds the machine: it makes the directories, sets the environment, lays down
 * the default folders and changes the working directory, in that order. Later calls return the
 * same object, whose directory is removed at normal exit.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/release_info.h"
#include "core/win32.h"
#include "internal.h"

namespace {

// Callers pass values up to 0xFFFF only, so the cast loses nothing even where wchar_t has 16 bits.
void appendUnit(std::wstring& text, uint32_t unit) {
    text.push_back(static_cast<wchar_t>(unit));
}

// Length and value of the UTF-8 sequence at the start of bytes; 0 if it is
// not a valid, shortest-form sequence of a scalar value.
size_t decodeUtf8(std::string_view bytes, uint32_t& value) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    // The lead byte is read before any length check, so bytes must not be empty; the loop in
    // wideFromFuzzText sees to that.
    const uint8_t lead = byte(0);
    size_t length = 0;
    if (lead < 0x80) {
        value = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // 0xC0 and 0xC1 stay out of this range, since two bytes led by them could only encode
        // values below 0x80.
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    // Each continuation byte adds six bits. E2 82 AC starts at 0x02, becomes 0x82 and ends as
    // 0x20AC.
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Indexed by length; entries 0 and 1 are placeholders. This refuses what the lead byte alone
    // lets through: E0 80 80 (0, below 0x800), ED A0 80 (the surrogate 0xD800) and F4 BF BF BF
    // (0x13FFFF).
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::wstring wideFromFuzzText(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        uint32_t value = 0;
        const size_t length = decodeUtf8(bytes, value);
        if (length == 0) {
            // Bytes below 0x80 always decode, so only U+DC80 to U+DCFF arise here. One byte is
            // consumed at a time: a cut-off E2 82 becomes U+DCE2, U+DC82.
            appendUnit(text, 0xDC00 + static_cast<uint8_t>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (value > 0xFFFF) {
            // U+1F600 leaves 0xF600 after the subtraction: the top ten bits give 0xD83D, the low
            // ten 0xDE00.
            appendUnit(text, 0xD800 + ((value - 0x10000) >> 10));
            appendUnit(text, 0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            appendUnit(text, value);
        }
        bytes.remove_prefix(length);
    }
    return text;
}

// The parts are views into the caller's bytes and live no longer than them. Empty input gives one
// empty part, and a trailing NUL adds an empty last part.
std::vector<std::string_view> splitAtNul(std::string_view bytes) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t nul = bytes.find('\0');
        parts.push_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) return parts;
        bytes.remove_prefix(nul + 1);
    }
}

std::string printable(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != L'\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte from 0x80 up would otherwise reach %02X as a negative int
        // and print eight digits.
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out.push_back(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

void propertyBroken(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    // abort skips the atexit handlers, so removeMachine does not run and the machine's directory
    // stays on disk.
    abort();
}

std::vector<std::wstring> checkedHeaderLines(std::wstring_view block) {
    std::vector<std::wstring> lines;
    const std::wstring_view whole = block;
    // Messages show the whole block, because block itself shrinks as lines are taken off.
    const auto shown = [&] { return printable(whole); };
    FUZZ_CHECK(block.empty() || block.ends_with(L"\r\n"), "block does not end in CR LF: " + shown());
    while (!block.empty()) {
        const size_t end = block.find(L"\r\n");
        const std::wstring_view line = block.substr(0, end);
        // The check above guarantees that end is found: what remains is either empty or still ends
        // in CR LF.
        block.remove_prefix(end + 2);
        const size_t colon = line.find(L": ");
        FUZZ_CHECK(colon != std::wstring_view::npos && colon > 0, "a line without a name: " + shown());
        for (size_t i = 0; i < line.size(); ++i) {
            const wchar_t c = line[i];
            const bool nameCharacter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'-';
            FUZZ_CHECK(i >= colon || nameCharacter, "a header name holds another character: " + shown());
            // This also catches a lone CR or LF. A CR LF inside a value starts another line
            // instead, which must then have a name of its own.
            FUZZ_CHECK(c >= 0x20 && c <= 0x7E, "a header line holds a unit outside printable ASCII: " + shown());
        }
        lines.emplace_back(line);
    }
    return lines;
}

namespace {

FuzzMachine makeMachine() {
    FuzzMachine machine;
    const char* base = getenv("QM_FUZZ_MACHINE_DIR");
    if (base == nullptr || *base == '\0') {
        base = getenv("TMPDIR");
    }
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/var/tmp") + "/qm-fuzz-machine-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the directory's real name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        abort();
    }
    machine.root = pattern;
    machine.driveC = machine.root + "/c";
    namespace fs = std::filesystem;
    fs::create_directories(machine.driveC + "/scratch");
    fs::create_directories(machine.root + "/events");
    setenv("QM_PLATFORM_DRIVE_C", machine.driveC.c_str(), 1);
    setenv("QM_PLATFORM_EVENT_DIR", (machine.root + "/events").c_str(), 1);
    // Values inherited from the caller's environment would make runs differ from one shell to
    // another.
    for (const char* name :
         {"QM_PLATFORM_DRIVE_TYPES", "QM_PLATFORM_FAIL_KNOWN_FOLDERS", "QM_PLATFORM_NO_POOLING_OPTION",
          "QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS", "QM_PLATFORM_DISK_FREE_BYTES", "SSL_CERT_FILE"}) {
        unsetenv(name);
    }
    // Should a run ever get as far as a request, it meets a closed port on
    // loopback (port 9, discard, which nothing here serves) and no TLS.
    std::string host;
    for (wchar_t c : releaseInfo.releaseHost) host.push_back(static_cast<char>(c));
    setenv("QM_PLATFORM_CONNECT_TO", (host + ":443:127.0.0.1:9").c_str(), 1);
    DWORD error = 0;
    if (!qm_platform::layDownDefaultFolders(error)) {
        std::fprintf(stderr, "default folders not laid down: error %lu\n", static_cast<unsigned long>(error));
        abort();
    }
    // Relative paths then resolve on drive C:, never on Z: (the real /).
    if (chdir((machine.driveC + "/scratch").c_str()) != 0) {
        std::perror("chdir");
        abort();
    }
    machine.scratch = L"C:\\scratch";
    return machine;
}

void removeMachine() {
    // With an error_code a failed removal does not throw; an exception leaving an atexit handler
    // would end the process through terminate.
    std::error_code ignored;
    std::filesystem::remove_all(fuzzMachine().root, ignored);
}

}  // namespace

const FuzzMachine& fuzzMachine() {
    static const FuzzMachine machine = [] {
        FuzzMachine made = makeMachine();
        return made;
    }();
    // Registered after machine is constructed, so at exit removeMachine runs before machine's
    // destructor and can still read root.
    static const bool removalRegistered = (std::atexit(removeMachine), true);
    (void)removalRegistered;
    return machine;
}
