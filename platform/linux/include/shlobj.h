// Shell known-folder lookup.
#pragma once
#include <windows.h>
#include <knownfolders.h>

extern "C" {
// The caller releases path with CoTaskMemFree, even after a failure.
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
}
