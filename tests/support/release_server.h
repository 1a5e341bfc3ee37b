// The test release server as a test sees it: the scripted replies it plays
// next and the record of what it was sent. It runs outside the test process
// (tests/server/with_server starts it and names its control directory in
// QM_TEST_SERVER_CONTROL_DIR); under Wine the same files are reached through
// drive Z:.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RecordedRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    int status = 0;
    uint64_t bodyBytes = 0;
    double start = 0;
    double end = 0;
    int connection = 0;
    int script = -1;  // the serial of the script it arrived under

    // The value of the first header of that name (ASCII case ignored), or
    // "<absent>".
    std::string header(const std::string& name) const;
};

class ReleaseServer {
public:
    // False when no server was started for this run (the test then skips).
    static bool available();

    // Replaces the script: a JSON array of reply entries, played one per
    // request in arrival order; "[]" restores plain behaviour.
    void script(const std::string& responsesJson);

    // Requests that arrived under the last script() and have been answered.
    // The server records a request once its response has ended, which can be
    // after the client has moved on: give the count expected, and the call
    // waits (up to 10 s) until that many are recorded.
    std::vector<RecordedRequest> requests(size_t expected = 0) const;

    // The payload the server serves, its size and SHA-256 (lowercase hex).
    std::string payload() const;
    static std::wstring payloadSha256();

private:
    // Unique across the process, so no two scripts of one run share a serial.
    static inline int serial_ = 0;
};

// Reads a file of the server's control directory; empty when absent.
std::string readServerFile(const std::string& name);
