/*
 * Computes segment bounds and the record text from its arguments alone, without touching disk or
 * network.
 */
#include "segmented/segment_plan.h"

#include <algorithm>

#include "transfer/http_text.h"

SegmentBounds planSegment(unsigned index, uint64_t size) {
    // Size 10 gives length 3 and the segments 0-2, 3-5, 6-8 and 9-9; min() cuts the last one
    // short.
    const uint64_t length = size / segmentCount + (size % segmentCount != 0 ? 1 : 0);
    const uint64_t first = index * length;
    return {first, std::min(first + length, size) - 1};
}

std::string segmentsValidatorText(const std::wstring& digest, uint64_t size, const std::string& validator) {
    std::string text = "ZTR_SEGMENTS_V1\n";
    text += toPrintableAscii(digest);
    text += '\n';
    text += std::to_string(size);
    text += '\n';
    text += std::to_string(segmentCount);
    text += '\n';
    text += validator;
    return text;
}
