// The firmware file: reading it whole and finding its model and version markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/result_codes.h"

namespace norvak {

inline constexpr char kModelMarker[] = "_QV_DeviceKennung:KR7140";
inline constexpr char kVersionMarker[] = "_QV_Version:";
// A file is accepted for an update from this version number on.
inline constexpr int32_t kMinimumVersionNumber = 20;

// Reads the whole file at `path` into a new buffer. 0xE00000A5 when it cannot be opened,
// 0xE00000A6 when no buffer of its length can be had, 0xE00000A7 when fewer bytes arrive.
ErrorCode ReadFirmwareFile(const char* path, std::unique_ptr<uint8_t[]>& bytes, size_t& size);

// Offset of the first occurrence of `marker` (`length` bytes), searched from the first
// byte; -1 when it does not occur. A match may begin inside an unfinished earlier one.
int64_t FindMarker(const uint8_t* bytes, size_t size, const char* marker, size_t length);

// The version text after the version marker: up to the next zero byte or the end of the
// file. Returns false when the file has no version marker.
bool FindVersionText(const uint8_t* bytes, size_t size, const char*& text, size_t& length);

// 16 x the number the text starts with + the number that starts at its third character
// (0 for a text of fewer than three characters), both read as the standard decimal
// conversion reads them (white space, sign, digits); numbers too large for 32 bits are
// taken at the largest value instead of overflowing.
int32_t VersionNumber(const char* text, size_t length);

// Loads `path` for an update into `bytes`/`size` and checks it: the model marker, the
// version marker and a version number of at least 20. 0 or 0xE00000A1, 0xE00000A5,
// 0xE00000A6, 0xE00000A7, 0xE00000A9; on failure `bytes` is empty.
ErrorCode LoadFirmwareForUpdate(const char* path, std::unique_ptr<uint8_t[]>& bytes, size_t& size);

}  // namespace norvak
