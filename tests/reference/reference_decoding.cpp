#include "reference/reference_decoding.h"

#include <bit>
#include <cstring>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/byte_order.h"
#include "instrument/device_table.h"

namespace norvak::reference {
namespace {

constexpr float kTen = 10.0f;
constexpr float kTenth = 0.1f;                  // 0x3DCCCCCD
constexpr double kTickOfFamily = 1.388889e-08;  // seconds per period tick, 0x72A0 family
constexpr double kTickOfOthers = 2e-08;
constexpr int32_t kNoSignal = 0x7FFFFFFF;
constexpr double kPerMille = 0.001;
constexpr float kSixty = 60.0f;

double PeriodToFrequency(int32_t ticks) {
    if (ticks == kNoSignal) return 0.0;
    const double tick = Is72A0Family(CurrentRecord().typeCode) ? kTickOfFamily : kTickOfOthers;
    const double period = ticks * tick;
    if (period == 0.0) return 0.0;
    return 1.0 / period;
}

bool IsCount(char q) {
    return q == 'N' || q == 'V' || q == 's';
}

float DecodeAnalogue(const ChannelRecord& r, uint16_t channel, const uint8_t* raw) {
    const ChannelState& c = Channels();
    // Inputs beyond the calibration tables count from 0.
    const CalibrationEntry none{};
    const bool calibrated = channel < kCalibrationEntryCount;
    const double n = static_cast<int16_t>(ReadU16(raw));
    float y;
    if (r.signalCode == 3) {
        const double zero = calibrated ? c.akvCalibration[channel].zeroPoint : 0;
        const double x = n - zero;
        // Without a gain of its own below the zero point the record's gain serves.
        const double below = r.gainLow != 0.0f ? r.gainLow : r.gain;
        const double g = n < zero ? below : r.gain;
        y = static_cast<float>((x - r.offset) * g);
    } else {
        const CalibrationEntry& cal = !calibrated         ? none
                                      : r.signalCode <= 1 ? c.akaCalibration[channel]
                                                          : c.akvCalibration[channel];
        double x = n - cal.zeroPoint;
        if (x < 0.0) x = 0.0;
        y = static_cast<float>((x - r.offset) * r.gain);
        y = static_cast<float>(static_cast<double>(y) + r.rangeLow);
    }
    // The linearisation table is the library's (it has a test of its own).
    if (r.measuringMethod == kMethodTable) return static_cast<float>(Linearize(r, y));
    return static_cast<float>(static_cast<double>(y) - r.zeroCorrection);
}

float DecodeFrequency(const ChannelRecord& r, const uint8_t* raw) {
    const char q = r.variable[0];
    const double k = r.rangeHigh;
    const int32_t t = static_cast<int32_t>(ReadU32(raw));
    if (q == 'n') {
        const double f = PeriodToFrequency(t);
        return k == 0.0 ? 0.0f : static_cast<float>(f * kSixty / k);
    }
    if (q == 'f' || q == 'v') {
        const double f = PeriodToFrequency(t);
        return static_cast<float>(k == 0.0 ? f : f / k);
    }
    if (IsCount(q)) {
        if (r.measuringMethod != kMethodLinear)
            return static_cast<float>(Linearize(r, static_cast<float>(t)));
        const float count = static_cast<float>(k * t);
        return r.unit[0] == 'l' ? static_cast<float>(count * kPerMille) : count;
    }
    const float f = static_cast<float>(PeriodToFrequency(t));
    if (r.measuringMethod != kMethodLinear) return static_cast<float>(Linearize(r, f));
    const float u = static_cast<float>(f * kPerMille * k);
    return std::strncmp(r.unit, "l/h", 3) == 0 ? static_cast<float>(u * kSixty) : u;
}

}  // namespace

float DecodeNormalValue(const uint8_t* b, uint8_t valueFormat) {
    const bool negative = (b[0] & 0x80) != 0;
    const unsigned d1 = b[1] >> 4, d2 = b[1] & 0x0F, d3 = b[2] >> 4, d4 = b[2] & 0x0F;
    double v;
    unsigned tenths = 0;
    unsigned tens = 0;
    if (valueFormat == 1) {
        v = ((d1 * 10 + d2) * 10 + d3) * 10 + d4;
        const unsigned exponent = (b[0] >> 4) & 0x07;
        if (exponent >= 5)
            tens = exponent - 4;
        else
            tenths = b[0] & 0x07;
    } else {
        const unsigned d0 = b[0] & 0x0F;
        v = (((d0 * 10 + d1) * 10 + d2) * 10 + d3) * 10 + d4;
        tenths = (b[0] >> 4) & 0x07;
    }
    if (negative) v = -v;
    for (unsigned i = 0; i < tens; ++i) v *= kTen;
    for (unsigned i = 0; i < tenths; ++i) v *= kTenth;
    return static_cast<float>(v);
}

void DecodeHighSpeedValueInto(uint16_t channel, const uint8_t* raw, float* out) {
    if (channel >= kChannelRecordCount) {
        *out = 0.0f;
        return;
    }
    const ChannelRecord& r = Channels().table[channel];
    switch (r.sensorType) {
        case kSensorAnalogue:
            *out = DecodeAnalogue(r, channel, raw);
            return;
        case kSensorFrequency:
            *out = DecodeFrequency(r, raw);
            return;
        case kSensorSwitching: {
            const uint32_t bit = r.variable[0] == 'E' ? 1 : 8;
            *out = (ReadU32(raw) & bit) != 0 ? 1.0f : 0.0f;
            return;
        }
        default:
            std::memcpy(out, raw, sizeof *out);
    }
}

unsigned DecodeBlock(const uint8_t* data, uint16_t count, uint8_t valueFormat, bool highSpeed,
                     uint64_t mask, float* values, uint16_t bufferBytes, bool& leftOver) {
    const uint8_t* p = data;
    const uint8_t* const end = data + count;
    int left = count;
    int room = bufferBytes;
    unsigned n = 0;
    if (!highSpeed) {
        while (left > 2 && room >= 4) {
            values[n++] = DecodeNormalValue(p, valueFormat);
            p += 3;
            left -= 3;
            room -= 4;
        }
        leftOver = left > 2;
        return n;
    }
    uint8_t channels[64];
    unsigned c = 0;
    for (uint64_t m = mask; m != 0; m &= m - 1)
        channels[c++] = static_cast<uint8_t>(std::countr_zero(m));
    unsigned position = 0;
    uint16_t previous = 0;
    for (;;) {
        const uint16_t ch = channels[position];
        // Channel 9 after channel 8 reads channel 8's bytes again, the last ones too.
        if (previous == 8 && ch == 9) {
            p -= 4;
            left += 4;
        }
        if (left <= 2 || room < 4) break;
        position = position + 1 == c ? 0 : position + 1;
        if (end - p >= 4) {
            DecodeHighSpeedValueInto(ch, p, &values[n]);
        } else {
            uint8_t tail[4] = {};
            std::memcpy(tail, p, static_cast<size_t>(end - p));
            DecodeHighSpeedValueInto(ch, tail, &values[n]);
        }
        ++n;
        p += 4;
        left -= 4;
        room -= 4;
        previous = ch;
    }
    leftOver = left > 2;
    return n;
}

}  // namespace norvak::reference
