// Decoding of measured values: the 3-byte packed-decimal normal values and the raw
// readings of high-speed mode, which are converted with the channel table and the
// calibration tables. Shared by online measurement, actual values and stored series.
//
// All arithmetic runs in IEEE double precision; where an intermediate result is stored
// as a float, that rounding is part of the result. The same bits come out on every
// build (the 32-bit build computes in SSE2, not x87).
#pragma once

#include <cstdint>

#include "channels/channel_state.h"

namespace norvak {

// A 3-byte normal value. `valueFormat` 1: sign, exponent code, decimal places and four
// digits; any other value: sign, decimal places and five digits.
float DecodeNormalValue(const uint8_t* bytes, uint8_t valueFormat);

// The reading at `raw` of `channel` (4 bytes; analogue channels use the first 2),
// converted with the channel's record. A channel without a record, or an analogue
// channel without a calibration entry, decodes to 0.0.
float DecodeHighSpeedValue(uint16_t channel, const uint8_t* raw);

// The same, stored at `out`: the form for callers that fill value buffers. A channel
// whose readings are floats already (CAN channels, records without a type) gets the 4
// reading bytes bit for bit, also when they form a signalling NaN. A float return value
// cannot promise that: the 32-bit build returns floats in an x87 register, and loading
// a signalling NaN there makes it quiet. Every other result has the same bits either way.
void DecodeHighSpeedValueInto(uint16_t channel, const uint8_t* raw, float* out);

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
