// qm-platform machine init: lays down, on the drive C: that
// QM_PLATFORM_DRIVE_C names, the folders of a default Windows installation
// with their security descriptors (ProgramData, both Program Files folders
// and the drive root), as a fresh Windows machine has them.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tools.h"

int runMachineTool(int argc, char** argv) {
    if (argc != 1 || std::strcmp(argv[0], "init") != 0) {
        std::fprintf(stderr, "usage: qm-platform machine init\n");
        return 2;
    }
    DWORD error = ERROR_SUCCESS;
    if (!qm_platform::layDownDefaultFolders(error)) {
        std::fprintf(stderr, "qm-platform machine init: error %lu\n", static_cast<unsigned long>(error));
        return 1;
    }
    return 0;
}
