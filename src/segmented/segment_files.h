// Where the segmented download keeps its state in the cache directory: the
// four segment files and the record that ties them to one payload and one
// version of it on the server.
#pragma once

#include <string>

#include "segmented/segment_slot.h"

std::wstring segmentPath(const std::wstring& cacheDir, unsigned index);
std::wstring segmentsValidatorPath(const std::wstring& cacheDir);

// Deletes the four segment files and their validator file, in that order;
// the first refusal ends it (cleanup mode).
void removeSegmentFiles(const std::wstring& cacheDir);

// The same for the download, which only needs the segments' bytes gone: a
// segment file that another process keeps from being deleted (32) is
// emptied instead; one that cannot be emptied either fails as the open did.
void discardSegmentFiles(const std::wstring& cacheDir);

// The same for a segment file the merge has flushed into "payload.part", and
// for all of them once the payload is verified: what cannot go stays, and
// the run goes on.
void removeMergedSegmentFile(const std::wstring& path);
void removeLeftSegmentFiles(const std::wstring& cacheDir);
