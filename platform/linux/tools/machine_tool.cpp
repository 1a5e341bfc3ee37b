// qm-platform machine init: lays down, on the drive C: that
// QM_PLATFORM_DRIVE_C names, the folders of a default Windows installation
// with their security descriptors (ProgramData, both Program Files folders
// and the drive root), as a fresh Windows machine has them.
// qm-platform machine new DIR: a fresh machine in DIR (drive C: in DIR/c,
// named events in DIR/events, its registry store in DIR/registry), laid
// down as init does; prints the three settings that point a program at it,
// one NAME=VALUE a line, so that every script and test lays a machine out the
// same way.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal.h"
#include "tools.h"

namespace {

int layDown(const char* command) {
    DWORD error = ERROR_SUCCESS;
    if (!qm_platform::layDownDefaultFolders(error)) {
        std::fprintf(stderr, "qm-platform machine %s: error %lu\n", command, static_cast<unsigned long>(error));
        return 1;
    }
    return 0;
}

int newMachine(const char* directory) {
    std::error_code error;
    const std::filesystem::path root = std::filesystem::absolute(directory, error);
    const std::string driveC = (root / "c").string();
    const std::string events = (root / "events").string();
    const std::string registry = (root / "registry").string();
    if (!error) std::filesystem::create_directories(driveC, error);
    if (!error) std::filesystem::create_directories(events, error);
    if (!error) std::filesystem::create_directories(registry, error);
    if (error) {
        std::fprintf(stderr, "qm-platform machine new: %s: %s\n", directory, error.message().c_str());
        return 1;
    }
    setenv("QM_PLATFORM_DRIVE_C", driveC.c_str(), 1);
    setenv("QM_PLATFORM_EVENT_DIR", events.c_str(), 1);
    if (const int code = layDown("new"); code != 0) return code;
    std::printf("QM_PLATFORM_DRIVE_C=%s\nQM_PLATFORM_EVENT_DIR=%s\nQM_PLATFORM_REGISTRY=%s\n", driveC.c_str(),
                events.c_str(), registry.c_str());
    return 0;
}

}  // namespace

int runMachineTool(int argc, char** argv) {
    if (argc == 1 && std::strcmp(argv[0], "init") == 0) return layDown("init");
    if (argc == 2 && std::strcmp(argv[0], "new") == 0) return newMachine(argv[1]);
    std::fprintf(stderr, "usage: qm-platform machine init\n       qm-platform machine new DIR\n");
    return 2;
}
