#include "app/download_job.h"

#include "core/failure.h"
#include "core/win32.h"
#include "storage/cache_directory.h"

int32_t runDownloadJob() {
    prepareCacheDirectory();
    // The transfer has not been built yet: say so rather than pretend success.
    raiseSystemFailure(ERROR_CALL_NOT_IMPLEMENTED);
}
