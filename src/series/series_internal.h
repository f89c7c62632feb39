// The internal operations of the series functions, for each other and for the tests
// and benchmarks of the conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NorvakLib.h"
#include "frame/result_codes.h"
#include "series/series_state.h"

namespace norvak {

// The signal type a signal text names (the first known text it contains), else `current`.
uint8_t SignalTypeOfText(const char* text, uint8_t current);
// The settings reply of a series channel (`size` reply bytes) into `p`; items the reply
// does not hold leave their fields as they are.
void ParseSeriesChannelSettings(const uint8_t* reply, size_t size, uint8_t channelType,
                                ChannelParameters& p);
// The two channel queries of a series channel, under a call guard of their own, on a
// slot that passed the entry checks. Always 0 but for a guard refusal.
ErrorCode QuerySeriesChannel(uint16_t slot, uint16_t series, uint16_t channel,
                             ChannelParameters& params);

// Cuts an identifier in a 5-byte field after its leading letters and digits.
void CutIdentifier(char (&variable)[5]);
// The series header reply (`size` bytes) into the process-wide parameter record and the
// layout header, on the slot's device record. Returns 0, 0xE0000032 for a series without
// records or 0xE0000041 for an identifier text shorter than two characters.
ErrorCode ParseSeriesHeader(const uint8_t* reply, size_t size, uint16_t slot);
// The layout reply (`size` bytes) into the process-wide layout, and the record size.
void ParseSeriesLayout(const uint8_t* reply, size_t size, uint16_t slot);
// Bytes of one stored record of the layout on the slot's device record.
int16_t RecordSizeOf(const SeriesLayout& layout, uint16_t slot);

// The conversions of stored raw values, with the process-wide layout and the device record
// of `slot`.
double ConvertAnalogue(const uint8_t* raw, unsigned k);
double ConvertFrequency(const uint8_t* raw, unsigned k, uint16_t slot);
// Converts `count` stored records at `records` (RecordSizeOf bytes each) into `out`: one
// float per set bit of the delivered mask and record. Returns the number of floats written.
size_t ConvertStoredRecords(const uint8_t* records, uint16_t count, uint16_t slot, float* out);

}  // namespace norvak
