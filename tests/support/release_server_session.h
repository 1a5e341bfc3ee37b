// The test release server that tests/server/with_server started around this
// test program, found through the variables it exports: the script of its
// answers, its record of the requests it got, and the payload it serves.
// Tests that need it skip when it is absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RecordedRequest {
    int number = 0;
    int connection = 0;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    int status = 0;
    uint64_t bodyBytes = 0;
    double start = 0;  // server's monotonic seconds
    double end = 0;
    std::string outcome;  // "sent", "cut" or "failed"

    // The first header of that name (ASCII case ignored); "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class ReleaseServerSession {
public:
    // True when with_server's variables are set.
    static bool available();

    // Starts with an empty script; only requests after this count as new.
    ReleaseServerSession();

    // Replaces the server's script with these entries, each an object's JSON
    // text: "{...}".
    void setScript(const std::vector<std::string>& entries);
    // The same, with the entries as one JSON array text: "[{...}, {...}]".
    void setScriptText(const std::string& responsesArray);

    // The requests that came since this session began, once at least that
    // many are there (a response is recorded when it has ended, which may be
    // a moment after the client has read it); waits 30 s at most.
    std::vector<RecordedRequest> requests(size_t atLeast = 0) const;

    // Whether the server saw that connection (RecordedRequest::connection)
    // end, whoever ended it, within waitMs from now.
    bool connectionEnded(int connection, uint64_t waitMs) const;

    // The payload's bytes, its Windows path, and the server's ETag for it.
    const std::string& payload() const { return payload_; }
    const std::wstring& payloadPath() const { return payloadPath_; }
    const std::string& etag() const { return etag_; }
    // The payload's SHA-256, 64 lowercase hex digits.
    const std::string& sha256() const { return sha256_; }

    // For QM_PLATFORM_CONNECT_TO: "<host>:443:127.0.0.1:<port>".
    std::string connectTo() const;

private:
    std::vector<RecordedRequest> readRecord() const;

    std::wstring controlDir_;
    std::wstring payloadPath_;
    std::string payload_;
    std::string etag_;
    std::string sha256_;
    std::string host_;
    std::string port_;
    size_t recordStart_ = 0;  // bytes of requests.jsonl before this session
    // A request of an earlier test can still be recorded after this session
    // began (its client gave up, the server had not yet noticed): where the
    // server's clock is known, only requests that arrived since count.
    double sessionStart_ = -1;
    // Under Wine that clock is unknown: the script serials tell instead.
    int firstSerial_ = 0;
};

// The Windows form of a path of the machine that runs the server (drive Z:
// is the Linux root, under Wine as on the stand-in).
std::wstring windowsPathOfHostFile(const std::string& linuxPath);
