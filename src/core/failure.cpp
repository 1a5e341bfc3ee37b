/*
 * Builds and throws every Failure through raiseFailure; the two system helpers fix kind and
 * retryable.
 */
#include "core/failure.h"

#include "core/win32.h"

void raiseFailure(FailureKind kind, uint32_t code, bool retryable) {
    throw Failure{kind, code, retryable};
}

void raiseSystemFailure(uint32_t code) {
    raiseFailure(FailureKind::system, code, false);
}

void raiseLastError() {
    raiseSystemFailure(GetLastError());
}
