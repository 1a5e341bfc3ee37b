// Known-folder identifiers, with the SDK's GUID values.
#pragma once
#include <windows.h>

extern "C" {
extern const KNOWNFOLDERID FOLDERID_ProgramData;
extern const KNOWNFOLDERID FOLDERID_ProgramFilesX64;
extern const KNOWNFOLDERID FOLDERID_ProgramFilesX86;
}
