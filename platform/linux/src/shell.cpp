// Known folders at the places Windows uses by default; a setting can make a
// lookup fail, as a broken shell would.
#include <stdlib.h>

#include <cstring>
#include <cwchar>

#include <knownfolders.h>

#include "internal.h"
#include "settings.h"

extern "C" {
// Answers known-folder lookups by matching the requested id against three ids and returning a
// fixed Windows path in a newly allocated block. Each match also picks a short name, by which the
// settings can make that one lookup fail.
const KNOWNFOLDERID FOLDERID_ProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
const KNOWNFOLDERID FOLDERID_ProgramFilesX64 = {
    0x6D809377, 0x6AF0, 0x444B, {0x89, 0x57, 0xA3, 0x77, 0x3F, 0x02, 0x20, 0x0E}};
const KNOWNFOLDERID FOLDERID_ProgramFilesX86 = {
    0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
}

namespace {

bool sameGuid(const GUID& a, const GUID& b) {
    // A GUID is 4 + 2 + 2 + 8 = 16 bytes with no padding, so comparing raw bytes compares exactly
    // its fields.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

extern "C" HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
    *path = nullptr;
    const wchar_t* folder = nullptr;
    const char* name = nullptr;
    if (sameGuid(id, FOLDERID_ProgramData)) {
        folder = L"C:\\ProgramData";
        name = "ProgramData";
    } else if (sameGuid(id, FOLDERID_ProgramFilesX64)) {
        folder = L"C:\\Program Files";
        name = "ProgramFilesX64";
    } else if (sameGuid(id, FOLDERID_ProgramFilesX86)) {
        folder = L"C:\\Program Files (x86)";
        name = "ProgramFilesX86";
    } else {
        return E_INVALIDARG;
    }
    // Asked before anything is allocated, so a forced failure leaves the caller's pointer null
    // with nothing to free.
    if (qm_platform::knownFolderFails(name)) return E_FAIL;
    const size_t length = std::wcslen(folder);
    // The extra element holds the terminator: "C:\ProgramData" has 14 characters, so 15 four-byte
    // units, 60 bytes. No pointer to the block is kept here, so releasing it falls to the caller.
    auto* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return static_cast<HRESULT>(0x8007000EL);  // E_OUTOFMEMORY
    std::memcpy(copy, folder, (length + 1) * sizeof(wchar_t));
    *path = copy;
    return S_OK;
}
