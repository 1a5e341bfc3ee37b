#include "app/download_job.h"

#include "app/failure.h"
#include "win32.h"

int32_t runDownloadJob() {
    // The transfer has not been built yet: say so rather than pretend success.
    raiseSystemFailure(ERROR_CALL_NOT_IMPLEMENTED);
}
