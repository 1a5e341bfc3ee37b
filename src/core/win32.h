// The one header through which product code reaches the Win32 API. On the
// Linux build the same names come from platform/linux/include.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <winhttp.h>
