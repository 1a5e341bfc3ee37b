// One ranged GET of the release URL per HttpRequest, over WinHTTP in
// synchronous mode: fixed timeouts, TLS 1.2 only, no redirects, no content
// coding. Every failure leaves as a Failure with the handles opened so far
// closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/owner.h"
#include "core/win32.h"

// Each wait for response data is bounded by the receive timeout; the first
// three bound name resolution, connecting and sending.
inline constexpr int resolveTimeoutMs = 5000;
inline constexpr int connectTimeoutMs = 10000;
inline constexpr int sendTimeoutMs = 10000;
inline constexpr int receiveTimeoutMs = 5000;
// The whole response head, however steadily its lines (or 1xx answers) come:
// WinHTTP's own bound is 90 s on Windows and none in Wine 8.0, so a server
// that drips its head would hold a cancel that long. A head is a few KiB and
// leaves in one burst; twice the receive timeout leaves a server that is slow
// to answer 5 s for it, and makes 10 s the longest that any one blocking
// call of a request waits, the connect timeout included, so it is the bound
// the installer's guide states for a cancel. Wine 8.0 applies it to each
// read of the head instead (the status line, the TLS handshake included).
inline constexpr DWORD receiveResponseTimeoutMs = 10000;

// Bulk transfers read the body into one buffer of this size per thread.
inline constexpr size_t chunkBufferSize = 65536;

// Whose connection pool a request's session uses. The segment workers need
// one of their own each (WINHTTP_OPTION_DISABLE_GLOBAL_POOLING), which not
// every WinHTTP offers; the single stream shares WinHTTP's global pool and
// works everywhere.
enum class ConnectionPool { shared, own };

// Owns session, connection and request, destroyed in the reverse order
// (request, connection, session), and carries exactly one request.
class HttpRequest {
public:
    // Opens the three handles for a GET of url. None (nullopt) only for
    // ConnectionPool::own where WinHTTP does not know that option, so the
    // segmented path cannot be used here.
    static std::optional<HttpRequest> open(const std::wstring& url, ConnectionPool pool);

    // Sends the request with requestHeaders(range, validator) and waits for
    // the response head; returns the numeric status.
    uint32_t send(const std::wstring& range, const std::string& validator);
    // send() for the bytes first to last.
    uint32_t sendRangeRequest(uint64_t first, uint64_t last, const std::string& validator);

    // The head of a partial response of a payload of total bytes.
    // The Content-Range starts at first and lies within the payload
    // (network 200001); returns its last byte.
    uint64_t contentRangeLast(uint64_t first, uint64_t total);
    // An absent Content-Length, or exactly bodyLength (network 200003).
    void checkContentLength(uint64_t bodyLength);
    // No Content-Encoding but "identity" in any occurrence of the header
    // (network 200005): the body must be the payload's own bytes, whatever
    // the server chose to send.
    void checkContentEncoding();
    // The Content-Range is exactly first to last (200001), the length
    // matches (200003) and the content is not encoded (200005).
    void checkContentRange(uint64_t first, uint64_t last, uint64_t total);

    // The strong ETag when there is one, else the Last-Modified text (may be empty).
    std::string readValidator();
    // The first occurrence of a header, empty when absent or unreadable.
    std::wstring queryHeader(DWORD level);
    // The occurrence of a header that index names (0 is the first), and index
    // moved on to the next; none when there is no such occurrence (12150,
    // ERROR_WINHTTP_HEADER_NOT_FOUND) or it cannot be read.
    std::optional<std::wstring> queryOccurrence(DWORD level, DWORD& index);
    // At most capacity bytes of what has arrived, waiting (bounded by the
    // receive timeout) only until something has; 0 at the end of the body.
    size_t readChunk(void* buffer, size_t capacity);

private:
    WinHttpHandle session_;
    WinHttpHandle connection_;
    WinHttpHandle request_;
};

// network, failureCode::httpStatus(status); retryable exactly for 408, 429 and 500 and above.
[[noreturn]] void statusFailure(uint32_t status);

// The header block of a request: the two fixed lines, then, for a range such
// as "0-0" or "100-", its Range line and, with a validator, an If-Range line.
// No range, no Range and no If-Range. Every line ends in CR LF.
std::wstring requestHeaders(const std::wstring& range, const std::string& validator);
