// The example installer's reading of the release description, against the
// one table of descriptions every installer-side reader is tested with
// (tests/driver/release_descriptions.json, written into C++ at build time).
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "release_description.h"

namespace {

struct Case {
    const char* label;
    std::vector<std::pair<std::string, size_t>> pieces;  // each piece repeated so often
    bool accepted;
    bool byProgram;  // a fault only the program beside the description finds
    // Compared only for rows that are neither accepted nor byProgram.
    size_t line;
    std::string what;
};

// The rows can carry names in braces, such as {SIZE}, in place of values; textOf fills them in
// when the test runs.
const std::vector<Case> cases = {
#include "release_description_cases.inc"
};

const std::string version = "0.13.1";
const std::string host = "releases.quellmark.test";
// The same number as the integer that GivesTheValuesAsWritten expects; the two change together.
const std::string size = "61477609";
const std::string sha256 = "26e4855809f704fb35d9cab0599918a43af53780b4e8adc5b23e74a551e84391";
const std::string otherSha256 = "0000000000000000000000000000000000000000000000000000000000000001";

// The digest is part of both the URL and the cache directory, so a description agrees with itself
// only when both are built from the digest in its SHA256 line.
std::string urlOf(const std::string& digest) {
    return "https://" + host + "/releases/Quellmark/" + version + "/" + digest + ".7z";
}

std::string cacheOf(const std::string& digest) {
    return "Quellmark\\InstallerCache\\" + digest;
}

// The search goes on behind the inserted text, so a value that contained the name would not be
// expanded again. The name must not be empty: it would match at every position without end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Joins the pieces first and replaces afterwards, so a name split across two pieces is still
// found. A piece "ab" with the count 3 gives "ababab", which lets a row describe a long text
// briefly.
std::string textOf(const Case& row) {
    std::string text;
    for (const auto& [piece, times] : row.pieces) {
        for (size_t i = 0; i < times; ++i) text += piece;
    }
    // The order does not matter: no value contains a name in braces, and the opening brace keeps
    // {SHA256} from matching inside {OTHER_SHA256}.
    const std::pair<const char*, std::string> values[] = {
        {"{VERSION}", version},          {"{HOST}", host},
        {"{SIZE}", size},                {"{OTHER_SHA256}", otherSha256},
        {"{SHA256}", sha256},            {"{OTHER_URL}", urlOf(otherSha256)},
        {"{URL}", urlOf(sha256)},        {"{OTHER_CACHE}", cacheOf(otherSha256)},
        {"{CACHE}", cacheOf(sha256)},
    };
    for (const auto& [name, value] : values) replaceAll(text, name, value);
    return text;
}

TEST(ReleaseDescription, AcceptsWhatTheRuleAcceptsAndNamesTheFirstFaultOfTheRest) {
    // With an empty or cut table the loop would pass having checked little or nothing.
    ASSERT_GE(cases.size(), 20u);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        const std::variant<ReleaseDescription, DescriptionFault> read = readReleaseDescription(textOf(row));
        // The message after << is evaluated only when the assertion fails, which is when read does
        // hold a fault for std::get to return.
        if (row.accepted || row.byProgram) {
            // The text keeps the rule; only the program can tell another
            // build's digest.
            ASSERT_TRUE(std::holds_alternative<ReleaseDescription>(read))
                << describeFault("quellmark-release.ini", std::get<DescriptionFault>(read));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<DescriptionFault>(read));
        const DescriptionFault& fault = std::get<DescriptionFault>(read);
        EXPECT_EQ(fault.line, row.line);
        EXPECT_EQ(fault.what, row.what);
    }
}

// The lines end in CR LF, so the comparisons also show that no carriage return stays on a value.
// SIZE comes back as a number, the others as text.
TEST(ReleaseDescription, GivesTheValuesAsWritten) {
    const std::string text = "[QUELLMARK_RELEASE]\r\nVERSION=" + version + "\r\nHOST=" + host + "\r\nURL=" +
                             urlOf(sha256) + "\r\nSIZE=" + size + "\r\nSHA256=" + sha256 +
                             "\r\nCACHE_DIR_IN_PROGRAMDATA=" + cacheOf(sha256) + "\r\n";
    const std::variant<ReleaseDescription, DescriptionFault> read = readReleaseDescription(text);
    ASSERT_TRUE(std::holds_alternative<ReleaseDescription>(read));
    const ReleaseDescription& found = std::get<ReleaseDescription>(read);
    EXPECT_EQ(found.version, version);
    EXPECT_EQ(found.host, host);
    EXPECT_EQ(found.url, urlOf(sha256));
    EXPECT_EQ(found.size, 61477609u);
    EXPECT_EQ(found.sha256, sha256);
    EXPECT_EQ(found.cacheDirInProgramData, cacheOf(sha256));
}

TEST(ReleaseDescription, AFaultIsShownWithItsFileAndLine) {
    EXPECT_EQ(describeFault("C:\\x\\quellmark-release.ini", {3, "a second SIZE"}),
              "C:\\x\\quellmark-release.ini: line 3: a second SIZE");
    EXPECT_EQ(describeFault("quellmark-release.ini", {0, "no SIZE"}), "quellmark-release.ini: no SIZE");
}

}  // namespace
