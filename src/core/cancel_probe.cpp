#include "core/cancel_probe.h"

#include "core/failure.h"
#include "core/job_state.h"
#include "core/win32.h"

void throwIfCancelled() {
    // A failed wait reads as "not signalled": a probe must never turn a
    // platform hiccup into a cancellation.
    if (jobState.cancelEvent.valid() && WaitForSingleObject(jobState.cancelEvent.get(), 0) == WAIT_OBJECT_0) {
        raiseFailure(FailureKind::cancelled, ERROR_CANCELLED, false);
    }
}
