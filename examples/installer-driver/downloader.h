// Starting quellmark-download as an installer does, and reading what it
// reports. Failures come back as a Windows error code with the call's name.
#pragma once

#include <windows.h>

#include <string>

#include "handle.h"
#include "progress_feed.h"
#include "release_description.h"

struct Win32Error {
    const char* call = nullptr;  // null: no error
    DWORD code = ERROR_SUCCESS;
};

struct CancelEvent {
    Handle event;
    std::wstring name;
};

// A manual-reset event under a fresh random name of 128 bits: nobody can
// have made it first and so hold or signal it.
Win32Error createCancelEvent(CancelEvent& created);

// The release description beside program, read by the guide's rule and
// then confirmed by the program itself (--validate-url-only with its URL,
// which names the digest). A description that breaks the rule or that the
// program refuses leaves refusal set to the one message to show, naming
// the file and the first fault.
Win32Error loadReleaseDescription(const std::wstring& program, ReleaseDescription& release, std::string& refusal);

// <ProgramData>\ followed by the description's CACHE_DIR_IN_PROGRAMDATA.
Win32Error cacheDirOf(const ReleaseDescription& release, std::wstring& cacheDir);

// Opens the log for appending: a file or a new one, never a link (a
// symbolic link or junction, or a file with a second name) that would
// send the bytes elsewhere.
Win32Error openLog(const std::wstring& path, Handle& log);

struct Downloader {
    // Declared first, so closed last: closing it kills what is left of the
    // downloader and anything it started.
    Handle job;
    Handle process;
    Handle output;  // the read end of its standard output
};

// Starts program (a full path: no search that a planted program could
// win) for cacheDir and the named cancel event, suspended, in a job that
// kills it when the installer ends, then lets it run; its standard output
// goes into a pipe of which only it holds the write end.
Win32Error startDownloader(const std::wstring& program, const std::wstring& cacheDir, const std::wstring& eventName,
                           Downloader& started);

// How long reading goes on once the downloader has ended. Whatever it wrote
// is in the pipe by then (a write returns once its bytes are there), so the
// reads of what PeekNamedPipe shows take it all at once; the bound only
// stops a process that holds the pipe's write end after the downloader
// (one it started, or a handle leaked into another child) and goes on
// writing. Far inside the cancel grace.
constexpr DWORD drainMs = 2000;

// Reads the downloader's output, appending every byte to the log (when
// valid) and every line to the feed, until the downloader has ended and the
// pipe is empty or has ended, or drainMs after its end: never waits for the
// pipe's end alone, which another holder of its write end can put off for
// ever.
void readProgress(HANDLE output, HANDLE process, HANDLE log, ProgressFeed& feed);
