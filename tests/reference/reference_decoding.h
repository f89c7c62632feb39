// The measured-value decoders as they were first written: one value at a time, every
// step spelt out, the reader's block walk one reading at a time. The library's decoders
// are faster; these stay as the yardstick that the tests and the decoding fuzz target
// compare them with, bit for bit.
#pragma once

#include <cstdint>

namespace norvak::reference {

// A 3-byte normal value in layout 1 (`valueFormat` 1) or layout 2 (any other value).
float DecodeNormalValue(const uint8_t* bytes, uint8_t valueFormat);

// The reading at `raw` of `channel` converted with the channel table, the calibration
// tables and the type of the current instrument, stored at `out` (readings that are
// floats already keep their 4 bytes bit for bit).
void DecodeHighSpeedValueInto(uint16_t channel, const uint8_t* raw, float* out);

// The reader's walk over one block of `count` bytes: normal values, or one high-speed
// reading per channel of `mask` in ascending order (channel 9 right after channel 8
// reads channel 8's bytes again; a last reading cut short gets 0 for its missing
// bytes), while more than 2 bytes are left and `bufferBytes` has room for 4 more.
// Returns the number of values written to `values`; `leftOver`: bytes were left.
unsigned DecodeBlock(const uint8_t* data, uint16_t count, uint8_t valueFormat, bool highSpeed,
                     uint64_t mask, float* values, uint16_t bufferBytes, bool& leftOver);

}  // namespace norvak::reference
