/*
 * Lets a test drive a separate HTTP server through files in a shared control directory named by an
 * environment variable. script() publishes the responses to serve under a new serial, and
 * requests() polls the server's line-by-line JSON record and keeps the entries carrying that
 * serial. So a test calls script() first, triggers its traffic, then calls requests(). The payload
 * functions read the served file directly, to compare with what a client received.
 */
#include "release_server.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/ascii_text.h"
#include "core/win32.h"

namespace {

// An unset variable and an empty one both come back as an empty string, which is what available()
// tests for.
std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// A Linux path from the environment, as this build's file API needs it.
std::string hostPath(const std::string& linuxPath) {
    // A four-byte wchar_t marks a native Linux build, where the path already works. Otherwise
    // "/tmp/a" becomes "Z:\tmp\a".
    if (sizeof(wchar_t) == 4) return linuxPath;
    std::string windows = "Z:" + linuxPath;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

// Binary mode keeps the bytes exact, which the payload hash depends on. A file that can't be
// opened reads as empty, so polling can start before the record exists.
std::string readWhole(const std::string& path) {
    std::ifstream in(hostPath(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Just enough JSON for the record: objects, arrays, strings, numbers, literals.
class JsonReader {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader.
    explicit JsonReader(const std::string& text) : text_(text) {}

    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Moves forward only on a match. Callers use the result both to test for a closing bracket and
    // to step over optional commas.
    bool consume(char c) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek() {
        skipSpace();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    // Returns an empty string without moving past the character if the next one isn't a quote.
    // Otherwise it decodes escapes and ends just after the closing quote.
    std::string string() {
        std::string out;
        if (!consume('"')) return out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            const char escape = text_[pos_++];
            switch (escape) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
                pos_ += 4;
                // The record holds Latin-1 header bytes at most; keep them as bytes.
                out.push_back(static_cast<char>(code & 0xFF));
                break;
            }
            // Covers escapes that stand for themselves: quote, backslash and slash.
            default: out.push_back(escape); break;
            }
        }
        ++pos_;
        return out;
    }
    double number() {
        skipSpace();
        size_t used = 0;
        // stod stops at the first character that isn't part of the number, and used tells how far
        // to advance: "200, " moves three places.
        const double value = std::stod(text_.substr(pos_), &used);
        pos_ += used;
        return value;
    }
    // Steps over one value of any kind, recursing into containers, so unknown keys don't disturb
    // the parsing of later ones. In an object, each key and colon is passed before its value.
    void skipValue() {
        const char c = peek();
        if (c == '"') {
            string();
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            consume(c);
            while (!consume(close)) {
                if (c == '{') {
                    string();
                    consume(':');
                }
                skipValue();
                consume(',');
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number();
        } else {
            while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z') ++pos_;
        }
    }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

// Accepts keys in any order. A key missing from the line leaves its field at the default given by
// RecordedRequest.
RecordedRequest parseRecordLine(const std::string& line) {
    RecordedRequest request;
    JsonReader json(line);
    json.consume('{');
    while (!json.consume('}')) {
        const std::string key = json.string();
        json.consume(':');
        if (key == "target") {
            request.target = json.string();
        } else if (key == "status") {
            request.status = static_cast<int>(json.number());
        } else if (key == "body_bytes") {
            request.bodyBytes = static_cast<uint64_t>(json.number());
        } else if (key == "start") {
            request.start = json.number();
        } else if (key == "end") {
            request.end = json.number();
        } else if (key == "script") {
            // A null script is stored as -1. peek() doesn't consume the literal, so skipValue()
            // must move past it before the next key is read.
            request.script = json.peek() == 'n' ? -1 : static_cast<int>(json.number());
            if (request.script == -1) json.skipValue();
        } else if (key == "conn") {
            request.connection = static_cast<int>(json.number());
        } else if (key == "headers") {
            json.consume('[');
            // Headers are an array of pairs, such as [["Range", "bytes=0-"]], which keeps their
            // order and any repeated names.
            while (!json.consume(']')) {
                json.consume('[');
                std::string name = json.string();
                json.consume(',');
                std::string value = json.string();
                json.consume(']');
                json.consume(',');
                request.headers.emplace_back(std::move(name), std::move(value));
            }
        } else {
            json.skipValue();
        }
        json.consume(',');
    }
    return request;
}

std::vector<std::string> recordLines() {
    std::vector<std::string> lines;
    std::istringstream in(readServerFile("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Names match without regard to ASCII case, and the first match wins when a header repeats. The
// "<absent>" result tells a missing header apart from one with an empty value.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Equal lengths are needed before the loop below indexes both strings with i.
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size(); ++i) {
            same = same && foldAsciiCase(static_cast<wchar_t>(key[i])) == foldAsciiCase(static_cast<wchar_t>(name[i]));
        }
        if (same) return value;
    }
    return "<absent>";
}

bool ReleaseServer::available() {
    return !setting("QM_TEST_SERVER_CONTROL_DIR").empty();
}

std::string readServerFile(const std::string& name) {
    return readWhole(setting("QM_TEST_SERVER_CONTROL_DIR") + "/" + name);
}

void ReleaseServer::script(const std::string& responsesJson) {
    // The serial makes every script differ from the last, and the server
    // records it with each request that arrives under it.
    const std::string dir = setting("QM_TEST_SERVER_CONTROL_DIR");
    // Written under a temporary name first, so that script.json never appears half written.
    const std::string temp = dir + "/script.json.tmp";
    {
        // The inner scope closes the stream before the rename, which flushes the text and releases
        // the file; Windows may refuse to rename an open one.
        std::ofstream out(hostPath(temp), std::ios::binary | std::ios::trunc);
        out << "{\"serial\": " << ++serial_ << ", \"responses\": " << responsesJson << "}";
    }
    // On Windows, rename fails if the target exists, so the old script has to go first.
    std::remove(hostPath(dir + "/script.json").c_str());
    std::rename(hostPath(temp).c_str(), hostPath(dir + "/script.json").c_str());
}

// Waits up to 500 rounds of 20 ms, about ten seconds, for the expected count. On timeout it
// returns what it has, and it may return more than expected, so callers should check the size.
// With expected at 0 it reads once and doesn't wait.
std::vector<RecordedRequest> ReleaseServer::requests(size_t expected) const {
    std::vector<RecordedRequest> requests;
    for (int round = 0; round < 500; ++round) {
        // Each round rereads the whole record, so earlier results must be dropped or they would be
        // counted twice.
        requests.clear();
        for (const std::string& line : recordLines()) {
            RecordedRequest request = parseRecordLine(line);
            if (request.script == serial_) requests.push_back(std::move(request));
        }
        if (requests.size() >= expected) break;
        Sleep(20);
    }
    return requests;
}

std::string ReleaseServer::payload() const {
    return readWhole(setting("QM_TEST_SERVER_PAYLOAD"));
}

// Gives the digest as 64 lowercase hex digits.
std::wstring ReleaseServer::payloadSha256() {
    const std::string bytes = readWhole(setting("QM_TEST_SERVER_PAYLOAD"));
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32] = {};
    // CNG calls return an NTSTATUS, where negative values mean failure. The text returned here
    // can't equal any digest.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return L"<no provider>";
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
        // The cast is only for the non-const parameter type; hashing reads the input without
        // changing it.
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()),
                       0);
        BCryptFinishHash(hash, digest, sizeof(digest), 0);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    std::wstring text;
    for (UCHAR octet : digest) {
        // High half first: the octet 0xA7 adds "a", then "7".
        text.push_back(L"0123456789abcdef"[octet >> 4]);
        text.push_back(L"0123456789abcdef"[octet & 0x0F]);
    }
    return text;
}
