// What the cache check, its ancestor check and the install-directory check
// share: one walk over a full path's levels and one way to refuse a path.
#pragma once

#include <functional>
#include <string>

// Every path the program refuses for its form or place fails as system 161
// (ERROR_BAD_PATHNAME).
[[noreturn]] void raiseBadPath();

// A colon after the drive letter names an alternate data stream.
bool namesAStream(const std::wstring& path);

// "X:\" of a path "X:\...", which must lie on a fixed drive; else bad path.
std::wstring requireFixedDriveRoot(const std::wstring& path);

// Calls visit with each level of a full path "X:\a\b" below its drive root,
// from the top down: "X:\a", then "X:\a\b", the path itself last.
void forEachLevel(const std::wstring& path, const std::function<void(const std::wstring&)>& visit);
