/*
 * Lets a test steer a release server running in another process and read back what reached it,
 * through files in a shared control directory. Scripts go out as script.json; requests and ended
 * connections come back as one JSON value per line, which a small reader parses. Constructing a
 * session installs an empty script and then marks where the request record and the clock stand, so
 * that later reads can leave out what earlier sessions caused. Nothing signals new records: the
 * waiting calls read the files again until they find what they need or time runs out.
 */
#include "release_server_session.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "core/win32.h"
#include "test_machine.h"

namespace {

// Just enough JSON for requests.jsonl: objects, arrays, strings, numbers,
// true, false and null.
struct Json {
    // Tells which of the members below holds the value; the others keep their defaults.
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // A missing name, or a lookup in something that is not an object, gives a shared null value
    // instead of throwing. A record line without "status" therefore reads as status 0, and one
    // without "headers" as an empty list.
    const Json& operator[](const std::string& name) const {
        static const Json none;
        const auto found = fields.find(name);
        return found == fields.end() ? none : found->second;
    }
};

// Recursive descent over one text: at_ is the next unread character, and every step leaves it just
// past what it consumed. Malformed input that the reader detects throws with that offset.
class JsonReader {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader. The callers below pass a
    // temporary, which lasts until document() has returned within the same expression.
    explicit JsonReader(const std::string& text) : text_(text) {}

    Json document() {
        Json value = read();
        skipSpace();
        if (at_ != text_.size()) fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("requests.jsonl: ") + what + " at " + std::to_string(at_));
    }
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    // Skips white space but does not consume the character it returns. The end of the text throws
    // here, so callers may use the result without a bounds check of their own.
    char peek() {
        skipSpace();
        if (at_ >= text_.size()) fail("unexpected end");
        return text_[at_];
    }
    void expect(char c) {
        if (peek() != c) fail("unexpected character");
        ++at_;
    }
    // Does not skip white space itself: it relies on the peek() in read() having put at_ on the
    // word's first letter. On a mismatch at_ stays put, so the next word can be tried.
    bool take(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }

    Json read() {
        Json value;
        const char c = peek();
        if (c == '{') {
            value.type = Json::Type::object;
            ++at_;
            // The empty object is settled before the loop, because the loop insists on a name; so
            // "{}" passes while a comma followed by "}" fails.
            if (peek() == '}') return ++at_, value;
            for (;;) {
                std::string name = readString();
                expect(':');
                // The nested read() consumes the whole value, however deep. If a name occurs
                // twice, the last value stays.
                value.fields[name] = read();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect('}');
                return value;
            }
        }
        if (c == '[') {
            value.type = Json::Type::array;
            ++at_;
            if (peek() == ']') return ++at_, value;
            for (;;) {
                value.items.push_back(read());
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect(']');
                return value;
            }
        }
        if (c == '"') {
            value.type = Json::Type::string;
            value.text = readString();
            return value;
        }
        if (take("true")) {
            value.type = Json::Type::boolean;
            value.boolean = true;
            return value;
        }
        if (take("false")) {
            value.type = Json::Type::boolean;
            return value;
        }
        if (take("null")) return value;
        // Whatever matched nothing above must be a number. From "-1.5e3," the loop gathers
        // "-1.5e3", giving -1500, and leaves the comma to the caller; an empty run means the
        // character starts no value.
        const size_t begin = at_;
        while (at_ < text_.size() && std::string("+-0123456789.eE").find(text_[at_]) != std::string::npos) ++at_;
        if (begin == at_) fail("no value");
        value.type = Json::Type::number;
        value.number = std::strtod(text_.substr(begin, at_ - begin).c_str(), nullptr);
        return value;
    }

    // Only the opening quote goes through expect(), which skips white space; after it the
    // characters are taken directly, so that spaces inside the string survive.
    std::string readString() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                if (at_ + 4 > text_.size()) fail("short \\u escape");
                // Each escape yields one byte: "00e9" becomes 0xE9, while "20ac" lies above 0xFF
                // and becomes '?'.
                const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16));
                at_ += 4;
                // Headers are Latin-1 on the wire; the server writes them so.
                out.push_back(code < 0x100 ? static_cast<char>(code) : '?');
                break;
            }
            // The quote, the backslash and the slash stand for themselves after a backslash.
            default: out.push_back(e);
            }
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Folds A to Z only and ignores the locale, so bytes above 0x7F in a header compare exactly.
char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFolded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

// High half of each byte first: 0xA7 gives "a7".
std::string hexOf(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// SHA-256 straight through CNG, independent of the product's digest code.
std::string sha256Hex(const std::string& bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    // CNG returns an NTSTATUS, where negative values are failures.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return {};
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
        // The const_cast is there because CNG declares its input pointer non-const; the bytes are
        // only read.
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0);
        BCryptFinishHash(hash, digest, sizeof(digest), 0);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return hexOf(digest, sizeof(digest));
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [have, value] : headers) {
        if (equalFolded(have, name)) return value;
    }
    return {};
}

// Tells an absent header from one sent with an empty value, which header() returns alike.
bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& entry : headers) {
        if (equalFolded(entry.first, name)) return true;
    }
    return false;
}

// "/tmp/qm" becomes "Z:\tmp\qm". The cast through unsigned char keeps a byte such as 0xE9 from
// being sign-extended to 0xFFE9.
std::wstring windowsPathOfHostFile(const std::string& linuxPath) {
    std::wstring path = L"Z:";
    for (char c : linuxPath) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return path;
}

// Ask this before constructing a session: the constructor does not check the variables, and an
// unset directory would turn into the bare path "Z:".
bool ReleaseServerSession::available() {
    return !environment("QM_TEST_SERVER_CONTROL_DIR").empty() && !environment("QM_TEST_SERVER_PAYLOAD").empty() &&
           !environment("QM_TEST_SERVER_PORT").empty();
}

ReleaseServerSession::ReleaseServerSession()
    : controlDir_(windowsPathOfHostFile(environment("QM_TEST_SERVER_CONTROL_DIR"))),
      payloadPath_(windowsPathOfHostFile(environment("QM_TEST_SERVER_PAYLOAD"))),
      host_(environment("QM_TEST_SERVER_HOST")),
      port_(environment("QM_TEST_SERVER_PORT")) {
    // The payload stays the same for the whole run: read it once.
    static std::string cachedPayload;
    static std::string cachedSha256;
    if (cachedPayload.empty()) {
        cachedPayload = readTestFile(payloadPath_);
        cachedSha256 = sha256Hex(cachedPayload);
    }
    payload_ = cachedPayload;
    sha256_ = cachedSha256;
    // The double quotes belong to the ETag itself; between them stand "qm-" and the first 16 of
    // the 64 hex digits.
    etag_ = "\"qm-" + sha256_.substr(0, 16) + "\"";
    // Replaces whatever script an earlier test left and fixes firstSerial_, before the marks below
    // are taken.
    setScript({});
    const std::string record = readTestFile(controlDir_ + L"\\requests.jsonl");
    // readTestFile reports an absent file as the text "<missing>", whose length must not be taken
    // for an offset.
    recordStart_ = record == "<missing>" ? 0 : record.size();
    sessionStart_ = hostMonotonicSeconds();
}

// Entries are joined as they are, without escaping or checking; no entries give "[]".
void ReleaseServerSession::setScript(const std::vector<std::string>& entries) {
    std::string responses = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) responses += ", ";
        responses += entries[i];
    }
    setScriptText(responses + "]");
}

void ReleaseServerSession::setScriptText(const std::string& responsesArray) {
    // The server records with each request the serial of the script it
    // arrived under; serials only grow within a test program.
    static int lastSerial = 0;
    const int serial = ++lastSerial;
    // Only the session's first script sets this lower bound, so requests that arrived under any of
    // its later scripts still count.
    if (firstSerial_ == 0) firstSerial_ = serial;
    // Whole or not at all, as the Python harness writes it: the server reads
    // the file on every connection, and one that arrives while a write is
    // half done read an empty script ("script.json ignored" in the log).
    const std::wstring script = controlDir_ + L"\\script.json";
    writeTestFile(script + L".tmp",
                  "{\"serial\": " + std::to_string(serial) + ", \"responses\": " + responsesArray + "}");
    // ASSERT_TRUE returns from this function only, so after a failure the caller, the constructor
    // included, carries on.
    ASSERT_TRUE(MoveFileExW((script + L".tmp").c_str(), script.c_str(), MOVEFILE_REPLACE_EXISTING))
        << "replacing script.json failed: " << GetLastError();
}

std::string ReleaseServerSession::connectTo() const {
    return host_ + ":443:127.0.0.1:" + port_;
}

std::vector<RecordedRequest> ReleaseServerSession::readRecord() const {
    std::string record = readTestFile(controlDir_ + L"\\requests.jsonl");
    if (record == "<missing>" || record.size() < recordStart_) return {};
    record.erase(0, recordStart_);
    std::vector<RecordedRequest> requests;
    size_t begin = 0;
    // Only lines closed by a newline are parsed. A last line the server is still writing is left
    // for the next read instead of failing as broken JSON.
    for (size_t end; (end = record.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const Json line = JsonReader(record.substr(begin, end - begin)).document();
        RecordedRequest request;
        request.number = static_cast<int>(line["n"].number);
        request.connection = static_cast<int>(line["conn"].number);
        request.target = line["target"].text;
        for (const Json& pair : line["headers"].items) {
            if (pair.items.size() == 2) request.headers.emplace_back(pair.items[0].text, pair.items[1].text);
        }
        request.status = static_cast<int>(line["status"].number);
        request.bodyBytes = static_cast<uint64_t>(line["body_bytes"].number);
        request.start = line["start"].number;
        request.end = line["end"].number;
        request.outcome = line["outcome"].text;
        // A negative sessionStart_ means the server's clock is unknown here, and the serial check
        // below has to do the sorting alone.
        if (sessionStart_ >= 0 && request.start < sessionStart_) continue;
        // A late record of an earlier session's request (its client gave up,
        // the server noticed only now), where the clocks cannot be compared.
        const Json& serial = line["script"];
        // If this session's first script has serial 5, a request recorded under 4 is dropped and
        // those under 5 or 6 stay. A line without a numeric serial is kept.
        if (serial.type == Json::Type::number && static_cast<int>(serial.number) < firstSerial_) continue;
        requests.push_back(std::move(request));
    }
    return requests;
}

// After the deadline it returns what it has, which may be fewer than atLeast, so check the size
// before indexing. With 0 it reads once and returns at once.
std::vector<RecordedRequest> ReleaseServerSession::requests(size_t atLeast) const {
    const ULONGLONG deadline = GetTickCount64() + 30000;
    for (;;) {
        std::vector<RecordedRequest> found = readRecord();
        if (found.size() >= atLeast || GetTickCount64() > deadline) return found;
        Sleep(20);
    }
}

// The file is read before the clock is checked, so even a waitMs of 0 finds a connection already
// recorded as ended.
bool ReleaseServerSession::connectionEnded(int connection, uint64_t waitMs) const {
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    for (;;) {
        // Connection numbers only grow within a server's life, so no earlier
        // session's line can name this one.
        const std::string record = readTestFile(controlDir_ + L"\\connections.jsonl");
        size_t begin = 0;
        for (size_t end; record != "<missing>" && (end = record.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            const Json line = JsonReader(record.substr(begin, end - begin)).document();
            if (static_cast<int>(line["conn"].number) == connection) return true;
        }
        if (GetTickCount64() > deadline) return false;
        Sleep(20);
    }
}
