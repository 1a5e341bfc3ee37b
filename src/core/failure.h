// The one exception record for every reportable failure. Only the entry
// point turns a Failure into output and an exit code.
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

// The synthetic codes of the HTTP exchange, beside the Windows error codes,
// each with the kind it travels as. None is retryable except where it says so.
namespace failureCode {
// network: a partial response whose Content-Range is missing, malformed or not
// the asked range, or a partial response to a request for the whole file.
inline constexpr uint32_t contentRangeMismatch = 200001;
// network, retryable (the partial file is discarded first): a resumed request
// met a server whose validator is no longer the stored one.
inline constexpr uint32_t validatorChanged = 200002;
// network: a Content-Length that is not plain decimal or not the asked length.
inline constexpr uint32_t contentLengthMismatch = 200003;
// integrity in a transfer: more bytes than the range or the payload allows.
// network at the range probe: more than the one byte it asked for.
inline constexpr uint32_t bodyTooLong = 200004;
// network: a Content-Encoding other than "identity".
inline constexpr uint32_t contentEncoded = 200005;
// network: the server answered with a status the request does not accept.
constexpr uint32_t httpStatus(uint32_t status) {
    return 100000 + status;
}
}  // namespace failureCode

// ERROR_UNHANDLED_EXCEPTION: stands for an exception that is not a Failure.
// Spelled out because mingw-w64's winerror.h lacks the name.
inline constexpr uint32_t unhandledExceptionCode = 574;

// Whether a new attempt may cure a failure, named wherever one is raised.
enum class Retry : bool { no = false, yes = true };

[[noreturn]] void raiseFailure(FailureKind kind, uint32_t code, Retry retry);

// The body ended before the bytes it was to carry (network, 38
// ERROR_HANDLE_EOF, retryable): the next attempt resumes from what came.
[[noreturn]] void raiseBodyEndedEarly();

// A local failure (kind system, never retryable) with a fixed code.
[[noreturn]] void raiseSystemFailure(uint32_t code);

// A local failure carrying GetLastError(); call it right after the failing call.
[[noreturn]] void raiseLastError();
