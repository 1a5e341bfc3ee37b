#include "storage/path_levels.h"

#include "core/failure.h"
#include "core/win32.h"

void raiseBadPath() {
    raiseSystemFailure(ERROR_BAD_PATHNAME);
}

bool namesAStream(const std::wstring& path) {
    return path.size() >= 3 && path.find(L':', 2) != std::wstring::npos;
}

std::wstring requireFixedDriveRoot(const std::wstring& path) {
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') raiseBadPath();
    const std::wstring root{path[0], L':', L'\\'};
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) raiseBadPath();
    return root;
}

void forEachLevel(const std::wstring& path, const std::function<void(const std::wstring&)>& visit) {
    for (size_t slash = path.find(L'\\', 3); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
        visit(path.substr(0, slash));
    }
    visit(path);
}
