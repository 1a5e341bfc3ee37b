// A fresh machine with a cache directory, the job record pointed at it and
// at the test release server's payload, and standard output caught in a file
// so that a test can read every progress line. Skips without the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/job_config.h"
#include "release_server_session.h"
#include "report/progress.h"
#include "storage/cache_paths.h"
#include "test_machine.h"

struct ProgressLine {
    std::string phase;
    uint64_t bytesDone = 0;
    uint64_t total = 0;
    uint64_t speed = 0;  // bytes per second
    uint32_t code = 0;
};

class SegmentedServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh cache directory, job record, script and output file, for the
    // next row of a table.
    void beginCase();

    // Independent of the product's plan: ceil(size / 4) bytes a segment.
    uint64_t segmentFirst(unsigned index) const;
    uint64_t segmentLast(unsigned index) const;
    uint64_t segmentLength(unsigned index) const { return segmentLast(index) - segmentFirst(index) + 1; }
    std::string segmentRange(unsigned index) const;  // "bytes=FIRST-LAST"
    std::string segmentBytes(unsigned index, uint64_t count) const;
    std::wstring segmentPath(unsigned index) const;
    std::wstring cachePath(const wchar_t* name) const;

    // What "segments.validator.txt" holds for this payload and validator.
    std::string segmentsValidatorFor(const std::string& validator) const;
    // Leaves segment files as an earlier run would: sizes, true bytes.
    void plantSegments(const std::vector<int64_t>& sizes);  // -1: no file

    // A script entry: {FIELDS}; for one segment's first request:
    // {"match": RANGE, FIELDS}.
    static std::string entry(const std::string& fields);
    std::string entryFor(unsigned index, const std::string& fields) const;

    std::vector<ProgressLine> progressLines() const;

    // Requests with another range than the probe's, by their Range header.
    static std::vector<RecordedRequest> segmentRequests(const std::vector<RecordedRequest>& requests);

    // Without private connection pools (option 195: Wine's own WinHTTP) only
    // the fall-back can be shown.
    bool needsPrivatePools = true;

    TestMachine machine;
    std::optional<ReleaseServerSession> server;
    std::wstring cacheDir;
    // What the job hands the segmented download: the served payload, the
    // case's cache directory, a reporter of its own.
    JobConfig config;
    CachePaths paths;
    std::optional<ProgressReporter> progress;

private:
    void endCase();
    std::wstring outputPath() const;

    HANDLE savedOutput_ = nullptr;
    HANDLE output_ = INVALID_HANDLE_VALUE;
    unsigned caseNumber_ = 0;
};
