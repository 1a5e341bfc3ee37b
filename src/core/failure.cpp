#include "core/failure.h"

#include "core/win32.h"

void raiseFailure(FailureKind kind, uint32_t code, Retry retry) {
    throw Failure{kind, code, retry == Retry::yes};
}

void raiseBodyEndedEarly() {
    raiseFailure(FailureKind::network, ERROR_HANDLE_EOF, Retry::yes);
}

void raiseSystemFailure(uint32_t code) {
    raiseFailure(FailureKind::system, code, Retry::no);
}

void raiseLastError() {
    raiseSystemFailure(GetLastError());
}
