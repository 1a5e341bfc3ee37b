// qm-platform: plays the installer's and an attacker's side of the emulated
// machine for tests.
//   qm-platform event create|set|reset|state NAME
//   qm-platform sd get|set|set-hex PATH [SDDL|HEX]
//   qm-platform hold [--reader] PATH
//   qm-platform machine init
//   qm-platform machine new DIR
//   qm-platform proxy machine|user set PROXY [BYPASS]
//   qm-platform proxy machine|user reset
#include <cstdio>
#include <cstring>

#include "tools.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "event") == 0) return runEventTool(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "sd") == 0) return runSecurityTool(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) return runHoldTool(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "machine") == 0) return runMachineTool(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "proxy") == 0) return runProxyTool(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: qm-platform event create|set|reset|state NAME\n"
                 "       qm-platform sd get|set|set-hex PATH [SDDL|HEX]\n"
                 "       qm-platform hold [--reader] PATH\n"
                 "       qm-platform machine init\n"
                 "       qm-platform machine new DIR\n"
                 "       qm-platform proxy machine|user set PROXY [BYPASS]\n"
                 "       qm-platform proxy machine|user reset\n");
    return 2;
}
