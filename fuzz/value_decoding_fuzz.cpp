// The value decoders: 3-byte normal values in both value formats and high-speed raw
// readings converted with channel records and calibration tables taken from the input,
// each compared bit for bit with the reference decoders of the tests; the readings are
// also decoded as one block of the online reader and compared with the reference walk.
//
// Input: byte 0 the instrument type, then a 200-byte channel record, six calibration
// bytes, and the readings. The block's channel mask, buffer size and value format come
// from bytes the decoders do not read: the record's last 24 bytes and byte 0's top bits.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/byte_order.h"
#include "frame/session.h"
#include "fuzz/hostile.h"
#include "instrument/device_table.h"
#include "online/block_decoding.h"
#include "reference/reference_decoding.h"

using namespace norvak;

namespace {

void Differs(const char* what, uint32_t got, uint32_t expected) {
    std::fprintf(stderr, "%s: 0x%08X instead of 0x%08X\n", what, got, expected);
    std::abort();
}

// The same bits. A NaN computed from settings that are NaN may carry the payload of
// either operand: which one is the compiler's choice (it may swap the operands of + and
// *), so two quiet NaNs count as the same unless the value is a reading passed through.
void Compare(const char* what, float got, float expected, bool passedThrough = false) {
    const uint32_t g = std::bit_cast<uint32_t>(got), e = std::bit_cast<uint32_t>(expected);
    const bool quiet = (e & 0x00400000) != 0 && (g & 0x00400000) != 0;
    if (g != e && !(std::isnan(got) && std::isnan(expected) && quiet && !passedThrough))
        Differs(what, g, e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    State().currentDevice = 0;
    const uint8_t typeByte = in.Byte();
    DeviceRecordOf(0).typeCode = kTypes[typeByte % 6];
    const uint16_t channel = in.Byte() % kChannelRecordCount;
    uint8_t recordBytes[200];
    in.Fill(recordBytes, sizeof recordBytes);
    ChannelState& c = Channels();
    ChannelRecordFromBytes(recordBytes, c.table[channel]);
    uint8_t back[200];
    ChannelRecordToBytes(c.table[channel], back);
    uint8_t calibration[6];
    in.Fill(calibration, sizeof calibration);
    for (unsigned i = 0; i < kCalibrationEntryCount; ++i) {
        std::memcpy(&c.akaCalibration[i], calibration, sizeof c.akaCalibration[i]);
        std::memcpy(&c.akvCalibration[i], calibration, sizeof c.akvCalibration[i]);
    }
    std::vector<uint8_t> readings;
    const HighSpeedConversion conversion = HighSpeedConversionOf(channel);
    while (!in.Empty()) {
        uint8_t raw[4];
        in.Fill(raw, sizeof raw);
        readings.insert(readings.end(), raw, raw + sizeof raw);
        Compare("normal value, layout 1", DecodeNormalValue(raw, 1),
                reference::DecodeNormalValue(raw, 1));
        Compare("normal value, layout 2", DecodeNormalValue(raw, 2),
                reference::DecodeNormalValue(raw, 2));
        float expected = 0, out = 0, prepared = 0;
        reference::DecodeHighSpeedValueInto(channel, raw, &expected);
        DecodeHighSpeedValueInto(channel, raw, &out);
        const bool passedThrough = conversion.kind == HighSpeedConversion::Kind::kFloat;
        Compare("high-speed value", out, expected, passedThrough);
        DecodeHighSpeedInto(conversion, raw, &prepared);
        Compare("high-speed value, prepared", prepared, expected, passedThrough);
        const uint16_t other = static_cast<uint16_t>(raw[0] % 64);
        reference::DecodeHighSpeedValueInto(other, raw, &expected);
        const float returned = DecodeHighSpeedValue(other, raw);
        // A returned float may lose a signalling NaN's bit; every other result is exact.
        if (!std::isnan(expected)) Compare("high-speed value returned", returned, expected);
        int32_t ticks;
        std::memcpy(&ticks, raw, sizeof ticks);
        (void)PeriodToFrequency(ticks);
    }
    // The readings as one block: the fuzzed channel, the record's tail bytes as more
    // channels, channels 8 and 9 together when byte 0's top bit is set.
    uint64_t mask = (uint64_t{1} << channel) | (uint64_t{ReadU32(recordBytes + 196)} << 10) |
                    ReadU16(recordBytes + 192);
    if ((typeByte & 0x80) != 0) mask |= 0x300;
    const uint16_t bufferBytes = ReadU16(recordBytes + 176);
    const uint8_t format = static_cast<uint8_t>((typeByte >> 6) & 1);
    const uint16_t count = static_cast<uint16_t>(std::min<size_t>(readings.size(), 4002));
    readings.resize(4002);
    for (bool highSpeed : {false, true}) {
        std::vector<float> expected(16384, 0.0f), values(16384, 0.0f);
        bool expectedLeftOver = false, leftOver = false;
        const unsigned expectedN =
            reference::DecodeBlock(readings.data(), count, format, highSpeed, mask, expected.data(),
                                   bufferBytes, expectedLeftOver);
        const unsigned n = DecodeBlock(readings.data(), count, format, highSpeed, mask,
                                       values.data(), bufferBytes, leftOver);
        if (n != expectedN) Differs("values of the block", n, expectedN);
        if (leftOver != expectedLeftOver) Differs("bytes left over", leftOver, expectedLeftOver);
        for (unsigned i = 0; i < n; ++i) Compare("value of the block", values[i], expected[i]);
    }
    c.ClearSession();
    DeviceRecordOf(0).typeCode = 0;
    return 0;
}
