// The one loop that moves a response body into a file, for the single stream
// and the segment workers alike: read, bound, write, count, checkpoint.
#pragma once

#include <cstdint>
#include <functional>

#include "core/win32.h"
#include "transfer/request_layer.h"

// A transfer that runs longer than this fails with ERROR_TIMEOUT (retryable):
// a stalled trickle must not hold the installer for ever.
inline constexpr uint64_t transferLimitMs = 1800000;

struct BodyCopyHooks {
    // Before every read: a cancellation or a stop request throws from here.
    std::function<void()> checkpoint;
    // After every chunk written, with the body bytes written so far.
    std::function<void(uint64_t written)> counted;
};

// Copies the body into file at its current position, then flushes it. A chunk
// that would take the body past expectedBody fails integrity 200004 before it
// is written; a body that ends short fails network 38 (retryable); a copy
// that runs past transferLimitMs fails network 1460 (retryable).
void copyBody(HttpRequest& http, HANDLE file, uint64_t expectedBody, const BodyCopyHooks& hooks);
