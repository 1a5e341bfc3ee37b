/*
 * Hashes a file block by block through CNG and prints the digest as hex. One file handle stays
 * open from the size check to the last read. Failures leave as exceptions, so an empty result
 * means a size mismatch and nothing else.
 */
#include "storage/digest.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cancel_probe.h"
#include "core/failure.h"
#include "core/owner.h"
#include "storage/file_primitives.h"

namespace {

// CNG's NTSTATUS values are not Windows error codes; every CNG failure is 1.
void requireCngSuccess(NTSTATUS status) {
    if (status < 0) raiseSystemFailure(ERROR_INVALID_FUNCTION);
}

}  // namespace

std::wstring sha256File(const std::wstring& path, uint64_t expectedSize) {
    // Sharing for reading only keeps others from opening the file for writing between the size
    // check and the last read.
    ScopedHandle file = openCheckedFile(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    if (fileSize(file.get()) != expectedSize) return {};

    AlgorithmHandle algorithm;
    requireCngSuccess(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    DWORD objectLength = 0;
    ULONG written = 0;
    requireCngSuccess(BCryptGetProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                        sizeof(objectLength), &written, 0));
    // Declared before hash, so when an exception unwinds, the hash goes first, while its memory
    // still exists.
    std::vector<UCHAR> hashObject(objectLength, 0);
    HashHandle hash;
    requireCngSuccess(BCryptCreateHash(algorithm.get(), hash.put(), hashObject.data(), objectLength, nullptr, 0, 0));

    const auto buffer = std::make_unique<UCHAR[]>(digestReadSize);
    UCHAR digest[32] = {};
    for (;;) {
        throwIfCancelled();
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.get(), digestReadSize, &read, nullptr)) raiseLastError();
        // A successful read of 0 bytes is the end of the file; an empty file comes here at once
        // and gets the digest of no data.
        if (read == 0) {
            requireCngSuccess(BCryptFinishHash(hash.get(), digest, sizeof(digest), 0));
            break;
        }
        requireCngSuccess(BCryptHashData(hash.get(), buffer.get(), read, 0));
    }
    // The hash lives in hashObject: destroy it before that buffer goes.
    hash.reset();
    algorithm.reset();

    static constexpr wchar_t hexDigits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(64);
    // The high half comes first: 0xA7 becomes "a7", and 32 octets fill the 64 reserved characters.
    for (UCHAR octet : digest) {
        text.push_back(hexDigits[octet >> 4]);
        text.push_back(hexDigits[octet & 0x0F]);
    }
    return text;
}
