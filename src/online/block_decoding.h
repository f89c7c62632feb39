// The decoding of one transfer of the online list into the values that
// NorvakLib_GetOnlineValues delivers.
#pragma once

#include <cstdint>

namespace norvak {

// Decodes the `count` bytes at `data`: normal values of 3 bytes in `valueFormat`, or in
// high-speed mode one 4-byte reading per channel of `mask` in ascending order, records
// one after the other (channel 9 right after channel 8 takes channel 8's reading again,
// so a record holds one value per selected channel; a last reading cut short by the end
// of the transfer gets 0 for its missing bytes). Values are decoded while more than 2
// bytes are left (counting channel 8's reading again for channel 9) and `bufferBytes`
// has room for one more; returns the number written to `values`, and `leftOver` tells whether
// bytes were left when the buffer was full.
unsigned DecodeBlock(const uint8_t* data, uint16_t count, uint8_t valueFormat, bool highSpeed,
                     uint64_t mask, float* values, uint16_t bufferBytes, bool& leftOver);

}  // namespace norvak
