// Where the segmented download keeps its state in the cache directory: the
// four segment files and the record that ties them to one payload and one
// version of it on the server.
#pragma once

#include <string>

#include "segmented/segment_slot.h"

std::wstring segmentPath(const std::wstring& cacheDir, unsigned index);
std::wstring segmentsValidatorPath(const std::wstring& cacheDir);

// Deletes the four segment files and their validator file, in that order.
void removeSegmentFiles(const std::wstring& cacheDir);
