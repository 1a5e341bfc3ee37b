/*
 * Turns environment variables into typed answers for the rest of the platform layer. Text goes
 * through setting(), which gives an empty string for an unset variable, and strict numbers through
 * decimal(), which gives none for malformed text. The accessors keep no state, so a changed
 * variable shows at the next call; readNetworkSettings() gathers several of them into one
 * snapshot.
 */
#include "settings.h"

#include <stdlib.h>

#include <cstdint>

namespace qm_platform {
namespace {

std::string setting(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

// Plain decimal digits, at most 2^64 - 1; none for anything else.
std::optional<unsigned long long> decimal(const char* text) {
    // Null is what getenv gives for an unset variable, so callers can pass its result straight in.
    if (text == nullptr || *text == '\0') return std::nullopt;
    unsigned long long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        const auto digit = static_cast<unsigned long long>(*c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 still fits and gives 2^64 - 1; a 6 is
        // refused.
        if (value > (~0ULL - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

wchar_t upperAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

}  // namespace

std::string driveCDirectory() {
    // The loop below stops at one character, so "/srv/c//" becomes "/srv/c" but the root "/"
    // stays.
    std::string value = setting("QM_PLATFORM_DRIVE_C");
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::string eventDirectory() {
    return setting("QM_PLATFORM_EVENT_DIR");
}

std::optional<UINT> driveTypeSetting(wchar_t letter) {
    const std::string all = setting("QM_PLATFORM_DRIVE_TYPES");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(start, end - start);
        start = end + 1;
        // The size test also guards entry[1]; an entry without a kind, such as "D=", is skipped.
        if (entry.size() < 3 || entry[1] != '=') continue;
        // The first well-formed entry for the letter decides; later ones for it are not reached.
        if (upperAsciiLetter(static_cast<wchar_t>(entry[0])) != upperAsciiLetter(letter)) continue;
        const std::string kind = entry.substr(2);
        if (kind == "fixed") return DRIVE_FIXED;
        if (kind == "removable") return DRIVE_REMOVABLE;
        if (kind == "remote") return DRIVE_REMOTE;
        if (kind == "cdrom") return DRIVE_CDROM;
        if (kind == "ramdisk") return DRIVE_RAMDISK;
        if (kind == "none") return DRIVE_NO_ROOT_DIR;
        return DRIVE_UNKNOWN;
    }
    return std::nullopt;
}

bool knownFolderFails(std::string_view name) {
    const std::string list = "," + setting("QM_PLATFORM_FAIL_KNOWN_FOLDERS") + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos;
}

std::string connectTo() {
    return setting("QM_PLATFORM_CONNECT_TO");
}

std::optional<unsigned long long> diskFreeBytesSetting() {
    const std::string value = setting("QM_PLATFORM_DISK_FREE_BYTES");
    if (value.empty()) return std::nullopt;
    return std::stoull(value);
}

// Zero is a real limit, distinct from none: takeDiskSpace then refuses every write of at least one
// byte.
std::optional<unsigned long long> diskFullAfterSetting() {
    return decimal(getenv("QM_PLATFORM_DISK_FULL_AFTER"));
}

std::optional<unsigned long long> outOfHandlesAfterSetting() {
    return decimal(getenv("QM_PLATFORM_OUT_OF_HANDLES_AFTER"));
}

bool flushFailsForName(std::string_view name) {
    const std::string list = "," + setting("QM_PLATFORM_FAIL_FLUSH") + ",";
    // An unset list becomes ",,", which an empty name would match, hence the test for it.
    return !name.empty() && list.find("," + std::string(name) + ",") != std::string::npos;
}

std::optional<PowerCutSetting> powerCutSetting() {
    const std::string text = setting("QM_PLATFORM_POWER_CUT");
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    // Refuses an empty call, a lone colon (last equals first) and an empty name (last is first +
    // 1). In "FlushFileBuffers:payload.part:2" the colons are at 16 and 29, leaving 12 characters
    // for the name.
    if (first == std::string::npos || first == 0 || last <= first + 1) return std::nullopt;
    const std::optional<unsigned long long> number = decimal(text.c_str() + last + 1);
    if (!number || *number == 0) return std::nullopt;
    return PowerCutSetting{text.substr(0, first), text.substr(first + 1, last - first - 1), *number, text};
}

unsigned readDelayMsForName(std::string_view name) {
    const std::string value = setting("QM_PLATFORM_SLOW_READS");
    const size_t colon = value.rfind(':');
    if (name.empty() || colon == std::string::npos) return 0;
    const std::optional<unsigned long long> ms = decimal(value.c_str() + colon + 1);
    // A delay above one minute is ignored, not shortened.
    if (!ms || *ms > 60000) return 0;
    const std::string list = "," + value.substr(0, colon) + ",";
    return list.find("," + std::string(name) + ",") != std::string::npos ? static_cast<unsigned>(*ms) : 0;
}

// Skips setting(), whose std::string could call operator new again.
size_t failingAllocationSizeSetting() {
    // getenv and decimal() allocate nothing: operator new asks this.
    return static_cast<size_t>(decimal(getenv("QM_PLATFORM_FAIL_ALLOCATION_OF")).value_or(0));
}

bool noPoolingOption() {
    return setting("QM_PLATFORM_NO_POOLING_OPTION") == "1";
}

bool poolingOptionInvalidParameter() {
    return setting("QM_PLATFORM_NO_POOLING_OPTION") == "87";
}

std::string registryDirectory() {
    std::string value = setting("QM_PLATFORM_REGISTRY");
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::string caFile() {
    return setting("SSL_CERT_FILE");
}

DWORD receiveResponseTimeoutMs() {
    const std::string text = setting("QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 0xFFFFFFFEu / 10) return defaultReceiveResponseTimeoutMs;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Unset, empty and "0" all end here as zero and take the default.
    return value == 0 ? defaultReceiveResponseTimeoutMs : static_cast<DWORD>(value);
}

NetworkSettings readNetworkSettings() {
    // Values are matched to fields by position: keep the order of NetworkSettings, as two swapped
    // strings or bools would still compile.
    return NetworkSettings{connectTo(), noPoolingOption(), poolingOptionInvalidParameter(), caFile(),
                           receiveResponseTimeoutMs()};
}

}  // namespace qm_platform
