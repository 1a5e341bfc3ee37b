/*
 * Gives each test case its own server session, numbered cache directory and output file, then
 * turns what the case printed back into data. SetUp begins the first case, and a table-driven test
 * calls beginCase again for each later row, which first ends the row before. The range, byte and
 * validator helpers read the payload through the session, so they need a begun case. Standard
 * output stays redirected until endCase, and the progress lines are read from the file while it is
 * still open for writing.
 */
#include "segmented_fixture.h"

#include <cstdlib>


void SegmentedServerTest::SetUp() {
    if (!ReleaseServerSession::available()) GTEST_SKIP() << "needs the test release server (tests/server/with_server)";
    if (needsPrivatePools) QM_REQUIRE_PRIVATE_POOLS();
    beginCase();
}

// Also runs after a skipped SetUp, when no case was begun; endCase copes with that.
void SegmentedServerTest::TearDown() {
    endCase();
}

void SegmentedServerTest::beginCase() {
    // Standard output must be back in place before the next redirect, or savedOutput_ would record
    // the previous row's file handle instead of the original.
    endCase();
    resetCancelProbe();
    server.emplace();
    if (TestMachine::standIn()) machine.setSetting("QM_PLATFORM_CONNECT_TO", server->connectTo().c_str());
    // Both the cache directory and the output file take their names from this number, so it has to
    // change before either is made: the first case uses cache-1 and stdout-1.txt.
    ++caseNumber_;
    cacheDir = machine.scratch() + L"\\cache-" + std::to_wstring(caseNumber_);
    makeTestDirectory(cacheDir);
    config = JobConfig{};
    config.cacheDir = cacheDir;
    config.statusPath = cachePath(L"status.txt");
    config.expectedSize = server->payload().size();
    paths = cachePathsIn(cacheDir);
    progress.emplace(paths.status, paths.statusTemp, config.expectedSize);
    progress->setAttempt(1);

    // Read sharing lets progressLines open the file while this handle is still writing to it.
    output_ = CreateFileW(outputPath().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(output_, INVALID_HANDLE_VALUE);
    savedOutput_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, output_);
}

void SegmentedServerTest::endCase() {
    if (output_ != INVALID_HANDLE_VALUE) {
        // Restored before the close, so the standard handle never names a closed file.
        SetStdHandle(STD_OUTPUT_HANDLE, savedOutput_);
        CloseHandle(output_);
        output_ = INVALID_HANDLE_VALUE;
    }
    // Closes the cancel event a case may have used.
    resetCancelProbe();
}

std::wstring SegmentedServerTest::outputPath() const {
    return machine.scratch() + L"\\stdout-" + std::to_wstring(caseNumber_) + L".txt";
}

uint64_t SegmentedServerTest::segmentFirst(unsigned index) const {
    const uint64_t size = server->payload().size();
    // Rounds the quotient up: a payload of 10 bytes gives 3 a segment, with starts at 0, 3, 6 and
    // 9.
    return index * ((size + 3) / 4);
}

uint64_t SegmentedServerTest::segmentLast(unsigned index) const {
    const uint64_t size = server->payload().size();
    // The last segment takes what remains, so with 10 bytes it is 9-9 while the others hold 3
    // bytes each.
    return index == 3 ? size - 1 : segmentFirst(index + 1) - 1;
}

std::string SegmentedServerTest::segmentRange(unsigned index) const {
    return "bytes=" + std::to_string(segmentFirst(index)) + "-" + std::to_string(segmentLast(index));
}

std::string SegmentedServerTest::segmentBytes(unsigned index, uint64_t count) const {
    return server->payload().substr(segmentFirst(index), count);
}

std::wstring SegmentedServerTest::cachePath(const wchar_t* name) const {
    return cacheDir + L"\\" + name;
}

std::wstring SegmentedServerTest::segmentPath(unsigned index) const {
    return cacheDir + L"\\segment-" + std::to_wstring(index) + L".part";
}

std::string SegmentedServerTest::segmentsValidatorFor(const std::string& validator) const {
    // The digest is wide text narrowed one character at a time, which keeps its value just for
    // ASCII.
    const std::wstring& digest = config.expectedSha256;
    return "ZTR_SEGMENTS_V1\n" + std::string(digest.begin(), digest.end()) + "\n" +
           std::to_string(server->payload().size()) + "\n4\n" + validator;
}

void SegmentedServerTest::plantSegments(const std::vector<int64_t>& sizes) {
    for (unsigned index = 0; index < sizes.size(); ++index) {
        // The position in the list is the segment's index. Sizes {5, -1, 0} leave five bytes in
        // segment-0, no file for segment-1 and an empty file for segment-2.
        if (sizes[index] >= 0) writeTestFile(segmentPath(index), segmentBytes(index, sizes[index]));
    }
}

std::string SegmentedServerTest::entry(const std::string& fields) {
    std::string text = "{";
    text += fields;
    text += "}";
    return text;
}

std::string SegmentedServerTest::entryFor(unsigned index, const std::string& fields) const {
    std::string text = "\"match\": \"";
    text += segmentRange(index);
    text += "\"";
    // The comma depends on there being more fields, since a trailing one would break the entry's
    // syntax.
    if (!fields.empty()) text += ", " + fields;
    return entry(text);
}

std::vector<ProgressLine> SegmentedServerTest::progressLines() const {
    const std::string text = readTestFile(outputPath());
    std::vector<ProgressLine> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        // ZTR_PROGRESS|phase|done|total|speed|attempt|code
        std::vector<std::string> fields;
        size_t at = begin;
        // The search for a bar runs through the whole text, so a hit past the line's end belongs
        // to a later line and must stop the loop.
        for (size_t bar; (bar = text.find('|', at)) != std::string::npos && bar < end; at = bar + 1) {
            fields.push_back(text.substr(at, bar - at));
        }
        fields.push_back(text.substr(at, end - at));
        if (fields.size() != 7 || fields[0] != "ZTR_PROGRESS") {
            ADD_FAILURE() << "not a progress line: " << text.substr(begin, end - begin);
            continue;
        }
        // The attempt, fields[5], is counted but not kept. "ZTR_PROGRESS|x|50|200|10|1|0" gives 50
        // done, 200 total, speed 10 and code 0.
        lines.push_back({fields[1], std::strtoull(fields[2].c_str(), nullptr, 10),
                         std::strtoull(fields[3].c_str(), nullptr, 10), std::strtoull(fields[4].c_str(), nullptr, 10),
                         static_cast<uint32_t>(std::strtoul(fields[6].c_str(), nullptr, 10))});
    }
    return lines;
}

std::vector<RecordedRequest> SegmentedServerTest::segmentRequests(const std::vector<RecordedRequest>& requests) {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : requests) {
        if (request.header("Range") != "bytes=0-0") found.push_back(request);
    }
    return found;
}
