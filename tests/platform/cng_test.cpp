// The stand-in's CNG SHA-256: known digests, any split of the input, and the
// statuses of misuse that the program must never commit; its random bytes.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cng_test_support.h"

#include <ntstatus.h>

namespace {

// Checks digests, refusal statuses and random output of the BCrypt calls. The two digest tests go
// through sha256Hex, which opens and closes its own provider on each call and reports a failed
// call as an empty string. The misuse test instead holds one provider open over a table of
// deferred calls that share the object buffer, the digest buffer and the returned length. The
// random test passes no provider handle and selects the system generator by flag.
TEST(StandInCng, Sha256OfKnownVectors) {
    struct Row {
        const char* label;
        std::string input;
        const char* digest;
    };
    const std::vector<Row> rows = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(sha256Hex(row.input), row.digest);
        // The sizes work around the 64-byte block: 1 then 63 completes one block, 64 is exactly
        // one, 65 spills a byte into the next. "abc" is fed as 1 byte, then the remaining 2.
        EXPECT_EQ(sha256Hex(row.input, {1, 63, 64, 65, 131072}), row.digest);
    }
}

TEST(StandInCng, Sha256DoesNotDependOnHowTheInputIsSplit) {
    std::string data(1 << 20, '\0');
    uint32_t state = 12345;
    for (char& c : data) {
        // Unsigned arithmetic wraps, so the sequence is the same on every run. The top byte is
        // taken because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const std::string whole = sha256Hex(data);
    // Without this stop, a failure in both calls would compare "" with "" below and pass.
    ASSERT_EQ(whole.size(), 64u);
    // Each list is cycled until the 1048576 bytes are used up: {65535, 65537} makes eight pairs,
    // {999983} one large piece and a rest of 48593.
    const std::vector<std::vector<size_t>> splits = {{1, 2, 3, 4093}, {7, 4093}, {55, 56, 57}, {65535, 65537}, {131072}, {999983}};
    for (const std::vector<size_t>& split : splits) {
        SCOPED_TRACE(testing::Message() << "first piece " << split.front());
        EXPECT_EQ(sha256Hex(data, split), whole);
    }
}

// Each row is a call the program must never make; the stand-in refuses it
// as CNG does rather than hashing something else.
TEST(StandInCng, MisuseIsRefusedWithAStatus) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
    DWORD objectLength = 0;
    ULONG got = 0;
    ASSERT_EQ(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                sizeof objectLength, &got, 0),
              0);
    EXPECT_EQ(got, 4u);
    // A row below passes objectLength - 1, which would wrap to a huge value if this were zero.
    ASSERT_GT(objectLength, 0u);
    DWORD digestLength = 0;
    ASSERT_EQ(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                                sizeof digestLength, &got, 0),
              0);
    EXPECT_EQ(digestLength, 32u);

    std::vector<UCHAR> object(objectLength, 0);
    UCHAR digest[32];
    UCHAR byte = 'x';
    // A fresh hash for each row that needs one; destroyed after the row.
    auto withHash = [&](const std::function<NTSTATUS(BCRYPT_HASH_HANDLE)>& use) {
        // The row that overwrites the object leaves 0xAB behind in this shared buffer.
        std::fill(object.begin(), object.end(), 0);
        BCRYPT_HASH_HANDLE hash = nullptr;
        EXPECT_EQ(BCryptCreateHash(algorithm, &hash, object.data(), objectLength, nullptr, 0, 0), 0);
        const NTSTATUS status = use(hash);
        // Destroying must succeed even after the misuse in the row, including a finished hash or
        // an overwritten object.
        EXPECT_EQ(BCryptDestroyHash(hash), 0);
        return status;
    };
    struct Row {
        const char* label;
        // Stored rather than run while the table is built, so that each call happens inside the
        // loop, under its own label.
        std::function<NTSTATUS()> call;
        NTSTATUS expected;
    };
    const std::vector<Row> rows = {
        {"an unknown algorithm",
         [&] {
             BCRYPT_ALG_HANDLE other = nullptr;
             return BCryptOpenAlgorithmProvider(&other, L"MD5", nullptr, 0);
         },
         STATUS_NOT_FOUND},
        {"an unknown property",
         [&] { return BCryptGetProperty(algorithm, L"NoSuchProperty", digest, sizeof digest, &got, 0); },
         STATUS_NOT_SUPPORTED},
        {"a property into too small a buffer",
         [&] { return BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, digest, 2, &got, 0); },
         STATUS_BUFFER_TOO_SMALL},
        {"a hash object buffer one byte short",
         [&] {
             BCRYPT_HASH_HANDLE hash = nullptr;
             // Nothing is destroyed here, since the call is expected to create no hash.
             return BCryptCreateHash(algorithm, &hash, object.data(), objectLength - 1, nullptr, 0, 0);
         },
         STATUS_BUFFER_TOO_SMALL},
        {"a digest buffer of 31 bytes",
         [&] { return withHash([&](BCRYPT_HASH_HANDLE hash) { return BCryptFinishHash(hash, digest, 31, 0); }); },
         static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER)},
        {"hashing after the digest was taken",
         [&] {
             return withHash([&](BCRYPT_HASH_HANDLE hash) {
                 // Taking the digest must succeed and ends the hash's use: even one more byte is
                 // then refused as an invalid handle.
                 EXPECT_EQ(BCryptFinishHash(hash, digest, sizeof digest, 0), 0);
                 return BCryptHashData(hash, &byte, 1, 0);
             });
         },
         static_cast<NTSTATUS>(STATUS_INVALID_HANDLE)},
        {"a hash object overwritten while the hash lives",
         [&] {
             return withHash([&](BCRYPT_HASH_HANDLE hash) {
                 // The caller owns the memory the hash lives in, so it can be damaged while the
                 // handle stays open. The expected status therefore differs from that of a
                 // finished hash.
                 std::fill(object.begin(), object.end(), 0xAB);
                 return BCryptHashData(hash, &byte, 1, 0);
             });
         },
         static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const NTSTATUS status = row.call();
        EXPECT_EQ(status, row.expected);
        // Success means a status of zero or above, so this also proves that the expected codes
        // count as failures to callers testing only the sign.
        EXPECT_FALSE(BCRYPT_SUCCESS(status));
    }
    EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), 0);
}

// Wine only notes a flag it does not know; the stand-in refuses it, so that
// a caller never relies on a flag with a meaning of its own.
TEST(StandInCng, RandomBytesFillLongBuffersAndRefuseUnknownFlags) {
    // Beyond getrandom's 256-byte guarantee of a whole answer per call.
    std::vector<UCHAR> bytes(1 << 16, 0);
    ASSERT_EQ(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              0);
    size_t zeros = 0;
    // Only the last 4096 bytes are counted: random data gives about 4096 / 256 = 16 zeros, while
    // an untouched tail would give 4096.
    for (size_t i = bytes.size() - 4096; i < bytes.size(); ++i) zeros += bytes[i] == 0;
    EXPECT_LT(zeros, 64u) << "the end of the buffer was left unfilled";  // about 16 expected
    EXPECT_EQ(BCryptGenRandom(nullptr, bytes.data(), 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG), 0);
    // The valid flag stays set, so the refusal can only come from the added bit.
    EXPECT_EQ(BCryptGenRandom(nullptr, bytes.data(), 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG | 0x10),
              static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER));
}

}  // namespace
