#include "app/cleanup.h"

#include "app/failure.h"
#include "win32.h"

int32_t runCleanup() {
    raiseSystemFailure(ERROR_CALL_NOT_IMPLEMENTED);
}
