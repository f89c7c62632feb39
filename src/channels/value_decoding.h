// Decoding of measured values: the 3-byte packed-decimal normal values and the raw
// readings of high-speed mode, which are converted with the channel table and the
// calibration tables. Shared by online measurement, actual values and stored series.
//
// All arithmetic runs in IEEE double precision; where an intermediate result is stored
// as a float, that rounding is part of the result. The same bits come out on every
// build (the 32-bit build computes in SSE2, not x87).
#pragma once

#include <cstddef>
#include <cstdint>

#include "channels/channel_state.h"

namespace norvak {

// A 3-byte normal value. `valueFormat` 1: sign, exponent code, decimal places and four
// digits; any other value: sign, decimal places and five digits.
float DecodeNormalValue(const uint8_t* bytes, uint8_t valueFormat);
// `count` normal values of 3 bytes each from `bytes` into `out`, each with the bits
// DecodeNormalValue gives it.
void DecodeNormalValues(const uint8_t* bytes, size_t count, uint8_t valueFormat, float* out);

// The reading at `raw` of `channel` (4 bytes; analogue channels use the first 2),
// converted with the channel's record. An analogue channel without a calibration entry
// (channel 8 and up) has a zero point of 0 counts; a +-10 V record whose GainLow is 0
// uses its Gain below the zero point too. A channel without a record decodes to 0.0.
float DecodeHighSpeedValue(uint16_t channel, const uint8_t* raw);

// The same, stored at `out`: the form for callers that fill value buffers. A channel
// whose readings are floats already (CAN channels, records without a type) gets the 4
// reading bytes bit for bit, also when they form a signalling NaN. A float return value
// cannot promise that: the 32-bit build returns floats in an x87 register, and loading
// a signalling NaN there makes it quiet. Every other result has the same bits either way.
void DecodeHighSpeedValueInto(uint16_t channel, const uint8_t* raw, float* out);

// How the readings of one channel are converted: taken from the channel's record, the
// calibration tables and the type of `CurrentDevice` when it is made, so that a block
// of readings is converted without looking the channel up for every reading. It keeps
// a pointer to the channel's record for the linearisation table.
struct HighSpeedConversion {
    enum class Kind : uint8_t {
        kZero,       // no record
        kFloat,      // the reading is the float itself
        kSwitch,     // 1.0 when `bit` is set in the reading
        kBipolar,    // +-10 V
        kUnipolar,   // the other analogue signals
        kPerMinute,  // quantity "n"
        kFrequency,  // quantities "f" and "v"
        kCount,      // pulse counts, linear
        kCountThroughTable,
        kRate,  // a rate derived from the frequency, linear
        kRateThroughTable,
    };
    Kind kind = Kind::kZero;
    bool throughTable = false;  // analogue: the linearisation table instead of ZeroCorrection
    bool scaled = false;        // frequency "f", "v": k is not 0
    bool litres = false;        // counts: the unit begins with "l"
    bool perHour = false;       // rates: the unit begins with "l/h"
    uint32_t bit = 0;
    double zero = 0, offset = 0, gain = 0, gainLow = 0, rangeLow = 0, zeroCorrection = 0;
    double k = 0;     // RangeHigh, the scale factor of frequency and pulse inputs
    double tick = 0;  // seconds per period tick
    const ChannelRecord* record = nullptr;
};

HighSpeedConversion HighSpeedConversionOf(uint16_t channel);

// One reading at `raw` (4 bytes) converted as `conversion` says, stored at `out`; the
// same bits as DecodeHighSpeedValueInto of the channel gives.
void DecodeHighSpeedInto(const HighSpeedConversion& conversion, const uint8_t* raw, float* out);

// `count` readings of one channel, `stride` bytes apart from `raw`, stored at `out`,
// `outStride` floats apart: the readings of one channel in a block of records.
void DecodeHighSpeedColumn(const HighSpeedConversion& conversion, const uint8_t* raw, size_t stride,
                           size_t count, float* out, size_t outStride);

// The frequency in Hz of a period of `ticks` instrument clock ticks (0 for no signal).
// The clock follows the type of `CurrentDevice`.
double PeriodToFrequency(int32_t ticks);

// Whether a quantity code stands for a pulse count.
bool IsCountQuantity(char code);

// The linearisation table of `record` applied to `x`: analogue channels map the second
// value of each point to the first, the other sensor types the first to the second.
double Linearize(const ChannelRecord& record, float x);
// The same with the sensor type and the points given directly (stored series, whose
// inputs are not rounded to float first; a float input gives the same result as above).
double Linearize(uint8_t sensorType, const float (&points)[kLinPointCount][2], double x);

}  // namespace norvak
