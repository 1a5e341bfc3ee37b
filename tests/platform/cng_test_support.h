// SHA-256 through the CNG calls, for tests that need a digest.
#pragma once

#include <string>
#include <vector>

#include "core/win32.h"

#include <bcrypt.h>

// Computes a SHA-256 digest through the BCrypt calls and returns it as lowercase hex. The provider
// is asked how large a hash object must be, the hash is created in a buffer of that size, the data
// goes in piece by piece, and the 32 finished bytes are turned into 64 digits. A failed step skips
// those that depend on it, yet what was opened is still released, hash before provider.
inline std::string hexOf(const unsigned char* bytes, size_t length) {
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[bytes[i] >> 4];
        hex += "0123456789abcdef"[bytes[i] & 15];
    }
    return hex;
}

// The digest of the bytes fed in pieces of the given sizes (cycled), or ""
// when a call fails.
inline std::string sha256Hex(const std::string& data, const std::vector<size_t>& pieces = {}) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return "";
    DWORD objectLength = 0;
    ULONG got = 0;
    std::string hex;
    if (BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                          sizeof objectLength, &got, 0) >= 0) {
        std::vector<UCHAR> object(objectLength, 0);
        BCRYPT_HASH_HANDLE hash = nullptr;
        if (BCryptCreateHash(algorithm, &hash, object.data(), objectLength, nullptr, 0, 0) >= 0) {
            bool ok = true;
            size_t done = 0;
            // Empty data skips the loop, and finishing at once gives the digest of no bytes.
            for (size_t turn = 0; ok && done < data.size(); ++turn) {
                // At least one size must be nonzero, or done would never advance.
                const size_t piece = pieces.empty() ? data.size() : pieces[turn % pieces.size()];
                const size_t length = std::min(piece, data.size() - done);
                auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done));
                ok = BCryptHashData(hash, bytes, static_cast<ULONG>(length), 0) >= 0;
                done += length;
            }
            UCHAR digest[32];
            if (ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0) hex = hexOf(digest, sizeof digest);
            BCryptDestroyHash(hash);
        }
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return hex;
}
