// CNG's SHA-256 on OpenSSL's libcrypto (EVP). The digest state is an EVP
// context kept with the hash handle. The hash object buffer that the caller
// hands to BCryptCreateHash is used as Windows uses it, as the object's home
// until BCryptDestroyHash: the stand-in marks it on creation, checks the mark
// on every call and clears it on destruction. So a buffer that is too small
// is refused, one that is overwritten while the hash lives makes the next
// call fail, and one freed before BCryptDestroyHash is a use-after-free that
// AddressSanitizer reports, where Windows would compute with freed memory.
// Random bytes come from the kernel's generator (getrandom), as Windows'
// system-preferred generator is the kernel's own.
#include <bcrypt.h>
#include <ntstatus.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "handle_table.h"

namespace qm_platform {
namespace {

constexpr unsigned char objectMark[16] = {'Q', 'M', ' ', 'S', 'H', 'A', '-', '2', '5', '6', ' ', 'h', 'a', 's', 'h', 0};
// What "ObjectLength" reports: room for the mark, and more, so that a caller
// who allocates a fixed size instead of asking is likely to be caught.
constexpr ULONG hashObjectLength = 256;
constexpr ULONG sha256Length = 32;

struct CngObject {
    virtual ~CngObject() = default;
};

struct AlgorithmProvider final : CngObject {};

struct HashObject final : CngObject {
    std::shared_ptr<AlgorithmProvider> provider;
    std::mutex mutex;  // one call at a time on the digest
    EVP_MD_CTX* context = nullptr;
    PUCHAR object = nullptr;          // the caller's buffer, or ownObject's
    std::vector<UCHAR> ownObject;     // when the caller gave no buffer
    bool finished = false;
    ~HashObject() override { EVP_MD_CTX_free(context); }

    bool markIntact() const { return std::memcmp(object, objectMark, sizeof objectMark) == 0; }
};

// Never destroyed: handles may still be closed while the process exits.
HandleTable<CngObject>& cngObjects() {
    static auto* table = new HandleTable<CngObject>();
    return *table;
}

NTSTATUS status(DWORD value) {
    return static_cast<NTSTATUS>(value);
}

const NTSTATUS invalidHandle = status(STATUS_INVALID_HANDLE);
const NTSTATUS invalidParameter = status(STATUS_INVALID_PARAMETER);

}  // namespace
}  // namespace qm_platform

using namespace qm_platform;

extern "C" NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                                       LPCWSTR implementation, ULONG flags) {
    if (algorithm == nullptr || algorithmId == nullptr || flags != 0) return invalidParameter;
    if (std::wcscmp(algorithmId, BCRYPT_SHA256_ALGORITHM) != 0 || implementation != nullptr) return STATUS_NOT_FOUND;
    *algorithm = cngObjects().add(std::make_shared<AlgorithmProvider>());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                                             ULONG outputLength, ULONG* resultLength, ULONG flags) {
    if (cngObjects().find(object) == nullptr) return invalidHandle;
    if (property == nullptr || resultLength == nullptr || flags != 0) return invalidParameter;
    ULONG value = 0;
    if (std::wcscmp(property, BCRYPT_OBJECT_LENGTH) == 0) {
        value = hashObjectLength;
    } else if (std::wcscmp(property, BCRYPT_HASH_LENGTH) == 0) {
        value = sha256Length;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    *resultLength = sizeof value;
    if (output == nullptr) return STATUS_SUCCESS;  // a size query
    if (outputLength < sizeof value) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(output, &value, sizeof value);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                                            ULONG hashObjectLength_, PUCHAR secret, ULONG secretLength, ULONG flags) {
    std::shared_ptr<AlgorithmProvider> provider = cngObjects().find<AlgorithmProvider>(algorithm);
    if (provider == nullptr) return invalidHandle;
    if (hash == nullptr || secret != nullptr || secretLength != 0 || flags != 0) return invalidParameter;
    if (hashObject == nullptr && hashObjectLength_ != 0) return invalidParameter;
    if (hashObject != nullptr && hashObjectLength_ < hashObjectLength) return STATUS_BUFFER_TOO_SMALL;

    auto object = std::make_shared<HashObject>();
    object->context = EVP_MD_CTX_new();
    if (object->context == nullptr || EVP_DigestInit_ex(object->context, EVP_sha256(), nullptr) != 1) {
        return status(STATUS_NO_MEMORY);
    }
    if (hashObject == nullptr) {
        object->ownObject.resize(hashObjectLength);
        hashObject = object->ownObject.data();
    }
    object->object = hashObject;
    std::memcpy(object->object, objectMark, sizeof objectMark);
    object->provider = std::move(provider);
    *hash = cngObjects().add(std::move(object));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputLength, ULONG flags) {
    std::shared_ptr<HashObject> object = cngObjects().find<HashObject>(hash);
    if (object == nullptr) return invalidHandle;
    if ((input == nullptr && inputLength != 0) || flags != 0) return invalidParameter;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->finished) return invalidHandle;
    if (!object->markIntact()) return invalidParameter;
    if (inputLength != 0 && EVP_DigestUpdate(object->context, input, inputLength) != 1) return invalidParameter;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputLength, ULONG flags) {
    std::shared_ptr<HashObject> object = cngObjects().find<HashObject>(hash);
    if (object == nullptr) return invalidHandle;
    if (output == nullptr || outputLength != sha256Length || flags != 0) return invalidParameter;
    std::lock_guard<std::mutex> lock(object->mutex);
    if (object->finished) return invalidHandle;
    if (!object->markIntact()) return invalidParameter;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(object->context, output, &length) != 1 || length != sha256Length) return invalidParameter;
    object->finished = true;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    std::shared_ptr<HashObject> object = cngObjects().remove<HashObject>(hash);
    if (object == nullptr) return invalidHandle;
    std::lock_guard<std::mutex> lock(object->mutex);
    std::memset(object->object, 0, sizeof objectMark);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    if (flags != 0) return invalidParameter;
    if (cngObjects().remove<AlgorithmProvider>(algorithm) == nullptr) return invalidHandle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG bufferLength,
                                           ULONG flags) {
    // No RNG provider can be opened here, so a handle is never the right
    // kind; without one, CNG needs the system-preferred flag.
    if (algorithm != nullptr || (flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return invalidHandle;
    if (buffer == nullptr || flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG) return invalidParameter;
    ULONG done = 0;
    while (done < bufferLength) {
        const ssize_t count = getrandom(buffer + done, bufferLength - done, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return STATUS_UNSUCCESSFUL;
        }
        done += static_cast<ULONG>(count);
    }
    return STATUS_SUCCESS;
}
