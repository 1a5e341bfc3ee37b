#include "core/cancel_probe.h"

#include <utility>

#include "core/failure.h"
#include "core/win32.h"

namespace {

// Written once by the main thread before any worker starts, then only read.
EventHandle cancelEvent;

}  // namespace

void installCancelEvent(EventHandle event) {
    cancelEvent = std::move(event);
}

HANDLE cancelEventHandle() {
    return cancelEvent.get();
}

void throwIfCancelled() {
    // A failed wait reads as "not signalled": a probe must never turn a
    // platform hiccup into a cancellation.
    if (cancelEvent.valid() && WaitForSingleObject(cancelEvent.get(), 0) == WAIT_OBJECT_0) {
        raiseFailure(FailureKind::cancelled, ERROR_CANCELLED, Retry::no);
    }
}
