// The segment plan, the text that ties segment files to a payload and a
// server version, and the order in which the joined workers' outcomes count.
#include <string>

#include "core/failure.h"
#include "core/release_info.h"
#include "segmented/segment_outcome.h"
#include "segmented/segment_plan.h"
#include "test_machine.h"

namespace {

// Each expected length is the size divided by four and rounded up, with the last segment taking
// what remains. For 61477609 that is 15369403 bytes three times and then 15369400; 8388608 divides
// evenly, so its four segments are equal.
TEST(SegmentPlanTest, CutsThePayloadIntoFourSegmentsTheLastOneShorter) {
    struct Row {
        uint64_t size;
        // Both ends are inclusive: the next segment starts at lastByte + 1, and the last one ends
        // at size - 1.
        SegmentBounds segments[4];
    };
    const Row rows[] = {
        {61477609,
         {{0, 15369402}, {15369403, 30738805}, {30738806, 46108208}, {46108209, 61477608}}},
        {10485763, {{0, 2621440}, {2621441, 5242881}, {5242882, 7864322}, {7864323, 10485762}}},
        {8388608, {{0, 2097151}, {2097152, 4194303}, {4194304, 6291455}, {6291456, 8388607}}},
        {8388609, {{0, 2097152}, {2097153, 4194305}, {4194306, 6291458}, {6291459, 8388608}}},
    };
    for (const Row& row : rows) {
        for (unsigned index = 0; index < 4; ++index) {
            SCOPED_TRACE(testing::Message() << "size " << row.size << ", segment " << index);
            const SegmentBounds bounds = planSegment(index, row.size);
            EXPECT_EQ(bounds.firstByte, row.segments[index].firstByte);
            EXPECT_EQ(bounds.lastByte, row.segments[index].lastByte);
        }
    }
}

TEST(SegmentPlanTest, TheSegmentsValidatorNamesDigestSizeCountAndValidator) {
    // The release's own digest and size go in, but the expected text spells out 61477609, so a
    // release of another size needs new literals here.
    const std::wstring digest(releaseInfo.expectedSha256);
    const std::string validator = "\"qm-0123456789abcde\"";  // 20 bytes
    ASSERT_EQ(validator.size(), 20u);
    const std::string text = segmentsValidatorText(digest, releaseInfo.expectedSize, validator);
    // 16 bytes for the first line with its newline, 64 for the digest, 12 for the size and count
    // with their newlines, and 20 for the validator.
    EXPECT_EQ(text.size(), 112u);
    EXPECT_EQ(text, "ZTR_SEGMENTS_V1\n" + std::string(digest.begin(), digest.end()) + "\n61477609\n4\n" + validator);

    // A date serves as validator as well as a tag does, and goes in unchanged, without quotes or a
    // newline after it.
    EXPECT_EQ(segmentsValidatorText(std::wstring(64, L'a'), 10485763, "Tue, 01 Dec 2026 10:00:00 GMT"),
              "ZTR_SEGMENTS_V1\n" + std::string(64, 'a') + "\n10485763\n4\nTue, 01 Dec 2026 10:00:00 GMT");
}

// A slot as a worker leaves it: its outcome and how many bytes it holds.
struct SlotState {
    int kind = 0;  // 0: no failure
    uint32_t code = 0;
    bool parallelUnavailable = false;
    bool complete = true;
};

TEST(SegmentOutcomeTest, LocalFaultsOutrankAFallBackWhichOutranksNetworkFailures) {
    // These must equal the FailureKind values, because the rows' numbers are cast straight to that
    // enum below.
    constexpr int network = 3, cancelled = 2, integrity = 4, system = 5;
    const SlotState done{};
    const SlotState stopped{0, 0, false, false};  // told to stop, no failure of its own
    const SlotState fellBack{0, 0, true, false};
    struct Row {
        const char* label;
        SlotState slots[4];
        // The two results that are returned are negative, so they cannot be mistaken for a failure
        // kind.
        int outcome;  // -1 merge, -2 fall back, else the kind thrown
        uint32_t code;
    };
    // Among local faults the lowest segment wins, whatever its kind: system 13 in slot 1 beats the
    // cancellation in slot 2. A short slot with no recorded cause gives way to a recorded network
    // failure, even one in a later slot; alone, it becomes network 38.
    const Row rows[] = {
        {"all complete", {done, done, done, done}, -1, 0},
        {"network failure beside a fall-back", {{network, 12030}, stopped, fellBack, stopped}, -2, 0},
        {"system failure beside a network failure", {stopped, {network, 38}, stopped, {system, 112}}, system, 112},
        {"integrity beside a fall-back", {fellBack, {integrity, 200004}, done, done}, integrity, 200004},
        {"cancelled beside a fall-back", {fellBack, stopped, stopped, {cancelled, 1223}}, cancelled, 1223},
        {"first local fault in segment order", {done, {system, 13}, {cancelled, 1223}, done}, system, 13},
        {"first network failure in segment order", {stopped, {network, 100503}, {network, 38}, done}, network,
         100503},
        {"a short segment without a cause", {done, stopped, done, done}, network, 38},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Fresh slots for each row, since failure is assigned only where a row has one and would
        // otherwise carry over.
        SegmentSlot slots[4];
        for (unsigned i = 0; i < 4; ++i) {
            slots[i].firstByte = i * 100;
            slots[i].lastByte = i * 100 + 99;
            // The range i * 100 to i * 100 + 99 holds 100 bytes, so 40 leaves the segment short.
            slots[i].received = row.slots[i].complete ? 100 : 40;
            if (row.slots[i].kind != 0) {
                slots[i].failure = Failure{static_cast<FailureKind>(row.slots[i].kind), row.slots[i].code,
                                           row.slots[i].kind == network};
            }
            slots[i].parallelUnavailable = row.slots[i].parallelUnavailable;
            slots[i].finished = true;
        }
        try {
            const WorkersOutcome outcome = decideWorkersOutcome(slots);
            // A row that expects a throw also fails here if the call returns, as its positive kind
            // matches neither -1 nor -2.
            EXPECT_EQ(row.outcome, outcome == WorkersOutcome::merge ? -1 : -2);
        } catch (const Failure& failure) {
            EXPECT_EQ(static_cast<int>(failure.kind), row.outcome);
            EXPECT_EQ(failure.code, row.code);
            // The copy keeps the worker's own verdict; an early end may be retried.
            EXPECT_EQ(failure.retryable, failure.kind == FailureKind::network);
        }
    }
}


}  // namespace
