// One HTTP exchange of a WinHTTP request handle, on libcurl. Only
// winhttp_transfer.cpp sees libcurl; the API layer (winhttp.cpp) sees this.
// A transfer is driven by the thread that calls it, through a curl multi
// handle of its own: nothing runs between calls, and the body is pulled on
// demand, so memory stays at one libcurl chunk however fast the server sends.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "settings.h"

namespace qm_platform {

// WinHttpSetTimeouts' four values in ms, WinHTTP's defaults; 0 or -1: none.
struct Timeouts {
    int resolve = 0;
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

struct RequestPlan {
    std::string url;        // absolute, already escaped
    std::string proxy;      // "host:port" of the proxy, empty: direct; HTTPS goes through a CONNECT tunnel
    std::string userAgent;  // empty: no User-Agent line
    // Sent as given, after Host, User-Agent and "Connection: Keep-Alive"
    // (left out when the caller gives a Connection line); nothing else is added.
    std::vector<std::string> headerLines;
    Timeouts timeouts;
    // WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT in ms: the whole wait for the
    // response head, however steadily its lines come; 0 or INFINITE: none.
    DWORD receiveResponseTimeout = defaultReceiveResponseTimeoutMs;
    DWORD secureProtocols = 0;  // WINHTTP_FLAG_SECURE_PROTOCOL_* bits; 0: libcurl's default
    NetworkSettings settings;
};

struct HeaderField {
    std::string name;
    std::string value;  // surrounding blanks removed
};

// The final response's status line and fields; 1xx answers are skipped.
struct ResponseHead {
    std::string version;  // "HTTP/1.1"
    DWORD status = 0;
    std::vector<HeaderField> fields;  // in arrival order, repeats kept
};

// Every call returns 0 or the WinHTTP error code, and is made by one thread
// at a time; only cancel() may come from another thread.
class Transfer {
public:
    // Null when libcurl cannot make its handles.
    static std::unique_ptr<Transfer> create();
    virtual ~Transfer() = default;

    // Connects and sends the request.
    virtual DWORD send(const RequestPlan& plan) = 0;
    // Waits for the final response's head.
    virtual DWORD receiveResponse() = 0;
    // The head once receiveResponse() has succeeded, else null.
    virtual const ResponseHead* head() const = 0;
    // Up to size body bytes into buffer; count 0 at the end of the body.
    virtual DWORD read(void* buffer, DWORD size, DWORD& count) = 0;
    // Waits, bounded by the receive timeout, until some body bytes have
    // arrived or the body has ended; count is how many read() then hands
    // over without waiting, 0 at the end of the body.
    virtual DWORD available(DWORD& count) = 0;
    // Makes a waiting call return ERROR_WINHTTP_OPERATION_CANCELLED, as
    // closing a request handle does on Windows.
    virtual void cancel() = 0;
};

}  // namespace qm_platform
