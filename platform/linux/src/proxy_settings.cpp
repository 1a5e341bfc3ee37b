/*
 * Keeps proxy settings as files, one for each registry value, below the directory that
 * registryDirectory() gives, and works out which proxy a request uses. The setters encode a
 * ProxyConfig and pass it to writeValue; the readers take the bytes back through readValue and
 * decode them. automaticProxySettings chooses between the user's and the machine's settings, and
 * proxyFor turns a configuration into one address, asking bypassesProxy first. An empty server
 * means a direct connection throughout. Nothing is cached here, so each query reads the files
 * again.
 */
#include "proxy_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "internal.h"
#include "settings.h"

namespace qm_platform {
namespace {

// Values of the blob's first dword. encodeWinHttpSettings writes windowsSettingsSize;
// decodeWinHttpSettings accepts either and reads the same layout after both.
constexpr uint32_t windowsSettingsSize = 0x28;
constexpr uint32_t wineSettingsSize = 0x18;
constexpr uint32_t flagDirect = 1;
constexpr uint32_t flagNamedProxy = 2;

// Used as relative paths below the store's root, hence the forward slashes; on a case-sensitive
// file system the spelling must stay as it is for stored values to be found.
const char* const machineKey = "HKLM/SOFTWARE/Microsoft/Windows/CurrentVersion/Internet Settings/Connections";
const char* const userKey = "HKCU/Software/Microsoft/Windows/CurrentVersion/Internet Settings";

// The file of one value, or empty when the machine has no registry store.
std::string valuePath(const char* key, const char* value) {
    const std::string root = registryDirectory();
    if (root.empty()) return {};
    return root + "/" + key + "/" + value;
}

// Gives nullopt when there is no store or the file cannot be opened. An empty file is a present
// value with no bytes, which the decoders must cope with.
std::optional<std::vector<unsigned char>> readValue(const char* key, const char* value) {
    const std::string path = valuePath(key, value);
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeValue(const char* key, const char* value, const std::vector<unsigned char>& data, std::string& error) {
    const std::string path = valuePath(key, value);
    if (path.empty()) {
        error = "QM_PLATFORM_REGISTRY is not set";
        return false;
    }
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), code);
    // Beside the target, so that the rename stays within one file system and can replace the old
    // file in one step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) code = std::error_code(errno, std::generic_category());
    }
    // Whole or not at all, as a registry value changes.
    if (!code) std::filesystem::rename(temporary, path, code);
    if (code) error = path + ": " + code.message();
    return !code;
}

// A value that does not exist counts as removed: filesystem::remove reports no error for a missing
// file, so a reset can be repeated.
bool removeValue(const char* key, const char* value, std::string& error) {
    const std::string path = valuePath(key, value);
    if (path.empty()) {
        error = "QM_PLATFORM_REGISTRY is not set";
        return false;
    }
    std::error_code code;
    std::filesystem::remove(path, code);
    if (code) error = path + ": " + code.message();
    return !code;
}

// Lowest byte first whatever the host's byte order: 0x28 becomes 28 00 00 00.
void appendDword(std::vector<unsigned char>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Moves at past the dword only on success. The test of at against the size comes first because the
// unsigned subtraction would wrap otherwise.
bool takeDword(const std::vector<unsigned char>& in, size_t& at, uint32_t& value) {
    if (at > in.size() || in.size() - at < 4) return false;
    value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[at + static_cast<size_t>(i)];
    at += 4;
    return true;
}

// Reads a dword length, then that many bytes as they stand. The length is compared with what is
// left, not added to at, so a huge one cannot overflow. On a short text at is already past the
// length, so the caller must give up.
bool takeText(const std::vector<unsigned char>& in, size_t& at, std::string& text) {
    uint32_t length = 0;
    if (!takeDword(in, at, length) || in.size() - at < length) return false;
    text.assign(reinterpret_cast<const char*>(in.data() + at), length);
    at += length;
    return true;
}

std::vector<unsigned char> dwordValue(uint32_t value) {
    std::vector<unsigned char> data;
    appendDword(data, value);
    return data;
}

// REG_SZ: UTF-16LE with its terminating NUL.
std::vector<unsigned char> stringValue(std::string_view text) {
    std::vector<unsigned char> data;
    for (wchar_t c : fromUtf8(text)) {
        data.push_back(static_cast<unsigned char>(c & 0xFF));
        data.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Stops at the first NUL or at the end of the data, so a missing terminator is accepted and an odd
// last byte is ignored: 61 00 00 00 gives "a".
std::string stringOf(const std::vector<unsigned char>& data) {
    std::wstring wide;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        wide.push_back(unit);
    }
    return toUtf8(wide);
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// '*' matches any run of characters, case ignored.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    // The latest star and the text position where its run currently ends. On a mismatch the star
    // takes one more character and matching restarts behind it: "*ab" against "aab" fails at the
    // second 'a', resumes at position 1 and then matches. Earlier stars need no retry, since their
    // shortest runs leave the most text to the later ones.
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lowerAscii(pattern[p]) == lowerAscii(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The first proxy of an entry ("http://h:p h2:p2" names h:p), with port 80
// when it has none. Failover to the others is not emulated.
std::string proxyAddress(std::string_view entry) {
    entry = trimmedBlanks(entry);
    entry = entry.substr(0, entry.find_first_of(" \t"));
    if (entry.substr(0, 7) == "http://") entry.remove_prefix(7);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) return {};
    // A colon before the closing bracket belongs to an IPv6 address, not to a port: "[::1]"
    // becomes "[::1]:80", while "[::1]:8080" stays as it is.
    const size_t bracket = entry.rfind(']');
    const size_t colon = entry.rfind(':');
    const bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    return hasPort ? std::string(entry) : std::string(entry) + ":80";
}

}  // namespace

// The texts are length-prefixed and have no terminator. An empty configuration gives five dwords,
// 20 bytes, with both lengths 0; the server "h:80" adds 4 bytes and makes the flags 3.
std::vector<unsigned char> encodeWinHttpSettings(uint32_t counter, const ProxyConfig& config) {
    std::vector<unsigned char> blob;
    appendDword(blob, windowsSettingsSize);
    appendDword(blob, counter);
    appendDword(blob, config.server.empty() ? flagDirect : flagDirect | flagNamedProxy);
    appendDword(blob, static_cast<uint32_t>(config.server.size()));
    blob.insert(blob.end(), config.server.begin(), config.server.end());
    appendDword(blob, static_cast<uint32_t>(config.bypass.size()));
    blob.insert(blob.end(), config.bypass.begin(), config.bypass.end());
    return blob;
}

// Bytes after the bypass text are ignored. The counter is stored only once the whole blob has been
// read, so on failure the caller's value is untouched.
std::optional<ProxyConfig> decodeWinHttpSettings(const std::vector<unsigned char>& blob, uint32_t* counter) {
    size_t at = 0;
    uint32_t size = 0;
    uint32_t changes = 0;
    uint32_t flags = 0;
    ProxyConfig config;
    if (!takeDword(blob, at, size) || (size != windowsSettingsSize && size != wineSettingsSize)) return std::nullopt;
    if (!takeDword(blob, at, changes) || !takeDword(blob, at, flags)) return std::nullopt;
    if (!takeText(blob, at, config.server) || !takeText(blob, at, config.bypass)) return std::nullopt;
    if (counter != nullptr) *counter = changes;
    // Without the named-proxy flag any texts are dropped; the result is an empty configuration,
    // not nullopt, because the blob itself was valid.
    if ((flags & flagNamedProxy) == 0) config = ProxyConfig{};
    return config;
}

// Needs ProxyEnable to be exactly 1 and a server that is not empty; otherwise nullopt lets
// automaticProxySettings go on to the machine's settings. A missing ProxyOverride only leaves the
// bypass list empty.
std::optional<ProxyConfig> userProxySettings() {
    const std::optional<std::vector<unsigned char>> enable = readValue(userKey, "ProxyEnable");
    size_t at = 0;
    uint32_t enabled = 0;
    if (!enable || !takeDword(*enable, at, enabled) || enabled != 1) return std::nullopt;
    const std::optional<std::vector<unsigned char>> server = readValue(userKey, "ProxyServer");
    if (!server) return std::nullopt;
    ProxyConfig config;
    config.server = stringOf(*server);
    if (config.server.empty()) return std::nullopt;
    if (const auto bypass = readValue(userKey, "ProxyOverride")) config.bypass = stringOf(*bypass);
    return config;
}

std::optional<ProxyConfig> machineProxySettings() {
    const std::optional<std::vector<unsigned char>> blob = readValue(machineKey, "WinHttpSettings");
    if (!blob) return std::nullopt;
    std::optional<ProxyConfig> config = decodeWinHttpSettings(*blob);
    if (!config || config->server.empty()) return std::nullopt;
    return config;
}

// The two sources are not merged: a user's server is never combined with the machine's bypass
// list.
ProxyConfig automaticProxySettings() {
    if (std::optional<ProxyConfig> user = userProxySettings()) return *user;
    if (std::optional<ProxyConfig> machine = machineProxySettings()) return *machine;
    return ProxyConfig{};
}

// An entry for the request's scheme wins wherever it stands; the first usable entry without a
// scheme is the fallback. With "http=a:1;b:2", http goes to a:1 and https to b:2.
std::string proxyFor(const ProxyConfig& config, bool secure, std::string_view host, unsigned port) {
    if (config.server.empty() || bypassesProxy(config.bypass, secure, host, port)) return {};
    const std::string_view scheme = secure ? "https" : "http";
    std::string bare;
    std::string_view list = config.server;
    while (!list.empty()) {
        const size_t end = std::min(list.find(';'), list.size());
        const std::string_view entry = trimmedBlanks(list.substr(0, end));
        // The last entry has no semicolon, so end + 1 would pass the end of the view, which
        // remove_prefix does not allow.
        list.remove_prefix(std::min(end + 1, list.size()));
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (bare.empty()) bare = proxyAddress(entry);
        } else if (equalsAsciiNoCase(trimmedBlanks(entry.substr(0, equals)), scheme)) {
            return proxyAddress(entry.substr(equals + 1));
        }
    }
    return bare;
}

bool bypassesProxy(std::string_view bypass, bool secure, std::string_view host, unsigned port) {
    const std::string hostAndPort = std::string(host) + ":" + std::to_string(port);
    while (!bypass.empty()) {
        const size_t end = std::min(bypass.find(';'), bypass.size());
        std::string_view entry = trimmedBlanks(bypass.substr(0, end));
        bypass.remove_prefix(std::min(end + 1, bypass.size()));
        if (entry.empty()) continue;
        if (equalsAsciiNoCase(entry, "<local>")) {
            // Local means a host name without a dot.
            if (host.find('.') == std::string_view::npos) return true;
            continue;
        }
        if (const size_t schemeEnd = entry.find("://"); schemeEnd != std::string_view::npos) {
            if (!equalsAsciiNoCase(entry.substr(0, schemeEnd), secure ? "https" : "http")) continue;
            entry.remove_prefix(schemeEnd + 3);
        }
        // Tested after the scheme is cut off, whose own colon would count otherwise.
        // "intranet:8080" matches that port alone, "intranet" every port.
        const bool withPort = entry.find(':') != std::string_view::npos;
        if (wildcardMatch(entry, withPort ? std::string_view(hostAndPort) : host)) return true;
    }
    return false;
}

bool setMachineProxy(const ProxyConfig& config, std::string& error) {
    uint32_t counter = 0;
    // A missing or undecodable old value leaves the counter at 0, so the new blob carries 1.
    if (const auto old = readValue(machineKey, "WinHttpSettings")) decodeWinHttpSettings(*old, &counter);
    return writeValue(machineKey, "WinHttpSettings", encodeWinHttpSettings(counter + 1, config), error);
}

// Writes a direct-connection blob instead of removing the value, so the change counter goes on
// from the old one.
bool resetMachineProxy(std::string& error) {
    return setMachineProxy(ProxyConfig{}, error);
}

bool setUserProxy(const ProxyConfig& config, std::string& error) {
    if (!writeValue(userKey, "ProxyServer", stringValue(config.server), error)) return false;
    if (config.bypass.empty()) {
        // A bypass list left from earlier settings would otherwise apply to the new server.
        if (!removeValue(userKey, "ProxyOverride", error)) return false;
    } else if (!writeValue(userKey, "ProxyOverride", stringValue(config.bypass), error)) {
        return false;
    }
    // Written last, so that a failure above does not switch on a proxy that was off.
    return writeValue(userKey, "ProxyEnable", dwordValue(1), error);
}

bool resetUserProxy(std::string& error) {
    // Switched off first: even if a removal then fails, userProxySettings no longer reports the
    // old server.
    return writeValue(userKey, "ProxyEnable", dwordValue(0), error) && removeValue(userKey, "ProxyServer", error) &&
           removeValue(userKey, "ProxyOverride", error);
}

}  // namespace qm_platform
