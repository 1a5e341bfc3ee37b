// A fresh machine for each test. On the Linux build: a temporary directory as
// drive C: (with ProgramData and both Program Files folders, carrying the
// security descriptors of a default Windows installation, as does the drive
// root) and a private event directory, through the stand-in's settings. Under
// Wine: the prefix's own drive C:, with a scratch directory, and without the
// product folder a test of the program leaves in ProgramData; where the
// wineserver keeps descriptors (tools/wine/build-server), the default folders
// get those of a default installation again, since an earlier test in the
// same prefix may have planted others.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/win32.h"

class TestMachine {
public:
    TestMachine();
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    // True on the Linux build, where the stand-in's controls exist.
    static bool standIn();

    // True where a descriptor given to CreateDirectoryW or SetFileSecurityW
    // is the one read back: on the stand-in, and under Wine with the server
    // of tools/wine/build-server (Debian's builds each from the Unix mode).
    static bool keepsSecurity();

    // True where a session takes WINHTTP_OPTION_DISABLE_GLOBAL_POOLING (195)
    // and so gets a connection pool of its own: on the stand-in (unless a
    // test's setting says otherwise), and under Wine with the winhttp.dll of
    // tools/wine/build-winhttp (Wine's own refuses the option with 12009).
    static bool privatePools();

    // A fresh empty directory for the test (Windows form, no trailing backslash).
    const std::wstring& scratch() const { return scratch_; }

    // Makes ProgramData and the Program Files folders again where a test
    // removed them, as a default installation has them.
    void restoreDefaultFolders();

    // Stand-in settings (QM_PLATFORM_*); callers skip under Wine first.
    void setSetting(const char* name, const char* value);

    // Replaces the stored descriptor of an existing file or directory, as a
    // careless admin or an attacker with the rights would (callers skip
    // first where the machine does not keep descriptors).
    static void plantSecurity(const std::wstring& path, const wchar_t* sddl);

    // The Linux path of a Windows path (stand-in only).
    static std::string linuxPath(const std::wstring& path);

    // How many MoveFileExW calls this process has made (stand-in only).
    static unsigned long moveFileCalls();

private:
    std::wstring scratch_;
    std::string root_;  // stand-in: the Linux directory holding the machine
};

// Caps the size of every file this process writes, as a quota would: a write
// past the cap fails (RLIMIT_FSIZE, with SIGXFSZ ignored; stand-in only).
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long long saved_ = 0;
};

// Points the stand-in's WinHTTP at a loopback port on which nothing listens,
// for a scope, then back at the run's server: every connection is refused
// (stand-in only).
class ScopedRefusedConnections {
public:
    ScopedRefusedConnections();
    ~ScopedRefusedConnections();
    ScopedRefusedConnections(const ScopedRefusedConnections&) = delete;
    ScopedRefusedConnections& operator=(const ScopedRefusedConnections&) = delete;

private:
    std::string saved_;
    bool wasSet_ = false;
};

// Seconds of the host's CLOCK_MONOTONIC, the clock of time.monotonic() in a
// Python process on this machine; negative under Wine, where it is not known.
double hostMonotonicSeconds();

// Skips the running test under Wine, naming the control it lacks.
#define QM_REQUIRE_STAND_IN(why)                                  \
    do {                                                          \
        if (!TestMachine::standIn()) GTEST_SKIP() << "needs " why; \
    } while (0)

// Skips the running test where WinHTTP has no private connection pools.
#define QM_REQUIRE_PRIVATE_POOLS()                                                                     \
    do {                                                                                               \
        if (!TestMachine::privatePools())                                                              \
            GTEST_SKIP() << "needs a WinHTTP with private connection pools (option 195), which Wine's " \
                            "own lacks: tools/wine/build-winhttp's DLL has them";                      \
    } while (0)

// Labels a case that asserts an upper bound on elapsed time or waits seconds
// for a timeout, as curl labels its timing-dependent tests: the bounds are
// generous, but a machine loaded far beyond the usual can still break them.
// QM_SKIP_TIMING_CASES=1 skips these cases (the run says so); the label is
// also in the XML report (--gtest_output=xml) as the property "timing".
#define QM_TIMING_DEPENDENT(what)                                  \
    do {                                                           \
        ::testing::Test::RecordProperty("timing", what);           \
        if (std::getenv("QM_SKIP_TIMING_CASES") != nullptr) {      \
            GTEST_SKIP() << "timing-dependent: " what;             \
        }                                                          \
    } while (0)

// Skips the running test where descriptors are not kept (stock Wine).
#define QM_REQUIRE_KEPT_SECURITY()                                                                          \
    do {                                                                                                    \
        if (!TestMachine::keepsSecurity())                                                                  \
            GTEST_SKIP() << "needs a wineserver that keeps security descriptors (Debian's Wine 8.0 builds " \
                            "each from the Unix owner and mode; tools/test runs without QM_WINE_STOCK=1)";  \
    } while (0)

// A wide text shown in a test message (non-ASCII as \uXXXX).
std::string narrowForTrace(std::wstring_view text);

// Resets the one process-wide record, the cancel probe's event, for a test.
void resetCancelProbe();

// Small file helpers for fixtures, through the Win32 API.
void writeTestFile(const std::wstring& path, const std::string& bytes);
std::string readTestFile(const std::wstring& path);
bool testPathExists(const std::wstring& path);
void makeTestDirectory(const std::wstring& path);
// Recursively deletes a tree without following links.
void removeTestTree(const std::wstring& path);

// The shell's folder for a known-folder id (fails the test if there is none).
std::wstring knownFolderPath(REFKNOWNFOLDERID id);

// Creates a directory carrying the descriptor of an SDDL text, as an earlier
// installer or an attacker would have left it (stock Wine drops the descriptor).
// An extra ACE, given as bytes, goes at the end of the DACL.
void makeTestDirectoryWithSddl(const std::wstring& path, const wchar_t* sddl,
                               const std::vector<BYTE>& extraAce = {});

// What a folder carries that an elevated installer made inside Program
// Files: owner Administrators, and the ACEs it inherits from Program Files.
inline constexpr const wchar_t* installedFolderSddl =
    L"O:BAG:SYD:AI(A;ID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    L"(A;CIIOID;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;ID;FA;;;SY)"
    L"(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)"
    L"(A;OICIIOID;GA;;;CO)";

// An allowed-callback ACE giving Administrators full access under the
// condition "(Member_of {SID(BA)})", compiled as Windows stores it.
std::vector<BYTE> callbackAceForAdministrators();

// Changes the current directory for a scope.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::wstring& path);
    ~ScopedCurrentDirectory();
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    wchar_t saved_[MAX_PATH + 1] = {};
};

// Runs a call that should throw a Failure; returns it (fails the test if it
// returned or threw something else).
#define QM_EXPECT_FAILURE(call, expectedKind, expectedCode)                                  \
    do {                                                                                     \
        try {                                                                                \
            call;                                                                            \
            ADD_FAILURE() << #call " returned";                                              \
        } catch (const Failure& failure_) {                                                  \
            EXPECT_EQ(static_cast<int>(failure_.kind), static_cast<int>(expectedKind)) << #call; \
            EXPECT_EQ(failure_.code, static_cast<uint32_t>(expectedCode)) << #call;           \
            /* Only network failures may ever be retried. */                                 \
            if (failure_.kind != FailureKind::network) {                                     \
                EXPECT_FALSE(failure_.retryable) << #call;                                   \
            }                                                                                \
        }                                                                                    \
    } while (0)
