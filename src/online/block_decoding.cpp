#include "online/block_decoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "channels/value_decoding.h"

namespace norvak {
namespace {

constexpr unsigned kNormalValueBytes = 3;
constexpr unsigned kReadingBytes = 4;
constexpr unsigned kValueBytes = 4;  // of the caller's buffer, per value
constexpr unsigned kMaxChannels = 64;

}  // namespace

unsigned DecodeBlock(const uint8_t* data, uint16_t count, uint8_t valueFormat, bool highSpeed,
                     uint64_t mask, float* values, uint16_t bufferBytes, bool& leftOver) {
    if (!highSpeed) {
        const unsigned n = std::min<unsigned>(count / kNormalValueBytes, bufferBytes / kValueBytes);
        DecodeNormalValues(data, n, valueFormat, values);
        leftOver = count - kNormalValueBytes * n > 2;
        return n;
    }
    // The record: the selected channels in ascending order, each with its conversion
    // and the offset of its reading.
    uint8_t channels[kMaxChannels];
    HighSpeedConversion conversions[kMaxChannels];
    unsigned offsets[kMaxChannels];
    unsigned c = 0;
    unsigned recordBytes = 0;
    for (uint64_t m = mask; m != 0; m &= m - 1) {
        const uint8_t ch = static_cast<uint8_t>(std::countr_zero(m));
        const bool repeatsChannel8 = c > 0 && channels[c - 1] == 8 && ch == 9;
        if (repeatsChannel8) recordBytes -= kReadingBytes;
        channels[c] = ch;
        conversions[c] = HighSpeedConversionOf(ch);
        offsets[c] = recordBytes;
        recordBytes += kReadingBytes;
        ++c;
    }
    if (c == 0) {
        leftOver = count > 2;
        return 0;
    }
    // Whole records that the walk below would decode in full, with more than 2 bytes
    // left after each and room for all their values: one channel at a time.
    const unsigned usable = count > 2 ? count - 3u : 0u;
    const unsigned records = std::min(usable / recordBytes, bufferBytes / (kValueBytes * c));
    for (unsigned j = 0; j < c; ++j)
        DecodeHighSpeedColumn(conversions[j], data + offsets[j], recordBytes, records, values + j,
                              c);
    // The rest reading by reading. A record boundary is where a walk from the first
    // channel starts, so it goes on from there as the walk of the whole block would.
    unsigned n = records * c;
    const uint8_t* p = data + size_t{records} * recordBytes;
    const uint8_t* const end = data + count;
    int left = static_cast<int>(end - p);
    int room = static_cast<int>(bufferBytes) - static_cast<int>(kValueBytes * n);
    unsigned position = 0;
    uint16_t previous = 0;
    for (;;) {
        const unsigned j = position;
        const uint16_t ch = channels[j];
        // Channel 9 right after channel 8 takes channel 8's reading again, also when
        // that reading was the last of the transfer: a record that ends with the pair
        // keeps its channel 9.
        if (previous == 8 && ch == 9) {
            p -= kReadingBytes;
            left += kReadingBytes;
        }
        if (left <= 2 || room < static_cast<int>(kValueBytes)) break;
        position = position + 1 == c ? 0 : position + 1;
        if (end - p >= static_cast<long>(kReadingBytes)) {
            DecodeHighSpeedInto(conversions[j], p, &values[n]);
        } else {
            // A last reading cut short by the end of the transfer: its missing bytes are 0.
            uint8_t tail[kReadingBytes] = {};
            std::memcpy(tail, p, static_cast<size_t>(end - p));
            DecodeHighSpeedInto(conversions[j], tail, &values[n]);
        }
        ++n;
        p += kReadingBytes;
        left -= kReadingBytes;
        room -= kValueBytes;
        previous = ch;
    }
    leftOver = left > 2;
    return n;
}

}  // namespace norvak
