// One ranged GET of the release URL per HttpRequest, over WinHTTP in
// synchronous mode: fixed timeouts, TLS 1.2 only, no redirects, no content
// coding. Every failure leaves as a Failure (or ParallelUnavailable from
// openRequest) with the handles opened so far closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/owner.h"
#include "core/win32.h"

// Each wait for response data is bounded by the receive timeout; the first
// three bound name resolution, connecting and sending.
inline constexpr int resolveTimeoutMs = 5000;
inline constexpr int connectTimeoutMs = 10000;
inline constexpr int sendTimeoutMs = 10000;
inline constexpr int receiveTimeoutMs = 5000;

// Bulk transfers read the body into one buffer of this size per thread.
inline constexpr size_t chunkBufferSize = 65536;

// A transfer that runs longer than this fails with ERROR_TIMEOUT (retryable):
// a stalled trickle must not hold the installer for ever.
inline constexpr uint64_t transferLimitMs = 1800000;
// Network 1460, retryable, once more than transferLimitMs have passed since start.
void throwIfTransferTooLong(uint64_t start);

// Owns session, connection and request; destroyed in the reverse order
// (request, connection, session). Carries exactly one request.
class HttpRequest {
public:
    uint32_t sendRangeRequest(uint64_t first, uint64_t last, const std::string& validator);
    void checkContentRange(uint64_t first, uint64_t last);

    HINTERNET handle() const { return request.get(); }

    WinHttpHandle session;
    WinHttpHandle connection;
    WinHttpHandle request;
};

// Opens the three handles for a GET of JobState.sourceUrl. The session keeps
// a connection pool of its own; a WinHTTP without that option throws
// ParallelUnavailable.
HttpRequest openRequest();

// As openRequest, but leaves WinHTTP's global connection pooling alone: the
// single stream needs no pool of its own, and must work where the option is
// unknown.
HttpRequest openSharedPoolRequest();

// network, failureCode::httpStatus(status); retryable exactly for 408, 429 and 500 and above.
[[noreturn]] void statusFailure(uint32_t status);

// The strong ETag when there is one, else the Last-Modified text (may be empty).
std::string readValidator(HINTERNET request);

// The first occurrence of a header, empty when absent or unreadable.
std::wstring queryHeader(HINTERNET request, DWORD level);

// One WinHttpReadData of at most capacity bytes; 0 at the end of the body.
size_t readChunk(HINTERNET request, void* buffer, size_t capacity);

// The header block of a request: the two fixed lines, then, for a range such
// as "0-0" or "100-", its Range line and, with a validator, an If-Range line.
// No range, no Range and no If-Range. Every line ends in CR LF.
std::wstring requestHeaders(const std::wstring& range, const std::string& validator);

// Sends the request with that header block and waits for the response head;
// returns the numeric status.
uint32_t sendRequest(HINTERNET request, const std::wstring& headers);
