#include "channels/value_decoding.h"

#include <cstring>

#include "frame/byte_order.h"
#include "instrument/device_table.h"

namespace norvak {
namespace {

constexpr float kTen = 10.0f;
constexpr float kTenth = 0.1f;                  // 0x3DCCCCCD
constexpr double kTickOfFamily = 1.388889e-08;  // seconds per period tick, 0x72A0 family
constexpr double kTickOfOthers = 2e-08;
constexpr int32_t kNoSignal = 0x7FFFFFFF;
constexpr double kPerMille = 0.001;
constexpr float kSixty = 60.0f;

// How a reading is turned into a value.
enum class Outcome { kComputed, kFloatReading };

float DecodeAnalogue(const ChannelRecord& r, uint16_t channel, const uint8_t* raw) {
    // Only the first inputs have calibration points.
    if (channel >= kCalibrationEntryCount) return 0.0f;
    const ChannelState& c = Channels();
    const double n = static_cast<int16_t>(ReadU16(raw));
    float y;
    if (r.signalCode == 3) {
        // Bipolar: a gain of its own below the zero point, no range start added.
        const double zero = c.akvCalibration[channel].zeroPoint;
        const double x = n - zero;
        const double g = n < zero ? r.gainLow : r.gain;
        y = static_cast<float>((x - r.offset) * g);
    } else {
        // The current signals have their own calibration, all other signals share the
        // voltage calibration.
        const CalibrationEntry& cal =
            r.signalCode <= 1 ? c.akaCalibration[channel] : c.akvCalibration[channel];
        double x = n - cal.zeroPoint;
        if (x < 0.0) x = 0.0;
        y = static_cast<float>((x - r.offset) * r.gain);
        y = static_cast<float>(static_cast<double>(y) + r.rangeLow);
    }
    if (r.measuringMethod == kMethodTable) return static_cast<float>(Linearize(r, y));
    return static_cast<float>(static_cast<double>(y) - r.zeroCorrection);
}

float DecodeFrequency(const ChannelRecord& r, const uint8_t* raw) {
    const char q = r.variable[0];
    const double k = r.rangeHigh;  // the channel's scale factor
    const int32_t t = static_cast<int32_t>(ReadU32(raw));
    if (q == 'n') {
        const double f = PeriodToFrequency(t);
        return k == 0.0 ? 0.0f : static_cast<float>(f * kSixty / k);
    }
    if (q == 'f' || q == 'v') {
        const double f = PeriodToFrequency(t);
        return static_cast<float>(k == 0.0 ? f : f / k);
    }
    if (IsCountQuantity(q)) {
        if (r.measuringMethod != kMethodLinear)
            return static_cast<float>(Linearize(r, static_cast<float>(t)));
        const float count = static_cast<float>(k * t);
        return r.unit[0] == 'l' ? static_cast<float>(count * kPerMille) : count;
    }
    // A rate derived from the frequency.
    const float f = static_cast<float>(PeriodToFrequency(t));
    if (r.measuringMethod != kMethodLinear) return static_cast<float>(Linearize(r, f));
    const float u = static_cast<float>(f * kPerMille * k);
    return std::strncmp(r.unit, "l/h", 3) == 0 ? static_cast<float>(u * kSixty) : u;
}

Outcome Decode(uint16_t channel, const uint8_t* raw, float& value) {
    if (channel >= kChannelRecordCount) {
        value = 0.0f;
        return Outcome::kComputed;
    }
    const ChannelRecord& r = Channels().table[channel];
    switch (r.sensorType) {
        case kSensorAnalogue:
            value = DecodeAnalogue(r, channel, raw);
            return Outcome::kComputed;
        case kSensorFrequency:
            value = DecodeFrequency(r, raw);
            return Outcome::kComputed;
        case kSensorSwitching: {
            const uint32_t bit = r.variable[0] == 'E' ? 1 : 8;
            value = (ReadU32(raw) & bit) != 0 ? 1.0f : 0.0f;
            return Outcome::kComputed;
        }
        default:
            return Outcome::kFloatReading;
    }
}

}  // namespace

float DecodeNormalValue(const uint8_t* b, uint8_t valueFormat) {
    const bool negative = (b[0] & 0x80) != 0;
    const unsigned d1 = b[1] >> 4, d2 = b[1] & 0x0F, d3 = b[2] >> 4, d4 = b[2] & 0x0F;
    // Nibbles above 9 are used as they are.
    double v;
    unsigned tenths = 0;
    unsigned tens = 0;
    if (valueFormat == 1) {
        v = ((d1 * 10 + d2) * 10 + d3) * 10 + d4;
        const unsigned exponent = (b[0] >> 4) & 0x07;
        if (exponent >= 5)
            tens = exponent - 4;  // the decimal places do not count then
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

float DecodeHighSpeedValue(uint16_t channel, const uint8_t* raw) {
    float value;
    if (Decode(channel, raw, value) == Outcome::kFloatReading) return ReadF32(raw);
    return value;
}

void DecodeHighSpeedValueInto(uint16_t channel, const uint8_t* raw, float* out) {
    float value;
    if (Decode(channel, raw, value) == Outcome::kFloatReading)
        std::memcpy(out, raw, sizeof *out);
    else
        *out = value;
}

double PeriodToFrequency(int32_t ticks) {
    if (ticks == kNoSignal) return 0.0;
    const double tick = Is72A0Family(CurrentRecord().typeCode) ? kTickOfFamily : kTickOfOthers;
    const double period = ticks * tick;
    if (period == 0.0) return 0.0;
    return 1.0 / period;
}

bool IsCountQuantity(char code) {
    return code == 'N' || code == 'V' || code == 's';
}

double Linearize(const ChannelRecord& record, float x) {
    return Linearize(record.sensorType, record.linPoints, x);
}

double Linearize(uint8_t sensorType, const float (&points)[kLinPointCount][2], double x) {
    // Point 0 is always in use; the table ends before the first later point whose first
    // value is 0.
    unsigned m = 0;
    while (m + 1 < kLinPointCount && points[m + 1][0] != 0.0f) ++m;
    auto first = [&](unsigned i) { return static_cast<double>(points[i][0]); };
    auto second = [&](unsigned i) { return static_cast<double>(points[i][1]); };
    const double v = x;
    if (sensorType == kSensorAnalogue) {
        // Input: the second values; output: the first. Beyond either end the input is
        // shifted by the offset of the end point.
        if (v <= second(0)) return v - second(0) + first(0);
        for (unsigned j = 1; j <= m; ++j) {
            if (v <= second(j))
                return first(j - 1) + (v - second(j - 1)) * (first(j) - first(j - 1)) /
                                          (second(j) - second(j - 1));
        }
        return v - second(m) + first(m);
    }
    // Input: the first values; output: the second. The end segments are extended.
    if (m == 0) return v;  // no segment to interpolate on
    if (v < first(0))
        return second(0) + (v - first(0)) * (second(1) - second(0)) / (first(1) - first(0));
    if (v == first(0)) return second(0);
    for (unsigned j = 1; j <= m; ++j) {
        if (v <= first(j))
            return second(j - 1) +
                   (v - first(j - 1)) * (second(j) - second(j - 1)) / (first(j) - first(j - 1));
    }
    return second(m - 1) +
           (v - first(m - 1)) * (second(m) - second(m - 1)) / (first(m) - first(m - 1));
}

}  // namespace norvak
