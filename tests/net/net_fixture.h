// A test against the release server: a fresh machine, a job configuration for
// the served payload (its size and digest; the URL stays the compiled-in one,
// which the server answers) with its cache paths and a reporter, and the
// server's script cleared.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/cancel_probe.h"
#include "core/job_config.h"
#include "report/progress.h"
#include "storage/cache_paths.h"
#include "release_server_session.h"
#include "storage/file_primitives.h"
#include "test_machine.h"

// What Wine 8.0's WinHTTP says of a connection reset before the status line:
// Winsock's 10054 (WSAECONNRESET) when its recv() meets the reset, or 12152
// (ERROR_WINHTTP_INVALID_SERVER_RESPONSE) when wineserver saw the reset
// first. Its poll of the socket reads SO_ERROR, which takes the error from
// the kernel, and only marks the socket reset (server/sock.c, sock_error);
// a recv asked for after that is not refused (recv_socket checks only a
// shutdown), so the client's recv() reads a plain end of stream, which
// read_ssl_chunk (dlls/winhttp/net.c) passes on as 0 bytes and the status
// line's reader as 12152. Which comes first is the machine's timing.
inline const std::vector<uint32_t> wineResetCodes = {10054, 12152};

// The server with one script at a time: each script starts a new session,
// so requests() sees only what arrived under it.
class ScriptedServer {
public:
    void script(const std::string& responsesArray) {
        session_.emplace();
        session_->setScriptText(responsesArray);
    }
    std::vector<RecordedRequest> requests(size_t expected = 0) const { return session_->requests(expected); }
    const std::string& payload() const { return session_->payload(); }
    const std::string& sha256() const { return session_->sha256(); }
    const std::string& etag() const { return session_->etag(); }

private:
    std::optional<ReleaseServerSession> session_;
};

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ReleaseServerSession::available()) GTEST_SKIP() << "no release server (run under tests/server/with_server)";
        server.script("[]");
        payload = server.payload();
        ASSERT_GT(payload.size(), 100000u) << "the served payload is too small for these tests";
        startOver();
    }
    // A fresh job record and an empty script, as at the start of a test.
    void startOver() {
        resetCancelProbe();
        config = JobConfig{};
        config.expectedSize = payload.size();
        config.expectedSha256 = std::wstring(server.sha256().begin(), server.sha256().end());
        useCacheDirectory(machine.scratch());
        server.script("[]");
    }
    void useCacheDirectory(const std::wstring& directory) {
        config.cacheDir = directory;
        config.statusPath = joinPath(directory, L"status.txt");
        paths = cachePathsIn(directory);
        progress.emplace(paths.status, paths.statusTemp, config.expectedSize);
    }
    void TearDown() override {
        if (ReleaseServerSession::available()) server.script("[]");
        resetCancelProbe();
    }

    std::string strongTag() const { return server.requests().empty() ? "" : ""; }

    TestMachine machine;
    ScriptedServer server;
    std::string payload;
    JobConfig config;
    CachePaths paths;
    std::optional<ProgressReporter> progress;
};

// Runs a call that should throw a Failure and returns a copy of it. A call
// that returns ends the test with an exception that says so, and any other
// exception goes on to the test's runner, which reports it.
template <typename Call>
Failure failureOf(Call&& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure;
    }
    throw std::logic_error("the call returned instead of throwing a Failure");
}
