#include "resource_faults.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "settings.h"

namespace qm_platform {
namespace {

// ERROR_IO_DEVICE, which the program never names.
constexpr uint32_t ioDeviceError = 1117;

std::mutex diskMutex;
std::optional<unsigned long long> diskLimit;  // the setting the count belongs to
unsigned long long diskUsed = 0;

std::mutex handlesMutex;
std::optional<unsigned long long> handlesLimit;  // the setting the count belongs to
unsigned long long writtenSinceLimit = 0;

// Under handlesMutex: the count of bytes written since the setting took its
// present value.
unsigned long long& handlesCountFor(const std::optional<unsigned long long>& limit) {
    if (limit != handlesLimit) {
        handlesLimit = limit;
        writtenSinceLimit = 0;
    }
    return writtenSinceLimit;
}

}  // namespace

bool takeDiskSpace(uint64_t bytes) {
    const std::optional<unsigned long long> limit = diskFullAfterSetting();
    // Four segment workers write at once: one count for all of them.
    std::lock_guard<std::mutex> lock(diskMutex);
    if (limit != diskLimit) {
        diskLimit = limit;
        diskUsed = 0;
    }
    if (!limit) return true;
    if (bytes > *limit - diskUsed) return false;
    diskUsed += bytes;
    return true;
}

void countBytesWritten(uint64_t bytes) {
    const std::optional<unsigned long long> limit = outOfHandlesAfterSetting();
    std::lock_guard<std::mutex> lock(handlesMutex);
    unsigned long long& count = handlesCountFor(limit);
    if (limit) count += bytes;
}

bool handlesRunOut() {
    const std::optional<unsigned long long> limit = outOfHandlesAfterSetting();
    std::lock_guard<std::mutex> lock(handlesMutex);
    const unsigned long long count = handlesCountFor(limit);
    return limit && count >= *limit;
}

uint32_t flushFaultFor(const std::string& linuxPath) {
    const size_t slash = linuxPath.rfind('/');
    const std::string name = slash == std::string::npos ? linuxPath : linuxPath.substr(slash + 1);
    return flushFailsForName(name) ? ioDeviceError : 0;
}

void delayReadOf(const std::string& linuxPath) {
    const size_t slash = linuxPath.rfind('/');
    const std::string name = slash == std::string::npos ? linuxPath : linuxPath.substr(slash + 1);
    if (const unsigned ms = readDelayMsForName(name)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qm_platform
