// Who owns "payload.part": the states the disk can be in after a stop at any
// point, as plain numbers, and the owner each implies.
#include <vector>

#include "storage/partial_payload.h"
#include "test_machine.h"

namespace {

// Four segments of 10 bytes: 0-9, 10-19, 20-29, 30-39.
constexpr uint64_t segmentBytes = 10;
// Only the row for a file past the payload needs the total: its 41 bytes exceed the 40 that the
// four segments cover.
constexpr uint64_t payloadBytes = 4 * segmentBytes;

// Each segment file's size, or -1 when the file is missing.
std::vector<SegmentFileFacts> segmentsOf(const std::vector<int>& sizes) {
    // Both byte positions are inclusive, so index 2 gives 20 to 29. A size of -1 becomes absent
    // with size 0, while 0 stays a present but empty file; the two must remain distinct, since a
    // missing file can mean a merged segment.
    std::vector<SegmentFileFacts> segments;
    for (size_t index = 0; index < sizes.size(); ++index) {
        // The reference is used only until the next emplace_back, which may move the elements.
        SegmentFileFacts& segment = segments.emplace_back();
        segment.firstByte = index * segmentBytes;
        segment.lastByte = segment.firstByte + segmentBytes - 1;
        segment.present = sizes[index] >= 0;
        segment.size = sizes[index] >= 0 ? static_cast<uint64_t>(sizes[index]) : 0;
    }
    return segments;
}

TEST(PartialPayloadTest, EachStateAStopLeavesHasOneOwner) {
    struct Row {
        const char* label;
        bool partPresent;
        uint64_t partSize;
        const char* validator;
        std::vector<int> segments;
        PartOwner owner;
        unsigned merged;
    };
    const std::vector<int> none{};
    // A merge owns the file when the missing segments form an unbroken run from the first, the
    // remaining ones have their full 10 bytes, and the size fits. With one merged, 10 to 20 bytes
    // fit: 14 is a stop inside the second segment, and 20 is that segment fully copied but not yet
    // deleted. 9 has lost merged bytes and 21 runs past the next segment. A validator that is not
    // empty gives a non-empty file to the single stream, whatever the segments look like.
    const Row rows[] = {
        {"nothing on disk", false, 0, "", {10, 10, 10, 10}, PartOwner::nobody, 0},
        {"a single stream under way", true, 25, "\"v1\"", none, PartOwner::singleStream, 0},
        {"a single stream's validator beside an empty file", true, 0, "\"v1\"", none, PartOwner::nobody, 0},
        {"a validator without its file", false, 0, "\"v1\"", none, PartOwner::nobody, 0},
        {"a file without a validator, no segments in question", true, 25, "", none, PartOwner::nobody, 0},
        {"a merge that moved one segment and stopped", true, 10, "", {-1, 10, 10, 10}, PartOwner::merge, 1},
        {"... stopped inside its second", true, 14, "", {-1, 10, 10, 10}, PartOwner::merge, 1},
        {"... stopped after its second block's flush, before the delete", true, 20, "", {-1, 10, 10, 10},
         PartOwner::merge, 1},
        {"a merge that moved three", true, 35, "", {-1, -1, -1, 10}, PartOwner::merge, 3},
        {"a merge that moved all four, before the verify", true, 40, "", {-1, -1, -1, -1}, PartOwner::merge, 4},
        {"an empty validator: a hand-over's write that a power cut undid", true, 20, "", {-1, -1, 10, 10},
         PartOwner::merge, 2},
        {"a hand-over's validator written: the single stream's", true, 20, "\"v2\"", {-1, -1, 10, 10},
         PartOwner::singleStream, 0},
        {"no segment merged yet: a merge truncates it", true, 5, "", {10, 10, 10, 10}, PartOwner::nobody, 0},
        {"an older merge's file beside a new plan's first workers not yet started", true, 20, "", {-1, -1, 3, 0},
         PartOwner::nobody, 0},
        {"a later segment file missing", true, 10, "", {-1, 10, -1, 10}, PartOwner::nobody, 0},
        {"a later segment file short", true, 10, "", {-1, 9, 10, 10}, PartOwner::nobody, 0},
        {"a later segment file too long", true, 10, "", {-1, 11, 10, 10}, PartOwner::nobody, 0},
        {"payload.part shorter than the merged segments", true, 9, "", {-1, 10, 10, 10}, PartOwner::nobody, 0},
        {"payload.part past the next segment's end", true, 21, "", {-1, 10, 10, 10}, PartOwner::nobody, 0},
        {"payload.part past the payload", true, payloadBytes + 1, "", {-1, -1, -1, -1}, PartOwner::nobody, 0},
        {"no payload.part beside merged-looking segments", false, 0, "", {-1, 10, 10, 10}, PartOwner::nobody, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A named local declared before facts, so the segments stay alive for as long as facts
        // does.
        const std::vector<SegmentFileFacts> segments = segmentsOf(row.segments);
        PartialPayloadFacts facts;
        facts.partPresent = row.partPresent;
        facts.partSize = row.partSize;
        facts.validator = row.validator;
        facts.segments = segments;
        const PartialPayload state = classifyPartialPayload(facts);
        EXPECT_EQ(state.owner, row.owner);
        // The count is 0 in each row whose owner is not the merge. Segments that look merged, as
        // in {-1, -1, 3, 0}, must not be counted when the file belongs to nobody.
        EXPECT_EQ(state.mergedSegments, row.merged);
    }
}

}  // namespace
