// The libcurl side of a WinHTTP request. What WinHTTP does and libcurl would
// otherwise do differently is set here: no redirect is followed, no content
// coding is asked for or undone, no "Accept: */*" line is added, no proxy
// from the environment is used (only the one the plan names), HTTP/1.1
// only, certificate and host-name checks always on, and every wait for the
// server is bounded by the request's timeouts.
//
// HTTPS through a proxy is a CONNECT tunnel per request. The proxy's answer
// to CONNECT is not the response: a 2xx opens the tunnel and is dropped; any
// other status becomes the request's response (status and header lines, an
// empty body), as WinHTTP hands a proxy's 407 to its caller, and no TLS is
// started inside a tunnel the proxy refused. A proxy that closes the
// connection instead of answering, or in the middle of its answer, is
// 12030.
//
// The body's length is judged here too, not by libcurl: libcurl refuses a
// whole response whose Content-Length is not a number ("abc" fails with
// CURLE_WEIRD_SERVER_REPLY, measured with libcurl 7.88), where WinHTTP hands
// the header to its caller, whose job it is to judge it. So libcurl is told
// to ignore Content-Length, and a plain decimal one ends the body here;
// bytes past it are not body. A connection that ends before it, in good
// order or not, ends the body as WinHTTP ends it: the next read gives 0
// bytes, and the caller's own count tells it the body was short (Windows,
// and Wine 8.0 measured). Any other value leaves the body to run to the end
// of the connection, as a response without the header does; a chunked body
// cut inside a chunk stays an error.
#include "winhttp_transfer.h"

#include <curl/curl.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal.h"
#include "winhttp_addresses.h"

namespace qm_platform {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up is not safe to race with the first easy handle.
bool curlReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// The WinHTTP code for a failed libcurl transfer.
DWORD errorFromCurl(CURLcode code) {
    switch (code) {
    case CURLE_OK: return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

// CURLOPT_SSLVERSION for WINHTTP_OPTION_SECURE_PROTOCOLS: the lowest and the
// highest TLS version named. SSL 2 and 3 are not offered at all.
long tlsVersionRange(DWORD protocols) {
    struct Version {
        DWORD flag;
        long minimum;
        long maximum;
    };
    static const Version versions[] = {
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
    };
    long minimum = 0;
    long maximum = 0;
    for (const Version& version : versions) {
        if ((protocols & version.flag) == 0) continue;
        if (minimum == 0) minimum = version.minimum;
        maximum = version.maximum;
    }
    return minimum == 0 ? long{CURL_SSLVERSION_DEFAULT} : minimum | maximum;
}

// Sum of timeouts in ms, 0 when any of them is unlimited.
long boundOf(std::initializer_list<int> timeouts) {
    long total = 0;
    for (int timeout : timeouts) {
        if (timeout <= 0) return 0;
        total += timeout;
    }
    return total;
}

// WinHTTP's default WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE: a response head
// (status line, header lines and their line ends) larger than this fails
// WinHttpReceiveResponse with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW. libcurl's
// own limits lie above it (100 KB a line, 300 KB a head in 7.88), and its
// refusal of a longer line comes as CURLE_OUT_OF_MEMORY.
constexpr uint64_t maxResponseHeadBytes = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

class CurlTransfer final : public Transfer {
public:
    CurlTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}

    ~CurlTransfer() override {
        if (added_) curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headerList_);
        curl_slist_free_all(connectTo_);
        curl_slist_free_all(resolve_);
    }

    DWORD send(const RequestPlan& plan) override {
        if (broken_ != 0) return broken_;
        if (phase_ != Phase::idle) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
        receiveTimeout_ = plan.timeouts.receive;
        receiveResponseTimeout_ = plan.receiveResponseTimeout;
        if (const DWORD error = configure(plan); error != 0) return breakWith(error);
        phase_ = Phase::sent;
        const int sendBound =
            static_cast<int>(std::min<long>(boundOf({plan.timeouts.resolve, plan.timeouts.connect, plan.timeouts.send}),
                                            INT32_MAX));
        // A name's addresses in turn, each with the whole connect timeout
        // (the name is resolved by then), the next one only when no TCP
        // connection came about (refused, unreachable or unanswered), as
        // WinHTTP tries them.
        const std::vector<std::string> addresses = addressesToTry(plan);
        for (size_t next = 0;; ++next) {
            if (next < addresses.size()) {
                if (const DWORD error = pinAddress(plan, addresses[next]); error != 0) return breakWith(error);
            }
            if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return breakWith(ERROR_WINHTTP_INTERNAL_ERROR);
            added_ = true;
            if (const DWORD error = pump(Goal::requestSent, sendBound); error != 0) return breakWith(error);
            curl_off_t connected = 0;
            curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
            const bool unreached = done_ && connected == 0 &&
                                   (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_OPERATION_TIMEDOUT);
            if (!unreached || next + 1 >= addresses.size()) break;
            curl_multi_remove_handle(multi_, easy_);
            added_ = false;
            done_ = false;
            result_ = CURLE_OK;
        }
        // Connection failures belong to this call, as with WinHTTP; a failure
        // after the head had come is reported where the body is read.
        if (done_ && result_ != CURLE_OK && !headComplete_ && !headOverflowed()) {
            return breakWith(failureCode());
        }
        return 0;
    }

    DWORD receiveResponse() override {
        if (broken_ != 0) return broken_;
        if (phase_ != Phase::sent) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
        // WinHTTP bounds the wait for the head twice: each wait for data by
        // the receive timeout, the whole head by the receive-response timeout
        // (90 s by default), so a server that drips header lines without end
        // is given up on.
        if (const DWORD error = pump(Goal::headComplete, receiveTimeout_, receiveResponseTimeout_); error != 0) {
            return breakWith(error);
        }
        if (headOverflowed()) return breakWith(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
        if (!headComplete_) {
            if (result_ == CURLE_OK) result_ = CURLE_GOT_NOTHING;
            return breakWith(failureCode());
        }
        phase_ = Phase::answered;
        return 0;
    }

    const ResponseHead* head() const override { return phase_ == Phase::answered ? &head_ : nullptr; }

    DWORD read(void* buffer, DWORD size, DWORD& count) override {
        count = 0;
        if (broken_ != 0) return broken_;
        if (phase_ != Phase::answered) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
        if (size == 0) return 0;
        const size_t fromHeld = takeHeld(static_cast<char*>(buffer), size);
        if (fromHeld > 0 && (heldBytes() > 0 || ended())) {
            count = static_cast<DWORD>(fromHeld);
            return 0;
        }
        if (ended()) return endCode();

        // The body goes straight into the caller's buffer; only what a chunk
        // holds beyond it waits in the spill buffer for the next call. A call
        // that already has bytes only takes what has arrived, without waiting.
        destination_ = static_cast<char*>(buffer);
        destinationSize_ = size;
        destinationUsed_ = fromHeld;
        DWORD error = 0;
        if (paused_) {
            paused_ = false;  // libcurl hands over the held chunk inside this call
            const CURLcode resumed = curl_easy_pause(easy_, CURLPAUSE_CONT);
            if (resumed != CURLE_OK && !bodyComplete_) error = ERROR_WINHTTP_INTERNAL_ERROR;
        }
        if (error == 0) error = destinationUsed_ == 0 ? pump(Goal::bodyData, receiveTimeout_) : takeArrived();
        count = static_cast<DWORD>(destinationUsed_);
        destination_ = nullptr;
        destinationSize_ = 0;
        destinationUsed_ = 0;
        if (count > 0) return 0;  // what arrived comes before any failure behind it
        if (error != 0) return breakWith(error);
        // Never 0 bytes while the body goes on: the caller would take it for the end.
        return ended() ? endCode() : breakWith(ERROR_WINHTTP_INTERNAL_ERROR);
    }

    DWORD available(DWORD& count) override {
        count = 0;
        if (broken_ != 0) return broken_;
        if (phase_ != Phase::answered) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
        if (const size_t held = heldBytes(); held > 0) {
            count = static_cast<DWORD>(held);
            return 0;
        }
        if (ended()) return endCode();

        // What arrives is held here until read() asks for it, as WinHTTP
        // holds what it has received: the first bytes, then whatever else
        // the socket already has, without a second wait.
        if (!staged_) staged_ = std::make_unique_for_overwrite<char[]>(stagedCapacity);
        stagedStart_ = 0;
        stagedEnd_ = 0;
        destination_ = staged_.get();
        destinationSize_ = stagedCapacity;
        destinationUsed_ = 0;
        DWORD error = 0;
        if (paused_) {
            paused_ = false;
            const CURLcode resumed = curl_easy_pause(easy_, CURLPAUSE_CONT);
            if (resumed != CURLE_OK && !bodyComplete_) error = ERROR_WINHTTP_INTERNAL_ERROR;
        }
        if (error == 0 && destinationUsed_ == 0) error = pump(Goal::bodyData, receiveTimeout_);
        if (error == 0) error = takeArrived();
        stagedEnd_ = destinationUsed_;
        destination_ = nullptr;
        destinationSize_ = 0;
        destinationUsed_ = 0;
        count = static_cast<DWORD>(heldBytes());
        if (count > 0) return 0;  // what arrived comes before any failure behind it
        if (error != 0) return breakWith(error);
        return ended() ? endCode() : breakWith(ERROR_WINHTTP_INTERNAL_ERROR);
    }

    void cancel() override {
        cancelled_.store(true);
        curl_multi_wakeup(multi_);
    }

private:
    enum class Phase { idle, sent, answered };
    enum class Goal { requestSent, headComplete, bodyData };

    DWORD configure(const RequestPlan& plan) {
        // WinHTTP asks for a persistent connection in every request (Wine 8.0
        // sends it after Host); the caller's own line would take its place.
        bool callerSaysConnection = false;
        for (const std::string& line : plan.headerLines) {
            const std::string_view text = line;
            callerSaysConnection =
                callerSaysConnection || equalsAsciiNoCase(text.substr(0, text.find(':')), "Connection");
        }
        if (!callerSaysConnection && !appendLine(headerList_, "Connection: Keep-Alive")) return ERROR_NOT_ENOUGH_MEMORY;
        for (const std::string& line : plan.headerLines) {
            // libcurl reads "Name:" as "drop this line"; "Name;" sends it empty.
            std::string_view text = line;
            const size_t colon = text.find(':');
            std::string entry = line;
            if (colon != std::string_view::npos && trimmed(text.substr(colon + 1)).empty()) {
                entry = std::string(text.substr(0, colon)) + ";";
            }
            if (!appendLine(headerList_, entry.c_str())) return ERROR_NOT_ENOUGH_MEMORY;
        }
        // WinHTTP sends no Accept line unless told; libcurl adds "*/*".
        if (!appendLine(headerList_, "Accept:")) return ERROR_NOT_ENOUGH_MEMORY;

        // The setting stands for where the name leads; through a proxy the
        // proxy resolves it, and the CONNECT names the host, as WinHTTP's does.
        size_t start = 0;
        const std::string& targets = plan.proxy.empty() ? plan.settings.connectTo : std::string();
        while (start < targets.size()) {
            const size_t comma = std::min(targets.find(',', start), targets.size());
            const std::string entry = targets.substr(start, comma - start);
            if (!entry.empty() && !appendLine(connectTo_, entry.c_str())) return ERROR_NOT_ENOUGH_MEMORY;
            start = comma + 1;
        }

        bool ok = true;
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
        set(CURLOPT_URL, plan.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_PATH_AS_IS, 1L);
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        // libcurl would otherwise take http_proxy, https_proxy and no_proxy
        // from the environment; the bypass list has been applied already.
        const std::string proxy = plan.proxy.empty() ? std::string() : "http://" + plan.proxy;
        tunnelPending_ = !plan.proxy.empty() && plan.url.compare(0, 8, "https://") == 0;
        set(CURLOPT_PROXY, proxy.c_str());
        set(CURLOPT_NOPROXY, "");
        set(CURLOPT_HTTPPROXYTUNNEL, tunnelPending_ ? 1L : 0L);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!plan.settings.caFile.empty()) {
            set(CURLOPT_CAINFO, plan.settings.caFile.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        set(CURLOPT_SSLVERSION, tlsVersionRange(plan.secureProtocols));
        // libcurl's connect phase takes in the name, the TCP connect and the
        // TLS handshake; 0 would mean its own 300 s default, and it takes at
        // most INT_MAX.
        const long connectBound = boundOf({plan.timeouts.resolve, plan.timeouts.connect});
        set(CURLOPT_CONNECTTIMEOUT_MS, connectBound == 0 || connectBound > INT32_MAX ? long{INT32_MAX} : connectBound);
        if (!plan.userAgent.empty()) set(CURLOPT_USERAGENT, plan.userAgent.c_str());
        set(CURLOPT_HTTPHEADER, headerList_);
        if (connectTo_ != nullptr) set(CURLOPT_CONNECT_TO, connectTo_);
        set(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        set(CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        return ok ? 0 : ERROR_WINHTTP_INTERNAL_ERROR;
    }

    // The host's addresses when the request goes direct to a name, else
    // none (libcurl's own lookup and connect serve: through a proxy, to an
    // address, under the connect-to setting, or when the name does not
    // resolve in time, which libcurl then tells as it does).
    std::vector<std::string> addressesToTry(const RequestPlan& plan) {
        if (!plan.proxy.empty() || connectTo_ != nullptr) return {};
        const size_t start = plan.url.find("://");
        if (start == std::string::npos) return {};
        const std::string authority = plan.url.substr(start + 3, plan.url.find('/', start + 3) - start - 3);
        if (authority.empty() || authority.front() == '[') return {};  // an IPv6 literal: one address
        const size_t colon = authority.find(':');
        host_ = authority.substr(0, colon);
        port_ = colon != std::string::npos ? authority.substr(colon + 1)
                                           : (plan.url.compare(0, 8, "https://") == 0 ? "443" : "80");
        return addressesOf(host_, plan.timeouts.resolve);
    }

    DWORD pinAddress(const RequestPlan& plan, const std::string& address) {
        curl_slist_free_all(resolve_);
        resolve_ = nullptr;
        const std::string removal = "-" + host_ + ":" + port_;
        const std::string entry = host_ + ":" + port_ + ":" + address;
        if (!appendLine(resolve_, removal.c_str()) || !appendLine(resolve_, entry.c_str())) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        const long connectBound = plan.timeouts.connect <= 0 ? long{INT32_MAX} : plan.timeouts.connect;
        if (curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_) != CURLE_OK ||
            curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connectBound) != CURLE_OK) {
            return ERROR_WINHTTP_INTERNAL_ERROR;
        }
        return 0;
    }

    static bool appendLine(curl_slist*& list, const char* line) {
        curl_slist* longer = curl_slist_append(list, line);
        if (longer == nullptr) return false;
        list = longer;
        return true;
    }

    // A new head from its status line: the version, and the status from the
    // digits of its first three characters after the space.
    static ResponseHead headOfStatusLine(std::string_view line) {
        ResponseHead head;
        const size_t space = line.find(' ');
        head.version = std::string(line.substr(0, space));
        if (space != std::string_view::npos) {
            for (char c : line.substr(space + 1, 3)) {
                if (c < '0' || c > '9') break;
                head.status = head.status * 10 + static_cast<DWORD>(c - '0');
            }
        }
        return head;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        return static_cast<CurlTransfer*>(self)->takeHeaderLine(std::string_view(data, size * count));
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        return static_cast<CurlTransfer*>(self)->takeBody(data, size * count);
    }

    size_t takeHeaderLine(std::string_view line) {
        const size_t length = line.size();
        if (tunnelPending_) return takeTunnelLine(line);
        headerBytes_ += length;
        if (headComplete_) return length;  // trailers of a chunked body
        if (line.substr(0, 5) == "HTTP/") headBytes_ = 0;  // an interim head's bytes are not this one's
        headBytes_ += length;
        if (headBytes_ > maxResponseHeadBytes) {
            headTooLarge_ = true;
            return 0;  // libcurl ends the transfer
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            head_ = headOfStatusLine(line);
        } else if (line.empty()) {
            if (head_.status >= 200) {
                headComplete_ = true;
                bodyLength_ = framedLength();
                // An empty body is complete now; libcurl, blind to the length,
                // would wait for the connection to end.
                if (bodyLength_ == 0) return stopAtBodyEnd();
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !head_.fields.empty()) {
            head_.fields.back().value += ' ';
            head_.fields.back().value += trimmed(line);
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            head_.fields.push_back(
                HeaderField{std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
        }
        return length;
    }

    // A line of the proxy's answer to CONNECT (libcurl passes it on before
    // the response's own). Not counted as the response's: the request has
    // not been sent yet.
    size_t takeTunnelLine(std::string_view line) {
        const size_t length = line.size();
        headBytes_ += length;
        if (headBytes_ > maxResponseHeadBytes) {
            headTooLarge_ = true;
            return 0;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            head_ = headOfStatusLine(line);
        } else if (!line.empty()) {
            if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
                head_.fields.push_back(HeaderField{std::string(trimmed(line.substr(0, colon))),
                                                   std::string(trimmed(line.substr(colon + 1)))});
            }
        } else if (head_.status >= 200 && head_.status < 300) {
            tunnelPending_ = false;  // the tunnel stands; TLS and the request follow
            head_ = ResponseHead{};
            headBytes_ = 0;
        } else if (head_.status >= 200) {
            // Refused: the proxy's answer is the response, its body left unread.
            headComplete_ = true;
            bodyLength_ = 0;
            return stopAtBodyEnd();
        }
        return length;
    }

    // The WinHTTP code for the transfer's failure. While the tunnel is not
    // yet up, a connection that ends, whatever libcurl calls it, is the
    // proxy's doing: 12030.
    DWORD failureCode() const {
        if (tunnelPending_) {
            switch (result_) {
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_PROXY: return ERROR_WINHTTP_CONNECTION_ERROR;
            default: break;
            }
        }
        return errorFromCurl(result_);
    }

    // The body's length from the head, or unknownLength when the connection's
    // end or the chunked coding ends it.
    uint64_t framedLength() const {
        if (head_.status == 204 || head_.status == 304) return 0;
        const HeaderField* contentLength = nullptr;
        for (const HeaderField& field : head_.fields) {
            if (equalsAsciiNoCase(field.name, "Transfer-Encoding")) return unknownLength;
            if (contentLength == nullptr && equalsAsciiNoCase(field.name, "Content-Length")) contentLength = &field;
        }
        if (contentLength == nullptr || contentLength->value.empty()) return unknownLength;
        uint64_t value = 0;
        for (char c : contentLength->value) {
            if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return unknownLength;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        return value;
    }

    // Ends the transfer from inside a callback: libcurl takes the short
    // count as CURLE_WRITE_ERROR, which collectMessages() knows to be a
    // complete body.
    size_t stopAtBodyEnd() {
        bodyComplete_ = true;
        return 0;
    }

    size_t takeBody(const char* data, size_t length) {
        if (bodyComplete_) return stopAtBodyEnd();
        const size_t room = destinationSize_ - destinationUsed_;
        const bool spillFree = spillEnd_ == spillStart_;
        if (room == 0 && !spillFree) {
            paused_ = true;  // libcurl keeps this chunk and stops reading the socket
            return CURL_WRITEFUNC_PAUSE;
        }
        // What lies past the body's length is dropped.
        const size_t accepted =
            bodyLength_ == unknownLength ? length : static_cast<size_t>(std::min<uint64_t>(length, bodyLength_ - bodyReceived_));
        bodyReceived_ += accepted;
        const bool ended = bodyReceived_ == bodyLength_;
        const size_t direct = std::min(room, accepted);
        if (direct > 0) {
            std::memcpy(destination_ + destinationUsed_, data, direct);
            destinationUsed_ += direct;
        }
        if (direct < accepted) {
            assert(spillFree);  // read() empties the spill before it offers a buffer
            const size_t rest = accepted - direct;
            if (spill_.size() < rest) spill_.resize(rest);
            std::memcpy(spill_.data(), data + direct, rest);
            spillStart_ = 0;
            spillEnd_ = rest;
        }
        return ended ? stopAtBodyEnd() : length;
    }

    bool reached(Goal goal) {
        switch (goal) {
        case Goal::requestSent: {
            long requestSize = 0;
            curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &requestSize);
            return requestSize > 0 || headerBytes_ > 0;
        }
        case Goal::headComplete: return headComplete_;
        case Goal::bodyData: return destinationUsed_ > 0;
        }
        return false;
    }

    void collectMessages() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            done_ = true;
            result_ = message->data.result;
            // The connection ended inside a body of known length: its end.
            const bool connectionEnded =
                result_ == CURLE_OK || result_ == CURLE_RECV_ERROR || result_ == CURLE_PARTIAL_FILE;
            if (bodyComplete_ || (headComplete_ && bodyLength_ != unknownLength && connectionEnded)) {
                result_ = CURLE_OK;
            }
        }
    }

    // Drives the transfer until the goal is reached or the transfer has
    // ended (0 either way), or the wait has lasted timeoutMs (0 or less: no
    // limit) without progress towards the goal, or totalMs in all (0: no
    // limit) however steady the progress, or the handle is closed.
    DWORD pump(Goal goal, int timeoutMs, DWORD totalMs = 0) {
        const bool bounded = timeoutMs > 0;
        const auto limit = std::chrono::milliseconds(bounded ? timeoutMs : 0);
        const auto start = Clock::now();
        auto deadline = start + limit;
        const bool boundedInAll = totalMs != 0 && totalMs != INFINITE;
        const auto end = start + std::chrono::milliseconds(boundedInAll ? totalMs : 0);
        uint64_t headerBytesSeen = headerBytes_;
        bool receivedSincePoll = false;
        for (;;) {
            if (cancelled_.load()) return ERROR_WINHTTP_OPERATION_CANCELLED;
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
            collectMessages();
            if (reached(goal) || ended()) return 0;
            const auto now = Clock::now();
            // Each header line restarts the wait for the head, as each
            // received packet restarts WinHTTP's receive timeout.
            if (headerBytes_ != headerBytesSeen || receivedSincePoll) {
                headerBytesSeen = headerBytes_;
                deadline = now + limit;
            }
            receivedSincePoll = false;
            int waitMs = 1000;
            for (const auto& [limited, until] : {std::pair{bounded, deadline}, std::pair{boundedInAll, end}}) {
                if (!limited) continue;
                if (now >= until) return ERROR_WINHTTP_TIMEOUT;
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                waitMs = static_cast<int>(std::min<int64_t>(left, waitMs));
            }
            int ready = 0;
            if (curl_multi_poll(multi_, nullptr, 0, waitMs, &ready) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
            // Waiting for the head, the socket is only watched for reading:
            // a wake-up on it is a receive, however little it brought (part
            // of a header line, a byte of a TLS record). The wake-up of
            // cancel() is not counted.
            receivedSincePoll = goal == Goal::headComplete && ready > 0;
        }
    }

    // The head passed WinHTTP's limit, by this count or by libcurl's own
    // refusal of a line longer than its limit.
    bool headOverflowed() const {
        return !headComplete_ && (headTooLarge_ || (done_ && result_ == CURLE_OUT_OF_MEMORY));
    }

    // The body has ended: complete, or cut short by a failure.
    bool ended() const { return done_ || bodyComplete_; }

    DWORD endCode() {
        if (bodyComplete_ || result_ == CURLE_OK) return 0;
        return breakWith(failureCode());
    }

    // Body bytes received and not yet read: the staged ones come first.
    size_t heldBytes() const { return (stagedEnd_ - stagedStart_) + (spillEnd_ - spillStart_); }

    // Moves up to size held bytes into buffer, in arrival order.
    size_t takeHeld(char* buffer, size_t size) {
        size_t taken = 0;
        for (auto [from, start, end] : {std::tuple{staged_.get(), &stagedStart_, &stagedEnd_},
                                        std::tuple{spill_.data(), &spillStart_, &spillEnd_}}) {
            const size_t part = std::min(size - taken, *end - *start);
            if (part == 0) continue;
            std::memcpy(buffer + taken, from + *start, part);
            *start += part;
            taken += part;
        }
        return taken;
    }

    // One round of libcurl's work without waiting: takes what the socket
    // already holds into the room left in the caller's buffer.
    DWORD takeArrived() {
        if (destinationUsed_ == destinationSize_ || ended()) return 0;
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
        collectMessages();
        return 0;
    }

    // The first failure sticks: the request is dead, as a WinHTTP request is
    // after a failed call. Its connection is dropped at once, so a stalled
    // server is let go without waiting for the handle to close.
    DWORD breakWith(DWORD error) {
        if (broken_ == 0) broken_ = error;
        if (added_) {
            curl_multi_remove_handle(multi_, easy_);
            added_ = false;
        }
        return broken_;
    }

    CURLM* const multi_;
    CURL* const easy_;
    curl_slist* headerList_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    curl_slist* resolve_ = nullptr;  // the one address of this try
    std::string host_;               // of the URL, when its addresses are tried in turn
    std::string port_;
    std::atomic<bool> cancelled_{false};

    Phase phase_ = Phase::idle;
    bool added_ = false;
    DWORD broken_ = 0;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    int receiveTimeout_ = 0;
    DWORD receiveResponseTimeout_ = 0;

    static constexpr uint64_t unknownLength = UINT64_MAX;

    ResponseHead head_;
    bool headComplete_ = false;
    uint64_t bodyLength_ = unknownLength;
    uint64_t bodyReceived_ = 0;
    bool bodyComplete_ = false;
    uint64_t headerBytes_ = 0;
    uint64_t headBytes_ = 0;  // of the head being read, its status line included
    bool headTooLarge_ = false;
    bool tunnelPending_ = false;   // HTTPS through a proxy, CONNECT not yet answered with 2xx

    // The caller's buffer during read(), and the rest of a chunk that did
    // not fit in it. The spill holds at most one libcurl chunk.
    char* destination_ = nullptr;
    size_t destinationSize_ = 0;
    size_t destinationUsed_ = 0;
    std::vector<char> spill_;
    // What available() took in for the next read(); allocated on first use.
    static constexpr size_t stagedCapacity = 64 * 1024;
    std::unique_ptr<char[]> staged_;
    size_t stagedStart_ = 0;
    size_t stagedEnd_ = 0;
    size_t spillStart_ = 0;
    size_t spillEnd_ = 0;
    bool paused_ = false;
};

}  // namespace

std::unique_ptr<Transfer> Transfer::create() {
    if (!curlReady()) return nullptr;
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        return nullptr;
    }
    return std::make_unique<CurlTransfer>(multi, easy);
}

}  // namespace qm_platform
