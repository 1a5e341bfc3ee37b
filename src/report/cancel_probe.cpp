#include "report/cancel_probe.h"

#include "app/failure.h"
#include "app/job_state.h"
#include "win32.h"

void throwIfCancelled() {
    // A failed wait reads as "not signalled": a probe must never turn a
    // platform hiccup into a cancellation.
    if (jobState.cancelEvent != INVALID_HANDLE_VALUE &&
        WaitForSingleObject(jobState.cancelEvent, 0) == WAIT_OBJECT_0) {
        raiseFailure(FailureKind::cancelled, ERROR_CANCELLED, false);
    }
}
