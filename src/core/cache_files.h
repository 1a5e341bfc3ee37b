// The names of the files in the cache directory, in one place: the download,
// its segments, the status report and cleanup all refer to them.
#pragma once

namespace cacheFile {

inline constexpr const wchar_t* finalPayload = L"payload.7z";
inline constexpr const wchar_t* legacyPayload = L"payload.bin";
inline constexpr const wchar_t* partialPayload = L"payload.part";
inline constexpr const wchar_t* validator = L"validator.txt";
inline constexpr const wchar_t* lock = L"download.lock";
inline constexpr const wchar_t* status = L"status.txt";
inline constexpr const wchar_t* statusTemp = L"status.tmp";
inline constexpr const wchar_t* cancelFlag = L"cancel.flag";
inline constexpr const wchar_t* segmentValidator = L"segments.validator.txt";
inline constexpr const wchar_t* segments[] = {L"segment-0.part", L"segment-1.part", L"segment-2.part",
                                              L"segment-3.part"};

}  // namespace cacheFile
