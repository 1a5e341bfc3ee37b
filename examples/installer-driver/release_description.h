// The release description that the downloader's build writes beside it
// (quellmark-release.ini, docs/integration.md): the cache directory below
// ProgramData, the one value this installer takes from it. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// CACHE_DIR_IN_PROGRAMDATA of the QUELLMARK_RELEASE section, as Windows'
// profile calls read it (CRLF or LF, ";" comments, the first occurrence);
// nothing unless it is a relative path of plain names (letters, digits,
// ".", "-", "_"; no "." or ".." name) of at most 200 characters.
std::optional<std::wstring> cacheDirInProgramData(std::string_view description);

constexpr const wchar_t* releaseDescriptionName = L"quellmark-release.ini";
