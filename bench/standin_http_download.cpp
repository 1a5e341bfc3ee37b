// Downloads one URL through the Linux stand-in's WinHTTP in 64 KiB reads, as
// the program's transfer loops do, and prints the byte count, the seconds
// taken and (with --sha256) the digest computed through the stand-in's CNG.
// With --pause-ms N it sleeps N ms after each read, to watch memory stay
// flat while the server could send far faster (peak RSS is printed).
//
//   standin_http_download URL [--sha256] [--pause-ms N]
//
// Settings as for the program: QM_PLATFORM_CONNECT_TO, SSL_CERT_FILE.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <bcrypt.h>
#include <winhttp.h>

namespace {

// Reads the thread's last error at once, so it must be called before any other call can change it.
// The 1 it returns becomes the exit code of main.
int failed(const char* what) {
    std::fprintf(stderr, "%s failed: %u\n", what, static_cast<unsigned>(GetLastError()));
    return 1;
}

}  // namespace

// Each failure returns straight away and leaves open handles to the end of the process; only a
// full run closes them itself.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: standin_http_download URL [--sha256] [--pause-ms N]\n");
        return 2;
    }
    bool digest = false;
    int pauseMs = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sha256") == 0) digest = true;
        // The value is taken only if a word follows, and ++i keeps it from being read as an
        // option. Text that is no number gives 0 from atoi, which means no pause.
        if (std::strcmp(argv[i], "--pause-ms") == 0 && i + 1 < argc) pauseMs = std::atoi(argv[++i]);
    }
    const std::string narrowUrl = argv[1];
    const std::wstring url(narrowUrl.begin(), narrowUrl.end());

    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url instead of
    // copying. The parts are therefore not null-terminated, and url must outlive them.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failed("WinHttpCrackUrl");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                                std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    // Started before the session is opened, so the seconds cover connecting and any pauses as well
    // as the transfer.
    const auto start = std::chrono::steady_clock::now();
    HINTERNET session = WinHttpOpen(L"standin-bench", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    if (session == nullptr) return failed("WinHttpOpen");
    // Milliseconds to resolve, connect, send and receive, in that order.
    WinHttpSetTimeouts(session, 5000, 10000, 10000, 5000);
    DWORD tls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, sizeof tls12)) return failed("option");
    HINTERNET connection = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
    if (connection == nullptr) return failed("WinHttpConnect");
    // The scheme, not the port, decides on TLS.
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", object.c_str(), nullptr, nullptr, nullptr,
                                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return failed("WinHttpOpenRequest");
    // The length -1 means that the header string is null-terminated. Asking for identity keeps the
    // server from compressing, so the bytes counted and hashed are those of the file itself.
    if (!WinHttpSendRequest(request, L"Accept-Encoding: identity\r\n", static_cast<DWORD>(-1), nullptr, 0, 0, 0)) {
        return failed("WinHttpSendRequest");
    }
    if (!WinHttpReceiveResponse(request, nullptr)) return failed("WinHttpReceiveResponse");
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    // The number flag yields a DWORD instead of text. An error status does not stop the run: its
    // body is read like any other, and the printed status tells them apart.
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &statusSize,
                        nullptr);

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Working memory that the hash object uses until it is destroyed, so it must not be resized or
    // freed before then.
    std::vector<UCHAR> hashObject;
    if (digest) {
        DWORD objectLength = 0;
        ULONG got = 0;
        if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
            BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                              sizeof objectLength, &got, 0) < 0) {
            return failed("CNG");
        }
        hashObject.assign(objectLength, 0);
        if (BCryptCreateHash(algorithm, &hash, hashObject.data(), objectLength, nullptr, 0, 0) < 0) {
            return failed("BCryptCreateHash");
        }
    }

    std::vector<unsigned char> chunk(65536);
    unsigned long long total = 0;
    for (;;) {
        DWORD count = 0;
        if (!WinHttpReadData(request, chunk.data(), static_cast<DWORD>(chunk.size()), &count)) {
            return failed("WinHttpReadData");
        }
        // A successful read of zero bytes marks the end of the body.
        if (count == 0) break;
        total += count;
        if (digest && BCryptHashData(hash, chunk.data(), count, 0) < 0) return failed("BCryptHashData");
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    std::string hex;
    if (digest) {
        UCHAR value[32];
        if (BCryptFinishHash(hash, value, sizeof value, 0) < 0) return failed("BCryptFinishHash");
        // The hash goes before the provider it was created from.
        BCryptDestroyHash(hash);
        BCryptCloseAlgorithmProvider(algorithm, 0);
        for (UCHAR byte : value) {
            // High half first, so the byte 0x3f becomes "3f".
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 15];
        }
    }
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // MB here is a million bytes, while the peak is in KiB, as Linux reports ru_maxrss. Without
    // --sha256 the last field is empty.
    std::printf("status %u bytes %llu seconds %.3f MB/s %.1f peak_rss_kib %ld %s\n", static_cast<unsigned>(status),
                total, seconds, total / seconds / 1e6, usage.ru_maxrss, hex.c_str());
    return 0;
}
