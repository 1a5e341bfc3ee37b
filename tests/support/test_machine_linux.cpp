#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "call_counts.h"
#include "core/owner.h"
#include "internal.h"
#include "test_machine.h"

namespace {

// The settings a test may change. QM_PLATFORM_CONNECT_TO is not among them:
// it comes from the run (tests/server/with_server) and names its server.
const char* const standInSettings[] = {"QM_PLATFORM_DRIVE_TYPES",       "QM_PLATFORM_FAIL_KNOWN_FOLDERS",
                                       "QM_PLATFORM_NO_POOLING_OPTION", "QM_PLATFORM_RECEIVE_RESPONSE_TIMEOUT_MS",
                                       "QM_PLATFORM_DISK_FREE_BYTES",   "QM_PLATFORM_DISK_FULL_AFTER",
                                       "QM_PLATFORM_FAIL_FLUSH",        "QM_PLATFORM_FAIL_ALLOCATION_OF",
                                       "QM_PLATFORM_OUT_OF_HANDLES_AFTER"};

}  // namespace

bool TestMachine::standIn() {
    return true;
}

bool TestMachine::keepsSecurity() {
    return true;
}

bool TestMachine::privatePools() {
    return true;
}

TestMachine::TestMachine() {
    // Under the run's TMPDIR, else /var/tmp rather than /tmp: it must keep
    // user extended attributes, where the stand-in stores security descriptors.
    const char* scratch = std::getenv("TMPDIR");
    std::string pattern = std::string(scratch != nullptr && *scratch != '\0' ? scratch : "/var/tmp") + "/qm-machine-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    root_ = pattern;
    namespace fs = std::filesystem;
    for (const char* dir : {"c/scratch", "events"}) fs::create_directories(root_ + "/" + dir);
    setenv("QM_PLATFORM_DRIVE_C", (root_ + "/c").c_str(), 1);
    setenv("QM_PLATFORM_EVENT_DIR", (root_ + "/events").c_str(), 1);
    for (const char* name : standInSettings) unsetenv(name);
    restoreDefaultFolders();
    scratch_ = L"C:\\scratch";
}

void TestMachine::restoreDefaultFolders() {
    DWORD error = ERROR_SUCCESS;
    if (!qm_platform::layDownDefaultFolders(error)) ADD_FAILURE() << "default folders not laid down, error " << error;
}

TestMachine::~TestMachine() {
    for (const char* name : standInSettings) unsetenv(name);
    unsetenv("QM_PLATFORM_DRIVE_C");
    unsetenv("QM_PLATFORM_EVENT_DIR");
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

void TestMachine::setSetting(const char* name, const char* value) {
    setenv(name, value, 1);
}

void TestMachine::plantSecurity(const std::wstring& path, const wchar_t* sddl) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr))
        << narrowForTrace(sddl);
    DWORD error = 0;
    ASSERT_TRUE(qm_platform::storeSecurityDescriptor(linuxPath(path), descriptor.get(), error)) << error;
}

std::string TestMachine::linuxPath(const std::wstring& path) {
    std::string linux;
    DWORD error = 0;
    if (!qm_platform::linuxPathOf(path.c_str(), linux, error)) ADD_FAILURE() << "no Linux form, error " << error;
    return linux;
}

unsigned long TestMachine::moveFileCalls() {
    return qm_platform::moveFileCalls();
}

void removeTestTree(const std::wstring& path) {
    std::error_code ignored;
    std::filesystem::remove_all(TestMachine::linuxPath(path), ignored);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long bytes) {
    struct rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    saved_ = limit.rlim_cur;
    // Without this the kernel's answer to a write past the cap is a signal
    // that ends the process, not the failing write a quota gives.
    signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    struct rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
}

namespace {

// A loopback port that was free a moment ago and that nothing listens on:
// bound, never listened on, closed. 0 when none could be had.
unsigned short unusedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace

ScopedRefusedConnections::ScopedRefusedConnections() {
    if (const char* value = getenv("QM_PLATFORM_CONNECT_TO")) {
        saved_ = value;
        wasSet_ = true;
    }
    const unsigned short port = unusedLoopbackPort();
    EXPECT_NE(port, 0) << "no free loopback port";
    // Empty host and port match every host and port (libcurl's connect-to).
    setenv("QM_PLATFORM_CONNECT_TO", ("::127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

ScopedRefusedConnections::~ScopedRefusedConnections() {
    if (wasSet_) {
        setenv("QM_PLATFORM_CONNECT_TO", saved_.c_str(), 1);
    } else {
        unsetenv("QM_PLATFORM_CONNECT_TO");
    }
}

double hostMonotonicSeconds() {
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
