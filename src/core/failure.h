// The one exception record for every reportable failure, and the two empty
// signals of the segmented download. Only the entry point turns a Failure
// into output and an exit code.
#pragma once

#include <cstdint>

enum class FailureKind : int32_t {
    cancelled = 2,
    network = 3,
    integrity = 4,
    system = 5,
    configuration = 6,
};

struct Failure {
    FailureKind kind;
    uint32_t code;
    bool retryable;
};

// The segmented path cannot be used here; the caller falls back to one stream.
struct ParallelUnavailable {};
// A segment worker was asked to stop; the coordinator reports the cause.
struct WorkerStopped {};

// ERROR_UNHANDLED_EXCEPTION: stands for an exception that is not a Failure.
// Spelled out because mingw-w64's winerror.h lacks the name.
inline constexpr uint32_t unhandledExceptionCode = 574;

[[noreturn]] void raiseFailure(FailureKind kind, uint32_t code, bool retryable);

// A local failure (kind system, never retryable) with a fixed code.
[[noreturn]] void raiseSystemFailure(uint32_t code);

// A local failure carrying GetLastError(); call it right after the failing call.
[[noreturn]] void raiseLastError();
