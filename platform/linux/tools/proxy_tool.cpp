// qm-platform proxy: lays down a machine's proxy settings as an
// administrator or a user would, in the emulated machine's registry store
// (QM_PLATFORM_REGISTRY):
//   proxy machine set PROXY [BYPASS]   as `netsh winhttp set proxy PROXY BYPASS`:
//                                      the WinHttpSettings blob
//   proxy machine reset                as `netsh winhttp reset proxy`: direct
//   proxy user set PROXY [BYPASS]      the user's Internet Settings: ProxyEnable 1,
//                                      ProxyServer, ProxyOverride
//   proxy user reset                   ProxyEnable 0, the other two removed
#include <cstdio>
#include <cstring>
#include <string>

#include "proxy_settings.h"
#include "tools.h"

int runProxyTool(int argc, char** argv) {
    const bool machine = argc >= 1 && std::strcmp(argv[0], "machine") == 0;
    const bool user = argc >= 1 && std::strcmp(argv[0], "user") == 0;
    const bool set = argc >= 3 && argc <= 4 && std::strcmp(argv[1], "set") == 0;
    const bool reset = argc == 2 && std::strcmp(argv[1], "reset") == 0;
    if (!(machine || user) || !(set || reset)) {
        std::fprintf(stderr,
                     "usage: qm-platform proxy machine|user set PROXY [BYPASS]\n"
                     "       qm-platform proxy machine|user reset\n");
        return 2;
    }
    qm_platform::ProxyConfig config;
    if (set) {
        config.server = argv[2];
        if (argc == 4) config.bypass = argv[3];
    }
    std::string error;
    bool ok = false;
    if (machine) {
        ok = set ? qm_platform::setMachineProxy(config, error) : qm_platform::resetMachineProxy(error);
    } else {
        ok = set ? qm_platform::setUserProxy(config, error) : qm_platform::resetUserProxy(error);
    }
    if (!ok) {
        std::fprintf(stderr, "qm-platform proxy: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
