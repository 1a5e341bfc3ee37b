// Who owns "payload.part", decided here and nowhere else. "validator.txt"
// says it, and the segment files beside it say how far a merge had come:
//
// - The single stream's, under validator V: "payload.part" is there and not
//   empty, and "validator.txt" holds V (not empty). The single stream writes
//   V, flushed, before the first body byte of a 200, and the hand-over
//   writes it only once its cut of "payload.part" is flushed: so a V on disk
//   always names bytes fetched under it, from byte 0 on.
// - A merge's that has moved the first k segments (k >= 1): no validator in
//   "validator.txt" (absent, or empty: a write that a power cut undid), the
//   first k segment files gone, every later one there at its full length,
//   and "payload.part" holding at least the first k segments and at most
//   the next one. The merge removes "validator.txt" before it writes and a
//   segment's file only once "payload.part" holds that segment flushed, so a
//   stop at any point of it leaves exactly this, and the next merge cuts
//   "payload.part" back to the k segments before it goes on.
// - Nobody's: anything else (among it, leading segment files that are
//   merely missing beside an older merge's "payload.part": a run killed after
//   a new version's plan and before its first workers). The single stream
//   starts such a file again from 0 and a merge cuts it to nothing; a whole
//   "payload.part" is trusted only through its digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "storage/cache_paths.h"

enum class PartOwner { nobody, singleStream, merge };

struct PartialPayload {
    PartOwner owner = PartOwner::nobody;
    // For a merge's: the leading segments it has moved.
    unsigned mergedSegments = 0;
};

// A segment as the disk shows it: whether its file is there, its size, and
// the bytes of the payload it stands for.
struct SegmentFileFacts {
    bool present = false;
    uint64_t size = 0;
    uint64_t firstByte = 0;
    uint64_t lastByte = 0;
};

struct PartialPayloadFacts {
    bool partPresent = false;
    uint64_t partSize = 0;
    // "validator.txt" as stored; empty when absent.
    std::string validator;
    // In payload order; none when the segments are not in question.
    std::span<const SegmentFileFacts> segments;
};

// The owner the facts imply (pure).
PartialPayload classifyPartialPayload(const PartialPayloadFacts& facts);

// A segment file to look at: its path and the bytes it stands for.
struct SegmentFile {
    std::wstring path;
    uint64_t firstByte = 0;
    uint64_t lastByte = 0;
};

// The owner of "payload.part" as the disk shows it now; segments, when
// given, are the ones of a plan whose version is this run's.
PartialPayload readPartialPayload(const CachePaths& paths, std::span<const SegmentFile> segments = {});

// The validator the single stream resumes under, as stored.
std::string singleStreamValidator(const CachePaths& paths);
// After a 200 and before its first body byte: "payload.part" is the single
// stream's from byte 0, under validator (stored flushed; an empty one makes
// a break start the next attempt from 0).
void claimForSingleStream(const CachePaths& paths, const std::string& validator);
// The single stream's bytes name a version the server no longer has: once
// the caller has emptied "payload.part", it is nobody's.
void releaseSingleStream(const CachePaths& paths);
// Before the merge writes: "payload.part" stops being the single stream's.
void claimForMerge(const CachePaths& paths);
// A merge cut short, handed to the single stream: "payload.part" cut back
// to the merged segments' mergedBytes and flushed, then the validator
// written, so a stop between the two leaves a merge's state, one after it
// the single stream's, never an unmerged tail under a validator.
void handOverToSingleStream(const CachePaths& paths, uint64_t mergedBytes, const std::string& validator);
// A payload whose digest failed: "payload.part" and its claim go.
void discardPartialPayload(const CachePaths& paths);
