#include "downloader.h"

#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <vector>

#include "driver_command_line.h"
#include "line_splitter.h"
#include "release_description.h"

namespace {

Win32Error lastError(const char* call) {
    return {call, GetLastError()};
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

Win32Error cacheDirFromRelease(const std::wstring& program, std::wstring& cacheDir) {
    std::vector<wchar_t> full(32768);
    wchar_t* name = nullptr;
    const DWORD length = GetFullPathNameW(program.c_str(), static_cast<DWORD>(full.size()), full.data(), &name);
    if (length == 0 || length >= full.size() || name == nullptr) return lastError("GetFullPathNameW");
    const std::wstring path = std::wstring(full.data(), name) + releaseDescriptionName;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return lastError("CreateFileW (the release description)");
    // The file is a few hundred bytes; more than this is no description.
    std::string text(65536, '\0');
    DWORD count = 0;
    if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &count, nullptr)) {
        return lastError("ReadFile (the release description)");
    }
    text.resize(count);
    const std::optional<std::wstring> below = cacheDirInProgramData(text);
    if (!below) return {"the release description's CACHE_DIR_IN_PROGRAMDATA", ERROR_INVALID_DATA};
    PWSTR programData = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) {
        CoTaskMemFree(programData);
        return {"SHGetKnownFolderPath (ProgramData)", ERROR_PATH_NOT_FOUND};
    }
    cacheDir = std::wstring(programData) + L"\\" + *below;
    CoTaskMemFree(programData);
    return {};
}

Win32Error startDownloader(const std::wstring& program, const std::wstring& cacheDir, const std::wstring& eventName,
                           Downloader& started) {
    std::vector<wchar_t> full(32768);
    const DWORD length = GetFullPathNameW(program.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return lastError("GetFullPathNameW");
    const std::wstring path(full.data(), length);
    std::optional<std::wstring> commandLine = buildCommandLine(
        path, {L"--cache-dir", cacheDir, L"--status", statusPathIn(cacheDir), L"--cancel-event", eventName});
    if (!commandLine) return {"CreateProcessW", ERROR_INVALID_NAME};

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
    // has for the next run.
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        return lastError("CreateProcessW");
    }
    CloseHandle(process.hThread);
    started.process = Handle(process.hProcess);
    started.output = std::move(readEnd);
    return {};
}

void readProgress(HANDLE output, HANDLE log, ProgressFeed& feed) {
    LineSplitter splitter;
    char buffer[4096];
    DWORD count = 0;
    // The end of the pipe (109) or any other failure ends the reading.
    while (ReadFile(output, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        if (log != nullptr) {
            DWORD written = 0;
            WriteFile(log, buffer, count, &written, nullptr);
        }
        const uint64_t now = GetTickCount64();
        for (const std::string& line : splitter.feed(std::string_view(buffer, count))) feed.accept(line, now);
    }
    if (const std::string rest = splitter.rest(); !rest.empty()) feed.accept(rest, GetTickCount64());
}
