#include "segmented/segment_files.h"

#include "core/cache_files.h"
#include "core/failure.h"
#include "storage/file_primitives.h"

// segmentPath indexes the name array unchecked, so every index below segmentCount needs a name.
static_assert(std::size(cacheFile::segments) == segmentCount);

std::wstring segmentPath(const std::wstring& cacheDir, unsigned index) {
    return joinPath(cacheDir, cacheFile::segments[index]);
}

std::wstring segmentsValidatorPath(const std::wstring& cacheDir) {
    return joinPath(cacheDir, cacheFile::segmentValidator);
}

namespace {

// A scanner or a backup agent that reads a file without FILE_SHARE_DELETE
// keeps it from being deleted (32) while it holds it, but still lets it be
// written: emptied, the file gives its room back and holds no bytes that a
// later scan could resume from.
void deleteOrEmpty(const std::wstring& path) {
    if (!pathExists(path)) return;
    openCheckedFile(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_READ);
    if (DeleteFileW(path.c_str())) return;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION) raiseSystemFailure(error);
    ScopedHandle file = openCheckedFile(path, GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    truncateFile(file.get());
}

template <typename Removal>
void bestEffort(Removal removal) {
    try {
        removal();
    } catch (const Failure&) {
        // Neither deleted nor emptied (held by a process that lets nobody
        // write, or no plain file): it stays for a later run's rules or for
        // cleanup mode.
    }
}

}  // namespace

void removeSegmentFiles(const std::wstring& cacheDir) {
    for (unsigned index = 0; index < segmentCount; ++index) deleteFileIfPresent(segmentPath(cacheDir, index));
    deleteFileIfPresent(segmentsValidatorPath(cacheDir));
}

void discardSegmentFiles(const std::wstring& cacheDir) {
    for (unsigned index = 0; index < segmentCount; ++index) deleteOrEmpty(segmentPath(cacheDir, index));
    deleteFileIfPresent(segmentsValidatorPath(cacheDir));
}

void removeMergedSegmentFile(const std::wstring& path) {
    // Left whole, the file still holds its segment's true bytes: a later scan
    // resumes it as complete, or, once the merge has gone past it, finds no
    // prefix to trust (its successors' files are gone).
    bestEffort([&] { deleteOrEmpty(path); });
}

void removeLeftSegmentFiles(const std::wstring& cacheDir) {
    // A file left whole stays beside its validator file and holds the true
    // bytes of its segment; discarding another version's empties it or fails.
    for (unsigned index = 0; index < segmentCount; ++index) {
        bestEffort([&] { deleteOrEmpty(segmentPath(cacheDir, index)); });
    }
    bestEffort([&] { deleteFileIfPresent(segmentsValidatorPath(cacheDir)); });
}
