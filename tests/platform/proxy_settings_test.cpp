// Where the stand-in's WinHTTP takes a proxy from and which one a request
// uses: the bypass list, the per-scheme server list, the WinHttpSettings blob
// that `netsh winhttp set proxy` writes, and the precedence of the user's
// settings over the machine's, laid down with qm-platform as a test does.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_settings.h"

namespace {

using qm_platform::ProxyConfig;

TEST(StandInProxy, TheBypassListSendsTheHostsItNamesDirect) {
    struct Row {
        const char* bypass;
        bool secure;
        const char* host;
        // The request's port; an entry that names 8443 leaves a request to 443 on the proxy.
        unsigned port;
        bool direct;
    };
    const std::vector<Row> rows = {
        {"", true, "releases.quellmark.test", 443, false},
        {"releases.quellmark.test", true, "releases.quellmark.test", 443, true},
        {"RELEASES.Quellmark.TEST", true, "releases.quellmark.test", 443, true},
        {"other.test;releases.quellmark.test", true, "releases.quellmark.test", 443, true},
        {" other.test ; releases.quellmark.test ", true, "releases.quellmark.test", 443, true},
        {"*.quellmark.test", true, "releases.quellmark.test", 443, true},
        {"*.quellmark.test", true, "quellmark.test", 443, false},
        {"releases.*", true, "releases.quellmark.test", 443, true},
        {"*", true, "releases.quellmark.test", 443, true},
        {"releases.quellmark", true, "releases.quellmark.test", 443, false},
        {"10.*", true, "10.1.2.3", 443, true},
        {"10.*", true, "110.1.2.3", 443, false},
        // <local>: a name without a dot, nothing else.
        {"<local>", true, "intranet", 443, true},
        {"<LOCAL>", true, "intranet", 443, true},
        {"<local>", true, "releases.quellmark.test", 443, false},
        {"<local>;*.test", true, "releases.quellmark.test", 443, true},
        // A port or a scheme narrows an entry.
        {"releases.quellmark.test:443", true, "releases.quellmark.test", 443, true},
        {"releases.quellmark.test:8443", true, "releases.quellmark.test", 443, false},
        {"https://releases.quellmark.test", true, "releases.quellmark.test", 443, true},
        {"http://releases.quellmark.test", true, "releases.quellmark.test", 443, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "bypass \"" << row.bypass << "\", host " << row.host << ":" << row.port);
        EXPECT_EQ(qm_platform::bypassesProxy(row.bypass, row.secure, row.host, row.port), row.direct);
    }
}

// An entry for the request's scheme wins, then an entry without a scheme, else the request goes
// direct. So for a secure request "http=web.corp:80;any.corp:3128" gives any.corp:3128, while
// "http=web.corp:80" alone gives "". A proxy named without a port gets 80, even for a secure
// request.
TEST(StandInProxy, ARequestTakesItsSchemesEntryElseABareOne) {
    struct Row {
        const char* server;
        const char* bypass;
        bool secure;
        const char* proxy;  // "" direct
    };
    const std::vector<Row> rows = {
        {"", "", true, ""},
        {"proxy.corp:3128", "", true, "proxy.corp:3128"},
        {"proxy.corp:3128", "", false, "proxy.corp:3128"},
        {"proxy.corp", "", true, "proxy.corp:80"},
        {"http://proxy.corp:8080/", "", true, "proxy.corp:8080"},
        {"http=web.corp:80;https=tls.corp:8443", "", true, "tls.corp:8443"},
        {"http=web.corp:80;https=tls.corp:8443", "", false, "web.corp:80"},
        {"HTTPS=tls.corp:8443", "", true, "tls.corp:8443"},
        {"http=web.corp:80", "", true, ""},
        {"http=web.corp:80;any.corp:3128", "", true, "any.corp:3128"},
        {"ftp=f.corp:21;socks=s.corp:1080", "", true, ""},
        {"[fd00::1]:3128", "", true, "[fd00::1]:3128"},
        // Only the first of several: failover between proxies is not emulated.
        {"first.corp:3128 second.corp:3128", "", true, "first.corp:3128"},
        {"proxy.corp:3128", "releases.quellmark.test", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "server \"" << row.server << "\", secure " << row.secure);
        // Host and port stay the same in every row, so only the scheme, the server list and the
        // bypass text decide. In the last row the bypass entry matches this host and overrides a
        // server that would otherwise be used.
        EXPECT_EQ(qm_platform::proxyFor(ProxyConfig{row.server, row.bypass}, row.secure, "releases.quellmark.test", 443),
                  row.proxy);
    }
}

// Copies by iterator, so the zero bytes inside a blob survive.
std::vector<unsigned char> bytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The blob is a run of little-endian 32-bit fields and texts: size field 0x28, counter, flags (3
// with a proxy, 1 for direct), proxy length, proxy text, bypass length, bypass text. Here 0x0f is
// the 15 characters of "proxy.corp:3128" and 0x07 the 7 of "<local>". The literals need their
// explicit lengths, because a std::string made from a plain literal would stop at the first zero
// byte.
TEST(StandInProxy, TheWinHttpSettingsBlobHasNetshsLayout) {
    // netsh winhttp set proxy proxy.corp:3128 "<local>", counter 7.
    const std::string expected = std::string("\x28\0\0\0\x07\0\0\0\x03\0\0\0\x0f\0\0\0", 16) + "proxy.corp:3128" +
                                 std::string("\x07\0\0\0", 4) + "<local>";
    EXPECT_EQ(qm_platform::encodeWinHttpSettings(7, ProxyConfig{"proxy.corp:3128", "<local>"}), bytesOf(expected));
    // With no proxy both lengths are still written as zeros, which makes five fields, 20 bytes.
    EXPECT_EQ(qm_platform::encodeWinHttpSettings(1, ProxyConfig{}),
              bytesOf(std::string("\x28\0\0\0\x01\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0", 20)));

    struct Row {
        const char* label;
        std::string blob;
        // Whether decoding gives a value at all; where false, server and bypass are not compared.
        bool valid;
        const char* server;
        const char* bypass;
    };
    // Size fields 0x28 and 0x18 are accepted, 0x2c is not. The truncated blobs are 20 bytes long:
    // one claims 0x40 (64) bytes of proxy text with 4 left, the other ends right after its text,
    // where the bypass length should follow.
    const std::vector<Row> rows = {
        {"Windows 10's", expected, true, "proxy.corp:3128", "<local>"},
        {"with bytes after the texts", expected + std::string(8, '\0'), true, "proxy.corp:3128", "<local>"},
        {"Wine's size field",
         std::string("\x18\0\0\0\0\0\0\0\x03\0\0\0\x04\0\0\0p:81\0\0\0\0", 24), true, "p:81", ""},
        {"direct: flags 1, the texts ignored",
         std::string("\x28\0\0\0\x02\0\0\0\x01\0\0\0\x04\0\0\0p:81\0\0\0\0", 24), true, "", ""},
        {"another size field", std::string("\x2c\0\0\0\0\0\0\0\x03\0\0\0\x04\0\0\0p:81\0\0\0\0", 24), false, "", ""},
        {"a proxy text past the end", std::string("\x28\0\0\0\0\0\0\0\x03\0\0\0\x40\0\0\0p:81", 20), false, "", ""},
        {"no bypass count", std::string("\x28\0\0\0\0\0\0\0\x03\0\0\0\x04\0\0\0p:81", 20), false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::optional<ProxyConfig> decoded = qm_platform::decodeWinHttpSettings(bytesOf(row.blob));
        ASSERT_EQ(decoded.has_value(), row.valid);
        // A rejected blob leaves the optional empty, so it must not be dereferenced below.
        if (!decoded) continue;
        EXPECT_EQ(decoded->server, row.server);
        EXPECT_EQ(decoded->bypass, row.bypass);
    }
}

// The machine's tool, run on the registry store of this test.
int tool(const std::string& arguments) {
    // The command goes through a shell, which is why the steps quote '<local>' and '*.test':
    // unquoted, they would be read as a redirection and a file pattern. The tool inherits this
    // process's environment, including QM_PLATFORM_REGISTRY.
    const int status = std::system((std::string(QM_PLATFORM_TOOL) + " proxy " + arguments).c_str());
    // -1 cannot be mistaken for an exit code, which is between 0 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandInProxy, TheUsersSettingsComeBeforeTheMachinesAsWindowsTakesThem) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/qm-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string registry = pattern;
    const char* old = std::getenv("QM_PLATFORM_REGISTRY");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards old only
    // tells whether the variable was set.
    const std::string saved = old != nullptr ? old : "";
    setenv("QM_PLATFORM_REGISTRY", registry.c_str(), 1);

    struct Step {
        const char* command;  // qm-platform proxy ...
        const char* server;   // what a session of type 4 then takes; "" direct
        const char* bypass;
    };
    // The steps build on each other, so their order matters. The second machine set names no
    // bypass, and once the user's settings are reset the bypass is "", not the "<local>" of the
    // first set.
    const std::vector<Step> steps = {
        {"", "", ""},
        {"machine set m.corp:3128 '<local>'", "m.corp:3128", "<local>"},
        {"user set u.corp:8080 '*.test'", "u.corp:8080", "*.test"},
        {"machine reset", "u.corp:8080", "*.test"},
        {"machine set m.corp:3128", "u.corp:8080", "*.test"},
        {"user reset", "m.corp:3128", ""},
        {"user set u.corp:8080", "u.corp:8080", ""},
        {"user reset", "m.corp:3128", ""},
        {"machine reset", "", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        // The first step runs no command and checks the empty store.
        if (*step.command != '\0') {
            ASSERT_EQ(tool(step.command), 0);
        }
        // Read in this process after the tool has changed the store in another, so each step must
        // see the new state.
        const ProxyConfig taken = qm_platform::automaticProxySettings();
        EXPECT_EQ(taken.server, step.server);
        EXPECT_EQ(taken.bypass, step.bypass);
    }
    // The blob netsh would have left: counted changes, direct.
    uint32_t counter = 0;
    const std::filesystem::path blob = std::filesystem::path(registry) /
                                       "HKLM/SOFTWARE/Microsoft/Windows/CurrentVersion/Internet Settings/Connections" /
                                       "WinHttpSettings";
    std::FILE* file = std::fopen(blob.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> bytes(4096);
    // Shrinks the buffer to what was read, so that the decoder sees the blob's real end.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    const std::optional<ProxyConfig> last = qm_platform::decodeWinHttpSettings(bytes, &counter);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->server, "");
    // The two sets and two resets of the machine's settings count; the four user commands in
    // between do not.
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(tool("user set"), 2) << "a set without a proxy is a usage error";

    // An unset variable and an empty one both leave saved empty, so old decides between restoring
    // and unsetting.
    if (old != nullptr) {
        setenv("QM_PLATFORM_REGISTRY", saved.c_str(), 1);
    } else {
        unsetenv("QM_PLATFORM_REGISTRY");
    }
    std::filesystem::remove_all(registry);
}

}  // namespace
