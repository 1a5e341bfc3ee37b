// The standard handles: those the parent gave, as wrappers of descriptors 0
// to 2, which they do not own; SetStdHandle replaces one, as on Windows.
//
// A descriptor the parent left closed is no standard handle: GetStdHandle
// answers null for it, as Windows does for a handle the parent did not give.
// It is reserved at start (/dev/null opened onto it) before the program
// opens anything, for Linux hands out the lowest free descriptor: the
// download's lock or a segment file would otherwise become descriptor 1,
// and the progress lines would be written into it (seen with 0 and 1 closed:
// cli test_standard_handles).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "handles.h"
#include "internal.h"

namespace qm_platform {
namespace {

bool absentAtStart[3] = {false, false, false};

// Runs before the program's own static objects and main, so nothing of it
// can have taken one of the three descriptors yet.
[[gnu::constructor(101)]] void reserveAbsentStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        absentAtStart[fd] = true;
        // The lowest free descriptor, so this one: the lower ones are open.
        const int reserved = open("/dev/null", O_RDWR);
        if (reserved >= 0 && reserved != fd) {
            dup2(reserved, fd);
            close(reserved);
        }
    }
}

std::mutex standardHandlesMutex;
HANDLE standardHandles[3] = {nullptr, nullptr, nullptr};
bool standardHandlesMade = false;

int standardSlot(DWORD which) {
    return which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
}

void createStandardHandles() {
    if (standardHandlesMade) return;
    standardHandlesMade = true;
    for (int i = 0; i < 3; ++i) {
        if (absentAtStart[i]) continue;
        auto file = std::make_unique<FileObject>();
        file->fd = i;
        file->access = GENERIC_READ | GENERIC_WRITE;
        file->ownsDescriptor = false;
        // Inheritable, as the handles a console program got from its parent are.
        file->handleFlags = HANDLE_FLAG_INHERIT;
        standardHandles[i] = registerObject(std::move(file));
    }
}

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" HANDLE WINAPI GetStdHandle(DWORD which) {
    const int slot = standardSlot(which);
    if (slot < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(standardHandlesMutex);
    createStandardHandles();
    return standardHandles[slot];
}

extern "C" BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle) {
    const int slot = standardSlot(which);
    if (slot < 0) return failWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(standardHandlesMutex);
    createStandardHandles();
    standardHandles[slot] = handle;
    return TRUE;
}
