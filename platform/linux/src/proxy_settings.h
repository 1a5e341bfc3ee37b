// Where a WinHTTP session opened for WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
// takes its proxy from, and which proxy a request then goes through: the
// per-user Internet Settings (ProxyEnable, ProxyServer, ProxyOverride), else
// the machine's WinHTTP settings (the WinHttpSettings blob that
// `netsh winhttp set proxy` writes), else none. Both live in the emulated
// machine's registry store, one file per value under QM_PLATFORM_REGISTRY,
// holding the value's data as the registry holds it (REG_DWORD little-endian,
// REG_SZ UTF-16LE with its NUL, REG_BINARY as is).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm_platform {

struct ProxyConfig {
    std::string server;  // ProxyServer's syntax: "host:port" or "http=h:p;https=h:p"; empty: direct
    std::string bypass;  // ProxyOverride's syntax: "a.example;*.b.example;<local>"
};

// The WinHttpSettings value: DWORD structure size (0x28, as Windows 10
// writes it; 0x18, Wine's, is read too), DWORD change counter, DWORD flags
// (1 direct, 2 named proxy), then the proxy and the bypass text, each a DWORD
// byte count and ASCII without a NUL. Bytes after them are ignored.
std::vector<unsigned char> encodeWinHttpSettings(uint32_t counter, const ProxyConfig& config);
// Null for a blob that is not one; a direct one has an empty server.
std::optional<ProxyConfig> decodeWinHttpSettings(const std::vector<unsigned char>& blob, uint32_t* counter = nullptr);

// The sources, read afresh on each call. Null: the source names no proxy.
std::optional<ProxyConfig> userProxySettings();
std::optional<ProxyConfig> machineProxySettings();
// The user's, else the machine's, else direct.
ProxyConfig automaticProxySettings();

// "host:port" of the proxy a request for host goes through, or empty for a
// direct connection: the scheme's own entry of the server list (https= for
// a secure request), else a bare entry; none when the bypass list names the
// host. A proxy without a port is on port 80.
std::string proxyFor(const ProxyConfig& config, bool secure, std::string_view host, unsigned port);

// Whether the bypass list sends host (port) direct: entries separated by ';'
// (blanks around them ignored), '*' matching any run of characters, letter
// case ignored; "<local>" names every host without a dot; an entry with a
// port is matched against "host:port", one with "http://" or "https://" only
// for that scheme.
bool bypassesProxy(std::string_view bypass, bool secure, std::string_view host, unsigned port);

// The tool's verbs (qm-platform proxy ...). False with an errno text on failure.
bool setMachineProxy(const ProxyConfig& config, std::string& error);
bool resetMachineProxy(std::string& error);
bool setUserProxy(const ProxyConfig& config, std::string& error);
bool resetUserProxy(std::string& error);

}  // namespace qm_platform
