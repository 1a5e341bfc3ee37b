// How the payload is cut into segments, and the text that ties segment files
// on disk to one payload and one version of it on the server.
#pragma once

#include <cstdint>
#include <string>

#include "segmented/segment_slot.h"

struct SegmentBounds {
    uint64_t firstByte;
    uint64_t lastByte;  // inclusive
};

// Segments 0 to 2 hold ceil(size / 4) bytes each, segment 3 the rest (up to
// 3 bytes less). Four non-empty segments need more than 9 bytes; only
// payloads of 8 MiB and more come here.
SegmentBounds planSegment(unsigned index, uint64_t size);

// The content of "segments.validator.txt" for a payload (its digest and size)
// and the server's validator: magic, digest, size, segment count, validator.
// Compared byte for byte, never parsed.
std::string segmentsValidatorText(const std::wstring& digest, uint64_t size, const std::string& validator);
