#include "app/download_job.h"

#include "app/failure.h"
#include "storage/cache_directory.h"
#include "win32.h"

int32_t runDownloadJob() {
    prepareCacheDirectory();
    // The transfer has not been built yet: say so rather than pretend success.
    raiseSystemFailure(ERROR_CALL_NOT_IMPLEMENTED);
}
