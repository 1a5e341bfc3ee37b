#include <cstdio>

#include "tools.h"

int runSecurityTool(int, char**) {
    std::fprintf(stderr, "qm-platform sd: not built yet\n");
    return 2;
}
