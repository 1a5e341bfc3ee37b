// The one machine-wide cache directory, ProgramData, Quellmark, InstallerCache,
// then the expected SHA-256; each level created with full control for SYSTEM and
// Administrators alone and checked, existing or new, before anything in it
// is trusted. Throws Failure.
#pragma once

#include <string>

#include "storage/cache_paths.h"

// Resolves the given directory, which must be the one allowed cache directory
// for that digest, creates and checks every level, and returns its paths.
CachePaths prepareCacheDirectory(const std::wstring& cacheDir, const std::wstring& expectedSha256);

// The path is "X:\..." on a fixed drive, without a stream suffix, and it and
// each ancestor below the root are real directories.
void requireFixedDrivePath(const std::wstring& path);

// Creates one level with the cache descriptor, or accepts an existing one,
// then verifies it.
void createSecureDirectory(const std::wstring& path);

// Owner Administrators or LocalSystem; no write-like right for anybody else,
// inherit-only ACEs included.
void verifyCacheDirectorySecurity(const std::wstring& path);

// The drive root and every level down to the path itself (ProgramData): owner
// Administrators, LocalSystem or TrustedInstaller, and nobody else may replace
// a child or rewrite the rules there (inherit-only ACEs grant nothing on the
// folder itself).
void verifyAncestorSecurity(const std::wstring& path);
