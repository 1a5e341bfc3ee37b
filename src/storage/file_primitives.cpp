#include "storage/file_primitives.h"

#include <vector>

#include "core/failure.h"

ScopedHandle openCheckedFile(const std::wstring& path, DWORD access, DWORD disposition, DWORD share) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the check below
    // sees it; without FILE_FLAG_BACKUP_SEMANTICS a directory cannot open.
    ScopedHandle file(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) raiseLastError();

    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) raiseLastError();
    // Judged on the open handle, so the file checked is the file used. A link count above 1 means
    // the same content has another name, perhaps outside this directory, through which it could be
    // changed.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks != 1) {
        raiseSystemFailure(ERROR_ACCESS_DENIED);
    }
    return file;
}

void requireWholeWrite(DWORD written, size_t expected) {
    // WriteFile can report success and still have written fewer bytes than asked.
    if (written != expected) raiseSystemFailure(ERROR_WRITE_FAULT);
}

bool pathExists(const std::wstring& path) {
    // False also covers a path whose attributes cannot be read for another reason than absence.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void requirePlainFileIfPresent(const std::wstring& path) {
    if (!pathExists(path)) return;
    openCheckedFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_READ);
}

void deleteFileIfPresent(const std::wstring& path) {
    if (!pathExists(path)) return;
    // The returned handle is a temporary that closes at the end of this statement. Held longer, it
    // would block the deletion, since it does not share delete access.
    openCheckedFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_READ);
    if (!DeleteFileW(path.c_str())) raiseLastError();
}

uint64_t fileSize(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) raiseLastError();
    return static_cast<uint64_t>(size.QuadPart);
}

void setFilePosition(HANDLE file, uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) raiseLastError();
}

void truncateFile(HANDLE file, uint64_t length) {
    setFilePosition(file, length);
    if (!SetEndOfFile(file)) raiseLastError();
}

namespace {

std::string readSmall(const std::wstring& path, bool oversizeIsEmpty) {
    if (!pathExists(path)) return {};
    ScopedHandle file = openCheckedFile(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    const uint64_t size = fileSize(file.get());
    if (size > smallFileLimit) {
        // An oversized record reads as empty, so a caller comparing it, such as
        // adoptSegmentsValidator, sees a mismatch and replaces it instead of failing.
        if (oversizeIsEmpty) return {};
        raiseSystemFailure(ERROR_INVALID_DATA);
    }

    std::string bytes(static_cast<size_t>(size), '\0');
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) raiseLastError();
    // Drops the zero padding if the read returned less than the size seen before.
    bytes.resize(read);
    return bytes;
}

}  // namespace

std::string readSmallFile(const std::wstring& path) {
    return readSmall(path, false);
}

std::string readStoredRecord(const std::wstring& path) {
    return readSmall(path, true);
}

void writeWholeFile(const std::wstring& path, const std::string& bytes) {
    // OPEN_ALWAYS leaves existing content alone, so a link or a file with a second name is refused
    // before anything is cut; CREATE_ALWAYS would empty it during the open.
    ScopedHandle file = openCheckedFile(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    truncateFile(file.get());
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) raiseLastError();
    requireWholeWrite(written, bytes.size());
    // Pushes the bytes out of the system's cache, so a write error that appears only then still
    // reaches the caller.
    if (!FlushFileBuffers(file.get())) raiseLastError();
}

std::wstring joinPath(const std::wstring& directory, const std::wstring& name) {
    std::wstring path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory).append(1, L'\\').append(name);
    return path;
}

std::wstring fullPathOf(const std::wstring& path) {
    // With no buffer, the call returns the size including the terminating null; the second call
    // returns the length without it. For "C:\a" that is 5, then 4, so a result of 5 or more below
    // means the text did not fit.
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) raiseLastError();
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
    if (written == 0) raiseLastError();
    // A relative path can grow if another thread changed the current
    // directory between the calls; refuse rather than return a cut path.
    if (written >= needed) raiseSystemFailure(ERROR_FILENAME_EXCED_RANGE);
    return std::wstring(buffer.data());
}

void requireRealDirectory(const std::wstring& path) {
    // This call describes a link itself, not its target, so a junction shows its reparse attribute
    // and is refused.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) raiseLastError();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        raiseSystemFailure(ERROR_ACCESS_DENIED);
    }
}
