// The validator records the program reads back from its cache: whatever
// bytes the single stream's record file holds, readStoredRecord returns them
// whole or, over 4,096 bytes, as empty; what sanitizeValidator keeps of them
// makes a well-formed If-Range line; and the segments' record built from a
// kept validator (segmentsValidatorText) always fits the limit it is read
// back under, with its five fields intact. Input: the record's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "core/release_info.h"
#include "core/win32.h"
#include "fuzz_support.h"
#include "segmented/segment_plan.h"
#include "segmented/segment_slot.h"
#include "storage/file_primitives.h"
#include "transfer/http_text.h"
#include "transfer/request_layer.h"

namespace {

// Laid down with POSIX calls, as whatever damaged it would have: the
// product's side is the read. A new file each time: ext4 starts writing
// out a file that is truncated and written again when it is closed
// (auto_da_alloc), which held the target to about 600 runs a second.
void writeRecord(const std::string& linuxPath, std::string_view bytes) {
    unlink(linuxPath.c_str());
    const int fd = open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, "record not created");
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    close(fd);
    FUZZ_CHECK(written == static_cast<ssize_t>(bytes.size()), "record not written");
}

std::string readBack(const std::wstring& path) {
    try {
        return readStoredRecord(path);
    } catch (const Failure& failure) {
        propertyBroken(__FILE__, __LINE__, "readStoredRecord returned",
                       "it failed with " + std::to_string(failure.code));
    }
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const size_t newline = text.find('\n');
        lines.push_back(text.substr(0, newline));
        if (newline == std::string_view::npos) return lines;
        text.remove_prefix(newline + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring recordPath = fuzzMachine().scratch + L"\\validator.txt";
    writeRecord(fuzzMachine().driveC + "/scratch/validator.txt", bytes);
    const std::string record = readBack(recordPath);
    FUZZ_CHECK(record == (size <= smallFileLimit ? bytes : std::string_view{}),
               "read back " + std::to_string(record.size()) + " of " + std::to_string(size) + " bytes");

    // The single stream sends what it kept as If-Range, on a resumed range.
    const std::string validator = sanitizeValidator(record);
    const std::vector<std::wstring> lines = checkedHeaderLines(requestHeaders(L"1000-", validator));
    if (!validator.empty()) FUZZ_CHECK(lines.back() == L"If-Range: " + widenAscii(validator), printable(validator));

    // The segments' record: written once the probe has a validator, then
    // compared with what readStoredRecord gives, which is the whole record
    // up to the limit (above) and nothing beyond it.
    const std::wstring digest(releaseInfo.expectedSha256);
    for (const uint64_t payloadSize : {releaseInfo.expectedSize, uint64_t{UINT64_MAX}}) {
        const std::string text = segmentsValidatorText(digest, payloadSize, validator);
        FUZZ_CHECK(text.size() <= smallFileLimit, "a segments record of " + std::to_string(text.size()) + " bytes");
        const std::vector<std::string_view> fields = linesOf(text);
        FUZZ_CHECK(fields.size() == 5 && fields[0] == "ZTR_SEGMENTS_V1" && fields[2] == std::to_string(payloadSize) &&
                       fields[3] == std::to_string(segmentCount) && fields[4] == validator,
                   "segments record fields: " + printable(text));
        FUZZ_CHECK(widenAscii(fields[1]) == digest, "digest field: " + printable(text));
    }
    return 0;
}
