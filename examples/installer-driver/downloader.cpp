#include "downloader.h"

#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "driver_command_line.h"
#include "line_splitter.h"

namespace {

// While the downloader runs, the pipe is looked at this often; a line is
// shown at most this late (lines come at most every 250 ms).
constexpr DWORD pollMs = 50;
// --validate-url-only makes no network access and reads no file.
constexpr DWORD urlCheckMs = 30000;

Win32Error lastError(const char* call) {
    return {call, GetLastError()};
}

Win32Error fullPath(const std::wstring& path, std::wstring& full, std::wstring* directory = nullptr) {
    std::vector<wchar_t> buffer(32768);
    wchar_t* name = nullptr;
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), &name);
    if (length == 0 || length >= buffer.size() || name == nullptr) return lastError("GetFullPathNameW");
    full.assign(buffer.data(), length);
    if (directory != nullptr) directory->assign(buffer.data(), name);
    return {};
}

// For messages only: the path as ASCII, anything else as "?".
std::string shown(const std::wstring& path) {
    std::string text;
    for (wchar_t c : path) text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return text;
}

// Runs program --validate-url-only url with nothing inherited and gives
// its exit code.
Win32Error checkUrl(const std::wstring& program, const std::string& url, DWORD& exitCode) {
    std::optional<std::wstring> commandLine =
        buildCommandLine(program, {L"--validate-url-only", std::wstring(url.begin(), url.end())});
    if (!commandLine) return {"CreateProcessW (the URL check)", ERROR_INVALID_NAME};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // null handles: it prints nothing
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine->data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        return lastError("CreateProcessW (the URL check)");
    }
    CloseHandle(process.hThread);
    const Handle checker(process.hProcess);
    if (WaitForSingleObject(checker.get(), urlCheckMs) != WAIT_OBJECT_0) {
        TerminateProcess(checker.get(), ERROR_TIMEOUT);
        return {"WaitForSingleObject (the URL check)", ERROR_TIMEOUT};
    }
    if (!GetExitCodeProcess(checker.get(), &exitCode)) return lastError("GetExitCodeProcess (the URL check)");
    return {};
}

}  // namespace

Win32Error createCancelEvent(CancelEvent& created) {
    // A taken name is another's event; a second draw gives a fresh one
    // (a collision of 128 random bits is no accident).
    for (int draw = 0; draw < 3; ++draw) {
        std::array<uint8_t, 16> bytes{};
        const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) return {"BCryptGenRandom", static_cast<DWORD>(status)};
        const std::wstring name = cancelEventName(bytes);
        Handle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
        if (!event.valid()) return lastError("CreateEventW");
        if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
        created.event = std::move(event);
        created.name = name;
        return {};
    }
    return {"CreateEventW", ERROR_ALREADY_EXISTS};
}

Win32Error loadReleaseDescription(const std::wstring& program, ReleaseDescription& release, std::string& refusal) {
    std::wstring full, directory;
    if (const Win32Error error = fullPath(program, full, &directory); error.call != nullptr) return error;
    const std::wstring path = directory + releaseDescriptionName;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return lastError("CreateFileW (the release description)");
    // One byte past the longest a description may be tells a longer one.
    std::string text(longestReleaseDescription + 1, '\0');
    size_t have = 0;
    for (DWORD count = 1; count > 0 && have < text.size(); have += count) {
        if (!ReadFile(file.get(), text.data() + have, static_cast<DWORD>(text.size() - have), &count, nullptr)) {
            return lastError("ReadFile (the release description)");
        }
    }
    text.resize(have);
    std::variant<ReleaseDescription, DescriptionFault> read = readReleaseDescription(text);
    if (const DescriptionFault* fault = std::get_if<DescriptionFault>(&read)) {
        refusal = describeFault(shown(path), *fault);
        return {};
    }
    DWORD exitCode = 0;
    const ReleaseDescription& found = std::get<ReleaseDescription>(read);
    if (const Win32Error error = checkUrl(full, found.url, exitCode); error.call != nullptr) return error;
    if (exitCode != 0) {
        refusal = describeFault(shown(path), {0, "the program beside it refuses its URL (exit code " +
                                                     std::to_string(exitCode) +
                                                     "): the description is another build's"});
        return {};
    }
    release = found;
    return {};
}

Win32Error cacheDirOf(const ReleaseDescription& release, std::wstring& cacheDir) {
    PWSTR programData = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) {
        CoTaskMemFree(programData);
        return {"SHGetKnownFolderPath (ProgramData)", ERROR_PATH_NOT_FOUND};
    }
    const std::string& below = release.cacheDirInProgramData;
    cacheDir = std::wstring(programData) + L"\\" + std::wstring(below.begin(), below.end());
    CoTaskMemFree(programData);
    return {};
}

Win32Error openLog(const std::wstring& path, Handle& log) {
    // The link itself is opened, not what it points to, and refused: so no
    // byte goes through a link planted at the log's path.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return lastError("CreateFileW (the log)");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return lastError("GetFileInformationByHandle (the log)");
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        return {"CreateFileW (the log: a link)", ERROR_ACCESS_DENIED};
    }
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_END)) return lastError("SetFilePointerEx (the log)");
    log = std::move(file);
    return {};
}

Win32Error startDownloader(const std::wstring& program, const std::wstring& cacheDir, const std::wstring& eventName,
                           Downloader& started) {
    std::wstring path;
    if (const Win32Error error = fullPath(program, path); error.call != nullptr) return error;
    std::optional<std::wstring> commandLine = buildCommandLine(
        path, {L"--cache-dir", cacheDir, L"--status", statusPathIn(cacheDir), L"--cancel-event", eventName});
    if (!commandLine) return {"CreateProcessW", ERROR_INVALID_NAME};

    // Not inheritable (null attributes): the downloader must not hold it.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return lastError("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return lastError("SetInformationJobObject");
    }

    // Both ends inheritable at first, then the read end not: the child must
    // hold only the write end, or the pipe would never end for the reader.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inheritable, 0)) return lastError("CreatePipe");
    Handle readEnd(reader), writeEnd(writer);
    if (!SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0)) return lastError("SetHandleInformation");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;  // it reads nothing
    startup.hStdOutput = writer;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // A new process group has Ctrl+C disabled and no console window of its
    // own shares none of this console's events: the person's Ctrl+C reaches
    // the installer alone, which asks the download to stop through the
    // event, so that the downloader reports "cancelled" and keeps what it
    // has for the next run. Suspended until it is in the job: an installer
    // killed before the assignment leaves a process that has done nothing.
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process)) {
        return lastError("CreateProcessW");
    }
    Handle child(process.hProcess);
    const Handle thread(process.hThread);
    if (!AssignProcessToJobObject(job.get(), child.get())) {
        const Win32Error error = lastError("AssignProcessToJobObject");
        TerminateProcess(child.get(), error.code);
        return error;
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const Win32Error error = lastError("ResumeThread");
        TerminateProcess(child.get(), error.code);
        return error;
    }
    started.job = std::move(job);
    started.process = std::move(child);
    started.output = std::move(readEnd);
    return {};
}

void readProgress(HANDLE output, HANDLE process, HANDLE log, ProgressFeed& feed) {
    LineSplitter splitter;
    char buffer[4096];
    std::optional<uint64_t> endedAt;
    for (;;) {
        DWORD available = 0;
        // 109: the pipe has ended; any other failure ends the reading too.
        if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available == 0) {
            // Empty after the end: all it wrote has been read.
            if (endedAt) break;
            if (WaitForSingleObject(process, pollMs) != WAIT_TIMEOUT) endedAt = GetTickCount64();
            continue;
        }
        DWORD count = 0;
        const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
        if (!ReadFile(output, buffer, wanted, &count, nullptr) || count == 0) break;
        if (log != nullptr) {
            DWORD written = 0;
            WriteFile(log, buffer, count, &written, nullptr);
        }
        const uint64_t now = GetTickCount64();
        for (const std::string& line : splitter.feed(std::string_view(buffer, count))) feed.accept(line, now);
        if (endedAt && now - *endedAt >= drainMs) break;
    }
    if (const std::string rest = splitter.rest(); !rest.empty()) feed.accept(rest, GetTickCount64());
}
