/*
 * Turns a host name into numeric address strings within a time limit. The blocking lookup runs on
 * a detached thread while the caller waits on a condition variable; both own the shared state, so
 * the last to finish frees it.
 */
#include "winhttp_addresses.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qm_platform {
namespace {

struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::string> addresses;
};

std::vector<std::string> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With no socket type set, getaddrinfo would list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        // Brackets set an IPv6 address's own colons apart in pinAddress()'s host:port:address
        // entry: ::1 becomes [::1].
        const std::string address = entry->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
        bool seen = false;
        for (const std::string& known : addresses) seen = seen || known == address;
        if (!seen) addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

}  // namespace

std::vector<std::string> addressesOf(const std::string& host, int timeoutMs) {
    // getaddrinfo has no timeout of its own: it runs on a thread that is let
    // go when the resolve timeout passes, as WinHTTP gives up on the name.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
        std::vector<std::string> addresses = resolve(host);
        // Locked only after the lookup: a timed-out wait must retake this mutex before it can
        // return.
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (timeoutMs > 0) {
        // The predicate also covers a lookup that finished before the wait began.
        lookup->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lookup->finished; });
    } else {
        lookup->done.wait(lock, [&] { return lookup->finished; });
    }
    // A timeout and a failed lookup both give an empty list.
    return lookup->finished ? lookup->addresses : std::vector<std::string>{};
}

}  // namespace qm_platform
