// The cache directory the example installer takes from the release
// description beside the downloader.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release_description.h"

namespace {

const std::string digest = "26e4855809f704fb35d9cab0599918a43af53780b4e8adc5b23e74a551e84391";
const std::wstring cache = L"Quellmark\\InstallerCache\\" + std::wstring(digest.begin(), digest.end());

std::string written(const std::string& value, const std::string& end = "\r\n") {
    return "; written by the build" + end + "[QUELLMARK_RELEASE]" + end + "VERSION=0.13.1" + end +
           "SHA256=" + digest + end + "CACHE_DIR_IN_PROGRAMDATA=" + value + end;
}

TEST(ReleaseDescription, GivesTheCacheDirectoryBelowProgramData) {
    struct Row {
        const char* label;
        std::string description;
        std::optional<std::wstring> expected;
    };
    const std::string path = "Quellmark\\InstallerCache\\" + digest;
    const std::vector<Row> rows = {
        {"as the build writes it (CRLF)", written(path), cache},
        {"with LF line ends", written(path, "\n"), cache},
        {"without a last line end", written(path).substr(0, written(path).size() - 2), cache},
        {"the first of two", written(path) + "CACHE_DIR_IN_PROGRAMDATA=Other\r\n", cache},
        {"in another section only", "[OTHER]\r\nCACHE_DIR_IN_PROGRAMDATA=" + path + "\r\n", std::nullopt},
        {"after another section", "[OTHER]\r\nCACHE_DIR_IN_PROGRAMDATA=x\r\n" + written(path), cache},
        {"commented out", "[QUELLMARK_RELEASE]\r\n;CACHE_DIR_IN_PROGRAMDATA=" + path + "\r\n", std::nullopt},
        {"no such key", "[QUELLMARK_RELEASE]\r\nSHA256=" + digest + "\r\n", std::nullopt},
        {"empty", written(""), std::nullopt},
        {"empty file", "", std::nullopt},
        {"absolute", written("C:\\Quellmark"), std::nullopt},
        {"from the root", written("\\Quellmark"), std::nullopt},
        {"climbing out", written("Quellmark\\..\\..\\Windows"), std::nullopt},
        {"an empty name", written("Quellmark\\\\x"), std::nullopt},
        {"a trailing backslash", written("Quellmark\\"), std::nullopt},
        {"a space", written("Quellmark\\Installer Cache"), std::nullopt},
        {"a stream name", written("Quellmark:evil"), std::nullopt},
        {"201 characters", written(std::string(201, 'a')), std::nullopt},
        {"200 characters", written(std::string(200, 'a')), std::wstring(200, L'a')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(cacheDirInProgramData(row.description), row.expected);
    }
}

}  // namespace
