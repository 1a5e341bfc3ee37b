#include "storage/install_directory.h"

#include "app/failure.h"
#include "win32.h"

int32_t validateInstallDirectory(const std::wstring&) {
    raiseSystemFailure(ERROR_CALL_NOT_IMPLEMENTED);
}

void verifyInstallDirectorySecurity(const std::wstring&) {
    raiseSystemFailure(ERROR_CALL_NOT_IMPLEMENTED);
}
