// The machine settings that the WinHTTP stand-in reads, all in one place.
#pragma once

#include <string>

namespace qm_platform {

struct NetworkSettings {
    // QM_PLATFORM_CONNECT_TO: "HOST:443:127.0.0.1:PORT" entries, comma
    // separated, as libcurl's connect-to, so tests reach a loopback server
    // under the release host's name without root and in parallel.
    std::string connectTo;
    // QM_PLATFORM_NO_POOLING_OPTION=1: WINHTTP_OPTION_DISABLE_GLOBAL_POOLING
    // is unknown (12009), as on WinHTTP builds without it (Wine 8).
    bool noPoolingOption = false;
    // SSL_CERT_FILE: the only CA bundle trusted when set; else the system's.
    std::string caFile;
};

// Read afresh by each WinHttpOpen, so a test can change them between sessions.
NetworkSettings readNetworkSettings();

}  // namespace qm_platform
