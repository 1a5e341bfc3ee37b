// qm-platform event create|set|reset|state NAME: the installer's side of the
// cancel event. "create" makes a manual-reset event that is not signalled;
// "state" prints "set" or "reset".
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tools.h"

int runEventTool(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qm-platform event create|set|reset|state NAME\n");
        return 2;
    }
    const char* verb = argv[0];
    const std::wstring name = qm_platform::fromUtf8(argv[1]);
    HANDLE event = nullptr;
    if (std::strcmp(verb, "create") == 0) {
        event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    } else {
        event = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    }
    if (event == nullptr) {
        std::fprintf(stderr, "qm-platform event %s: error %u\n", verb, static_cast<unsigned>(GetLastError()));
        return 1;
    }
    int status = 0;
    if (std::strcmp(verb, "set") == 0) {
        status = SetEvent(event) ? 0 : 1;
    } else if (std::strcmp(verb, "reset") == 0) {
        status = ResetEvent(event) ? 0 : 1;
    } else if (std::strcmp(verb, "state") == 0) {
        // A zero wait on the manual-reset event reads without consuming.
        std::printf("%s\n", WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "set" : "reset");
    } else if (std::strcmp(verb, "create") != 0) {
        std::fprintf(stderr, "qm-platform event: unknown verb %s\n", verb);
        status = 2;
    }
    CloseHandle(event);
    return status;
}
