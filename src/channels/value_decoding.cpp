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

using Kind = HighSpeedConversion::Kind;

// ---- normal values -----------------------------------------------------------------

// The packed digits of value bytes as numbers (nibbles above 9 are used as they are):
// the two digits of a byte, the same times 100, and the digit in the low nibble of the
// first byte of layout 2 times 10000.
struct Digits {
    uint8_t pair[256];
    uint16_t pairTimes100[256];
    int32_t firstTimes10000[256];
};
constexpr Digits MakeDigits() {
    Digits t{};
    for (unsigned b = 0; b < 256; ++b) {
        t.pair[b] = static_cast<uint8_t>((b >> 4) * 10 + (b & 15));
        t.pairTimes100[b] = static_cast<uint16_t>(t.pair[b] * 100);
        t.firstTimes10000[b] = static_cast<int32_t>((b & 15) * 10000);
    }
    return t;
}
constexpr Digits kDigits = MakeDigits();

// The sign and the power of ten of a value by its first byte, in each layout. A power
// of tenths is the product of the multiplications by tenth one after the other, and the
// value times that product gives the same float as the multiplications one after the
// other: every value a layout can hold is checked against them in the tests. Powers of
// ten are exact.
struct Scales {
    double layout1[256];
    double layout2[256];
};
constexpr Scales MakeScales() {
    double tenths[8] = {1.0};
    for (unsigned i = 1; i < 8; ++i) tenths[i] = tenths[i - 1] * static_cast<double>(kTenth);
    Scales s{};
    for (unsigned b = 0; b < 256; ++b) {
        const bool negative = (b & 0x80) != 0;
        const unsigned exponent = (b >> 4) & 0x07;
        double scale = tenths[b & 0x07];
        if (exponent >= 5) {
            scale = 1.0;
            for (unsigned i = 4; i < exponent; ++i) scale *= static_cast<double>(kTen);
        }
        s.layout1[b] = negative ? -scale : scale;
        s.layout2[b] = negative ? -tenths[exponent] : tenths[exponent];
    }
    return s;
}
constexpr Scales kScales = MakeScales();

inline float NormalLayout1(const uint8_t* b) {
    const int v = kDigits.pairTimes100[b[1]] + kDigits.pair[b[2]];
    return static_cast<float>(v * kScales.layout1[b[0]]);
}

inline float NormalLayout2(const uint8_t* b) {
    const int v = kDigits.firstTimes10000[b[0]] + kDigits.pairTimes100[b[1]] + kDigits.pair[b[2]];
    return static_cast<float>(v * kScales.layout2[b[0]]);
}

// ---- high-speed readings -----------------------------------------------------------

// The period clock follows the type of `CurrentDevice`.
// Read under the record lock: the readers of online values decode without the guard.
inline double TickOfCurrentDevice() {
    return Is72A0Family(DeviceTypeCode(State().currentDevice.load())) ? kTickOfFamily
                                                                      : kTickOfOthers;
}

inline double Frequency(const HighSpeedConversion& c, int32_t ticks) {
    if (ticks == kNoSignal) return 0.0;
    const double period = ticks * c.tick;
    if (period == 0.0) return 0.0;
    return 1.0 / period;
}

inline float AnalogueTail(const HighSpeedConversion& c, float y) {
    if (c.throughTable) return static_cast<float>(Linearize(*c.record, y));
    return static_cast<float>(static_cast<double>(y) - c.zeroCorrection);
}

// The reading at `raw` converted as kind `K`.
template <Kind K>
inline float Convert(const HighSpeedConversion& c, const uint8_t* raw) {
    if constexpr (K == Kind::kZero) {
        return 0.0f;
    } else if constexpr (K == Kind::kSwitch) {
        return (ReadU32(raw) & c.bit) != 0 ? 1.0f : 0.0f;
    } else if constexpr (K == Kind::kBipolar) {
        const double n = static_cast<int16_t>(ReadU16(raw));
        const double x = n - c.zero;
        const double g = n < c.zero ? c.gainLow : c.gain;
        return AnalogueTail(c, static_cast<float>((x - c.offset) * g));
    } else if constexpr (K == Kind::kUnipolar) {
        const double n = static_cast<int16_t>(ReadU16(raw));
        double x = n - c.zero;
        if (x < 0.0) x = 0.0;
        float y = static_cast<float>((x - c.offset) * c.gain);
        y = static_cast<float>(static_cast<double>(y) + c.rangeLow);
        return AnalogueTail(c, y);
    } else if constexpr (K == Kind::kPerMinute) {
        const double f = Frequency(c, static_cast<int32_t>(ReadU32(raw)));
        return c.scaled ? static_cast<float>(f * kSixty / c.k) : 0.0f;
    } else if constexpr (K == Kind::kFrequency) {
        const double f = Frequency(c, static_cast<int32_t>(ReadU32(raw)));
        return static_cast<float>(c.scaled ? f / c.k : f);
    } else if constexpr (K == Kind::kCount) {
        const float count = static_cast<float>(c.k * static_cast<int32_t>(ReadU32(raw)));
        return c.litres ? static_cast<float>(count * kPerMille) : count;
    } else if constexpr (K == Kind::kCountThroughTable) {
        const float t = static_cast<float>(static_cast<int32_t>(ReadU32(raw)));
        return static_cast<float>(Linearize(*c.record, t));
    } else if constexpr (K == Kind::kRate) {
        const float f = static_cast<float>(Frequency(c, static_cast<int32_t>(ReadU32(raw))));
        const float u = static_cast<float>(f * kPerMille * c.k);
        return c.perHour ? static_cast<float>(u * kSixty) : u;
    } else {
        static_assert(K == Kind::kRateThroughTable);
        const float f = static_cast<float>(Frequency(c, static_cast<int32_t>(ReadU32(raw))));
        return static_cast<float>(Linearize(*c.record, f));
    }
}

template <Kind K>
void Column(const HighSpeedConversion& c, const uint8_t* raw, size_t stride, size_t count,
            float* out, size_t outStride) {
    for (size_t i = 0; i < count; ++i, raw += stride, out += outStride) *out = Convert<K>(c, raw);
}

// Readings that are floats already are copied bit for bit.
void FloatColumn(const uint8_t* raw, size_t stride, size_t count, float* out, size_t outStride) {
    for (size_t i = 0; i < count; ++i, raw += stride, out += outStride)
        std::memcpy(out, raw, sizeof *out);
}

inline HighSpeedConversion Prepare(uint16_t channel) {
    HighSpeedConversion c;
    if (channel >= kChannelRecordCount) return c;
    const ChannelState& s = Channels();
    const ChannelRecord& r = s.table[channel];
    c.record = &r;
    const char q = r.variable[0];
    switch (r.sensorType) {
        case kSensorAnalogue: {
            // Only the first inputs have calibration points. The inputs after them (the
            // second kind of analogue input from channel 8 on, the +-48 VDC and +-2 ADC
            // inputs) send counts from zero: their zero point is 0 counts, and their
            // record's offset and gain scale the counts as for any other input.
            const bool calibrated = channel < kCalibrationEntryCount;
            c.throughTable = r.measuringMethod == kMethodTable;
            c.offset = r.offset;
            c.gain = r.gain;
            c.zeroCorrection = r.zeroCorrection;
            if (r.signalCode == 3) {
                // Bipolar: a gain of its own below the zero point, no range start added.
                // A record without one (GainLow 0: the layouts of the 0x7140 and 0x71C0
                // have no such field) uses its gain on both sides, so that a reading
                // below the zero point does not come out as 0.
                c.kind = Kind::kBipolar;
                c.zero = calibrated ? s.akvCalibration[channel].zeroPoint : 0;
                c.gainLow = r.gainLow != 0.0f ? r.gainLow : r.gain;
            } else {
                // The current signals have their own calibration, all other signals
                // share the voltage calibration.
                c.kind = Kind::kUnipolar;
                if (calibrated)
                    c.zero = r.signalCode <= 1 ? s.akaCalibration[channel].zeroPoint
                                               : s.akvCalibration[channel].zeroPoint;
                c.rangeLow = r.rangeLow;
            }
            return c;
        }
        case kSensorFrequency:
            c.k = r.rangeHigh;
            c.scaled = c.k != 0.0;
            c.tick = TickOfCurrentDevice();
            if (q == 'n') {
                c.kind = Kind::kPerMinute;
            } else if (q == 'f' || q == 'v') {
                c.kind = Kind::kFrequency;
            } else if (IsCountQuantity(q)) {
                c.kind =
                    r.measuringMethod != kMethodLinear ? Kind::kCountThroughTable : Kind::kCount;
                c.litres = r.unit[0] == 'l';
            } else {
                // A rate derived from the frequency.
                c.kind = r.measuringMethod != kMethodLinear ? Kind::kRateThroughTable : Kind::kRate;
                c.perHour = r.unit[0] == 'l' && r.unit[1] == '/' && r.unit[2] == 'h';
            }
            return c;
        case kSensorSwitching:
            c.kind = Kind::kSwitch;
            c.bit = q == 'E' ? 1 : 8;
            return c;
        default:
            c.kind = Kind::kFloat;
            return c;
    }
}

inline void Dispatch(const HighSpeedConversion& c, const uint8_t* raw, float* out) {
    switch (c.kind) {
        case Kind::kZero:
            *out = Convert<Kind::kZero>(c, raw);
            return;
        case Kind::kFloat:
            std::memcpy(out, raw, sizeof *out);
            return;
        case Kind::kSwitch:
            *out = Convert<Kind::kSwitch>(c, raw);
            return;
        case Kind::kBipolar:
            *out = Convert<Kind::kBipolar>(c, raw);
            return;
        case Kind::kUnipolar:
            *out = Convert<Kind::kUnipolar>(c, raw);
            return;
        case Kind::kPerMinute:
            *out = Convert<Kind::kPerMinute>(c, raw);
            return;
        case Kind::kFrequency:
            *out = Convert<Kind::kFrequency>(c, raw);
            return;
        case Kind::kCount:
            *out = Convert<Kind::kCount>(c, raw);
            return;
        case Kind::kCountThroughTable:
            *out = Convert<Kind::kCountThroughTable>(c, raw);
            return;
        case Kind::kRate:
            *out = Convert<Kind::kRate>(c, raw);
            return;
        case Kind::kRateThroughTable:
            *out = Convert<Kind::kRateThroughTable>(c, raw);
            return;
    }
}

}  // namespace

float DecodeNormalValue(const uint8_t* b, uint8_t valueFormat) {
    return valueFormat == 1 ? NormalLayout1(b) : NormalLayout2(b);
}

void DecodeNormalValues(const uint8_t* bytes, size_t count, uint8_t valueFormat, float* out) {
    if (valueFormat == 1) {
        for (size_t i = 0; i < count; ++i, bytes += 3) out[i] = NormalLayout1(bytes);
    } else {
        for (size_t i = 0; i < count; ++i, bytes += 3) out[i] = NormalLayout2(bytes);
    }
}

HighSpeedConversion HighSpeedConversionOf(uint16_t channel) {
    return Prepare(channel);
}

void DecodeHighSpeedInto(const HighSpeedConversion& c, const uint8_t* raw, float* out) {
    Dispatch(c, raw, out);
}

void DecodeHighSpeedColumn(const HighSpeedConversion& c, const uint8_t* raw, size_t stride,
                           size_t count, float* out, size_t outStride) {
    switch (c.kind) {
        case Kind::kZero:
            return Column<Kind::kZero>(c, raw, stride, count, out, outStride);
        case Kind::kFloat:
            return FloatColumn(raw, stride, count, out, outStride);
        case Kind::kSwitch:
            return Column<Kind::kSwitch>(c, raw, stride, count, out, outStride);
        case Kind::kBipolar:
            return Column<Kind::kBipolar>(c, raw, stride, count, out, outStride);
        case Kind::kUnipolar:
            return Column<Kind::kUnipolar>(c, raw, stride, count, out, outStride);
        case Kind::kPerMinute:
            return Column<Kind::kPerMinute>(c, raw, stride, count, out, outStride);
        case Kind::kFrequency:
            return Column<Kind::kFrequency>(c, raw, stride, count, out, outStride);
        case Kind::kCount:
            return Column<Kind::kCount>(c, raw, stride, count, out, outStride);
        case Kind::kCountThroughTable:
            return Column<Kind::kCountThroughTable>(c, raw, stride, count, out, outStride);
        case Kind::kRate:
            return Column<Kind::kRate>(c, raw, stride, count, out, outStride);
        case Kind::kRateThroughTable:
            return Column<Kind::kRateThroughTable>(c, raw, stride, count, out, outStride);
    }
}

float DecodeHighSpeedValue(uint16_t channel, const uint8_t* raw) {
    const HighSpeedConversion c = Prepare(channel);
    if (c.kind == Kind::kFloat) return ReadF32(raw);
    float value;
    Dispatch(c, raw, &value);
    return value;
}

void DecodeHighSpeedValueInto(uint16_t channel, const uint8_t* raw, float* out) {
    Dispatch(Prepare(channel), raw, out);
}

double PeriodToFrequency(int32_t ticks) {
    HighSpeedConversion c;
    c.tick = TickOfCurrentDevice();
    return Frequency(c, ticks);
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
