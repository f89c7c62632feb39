// Programming channels: the checks of a caller's settings against the channel layout of
// each instrument type, the merge into the channel record, the scaling from the
// calibration points, and the "PKW" and "PLW" commands in each type's own layout.
#pragma once

#include <cstdint>

#include "NorvakLib.h"
#include "channels/channel_state.h"
#include "frame/result_codes.h"

namespace norvak {

// The largest channel write command (the 0x93B0's: mnemonic, channel, 200 record bytes).
inline constexpr unsigned kMaxChannelWriteSize = 204;
inline constexpr unsigned kLinWriteSize = 109;

// The settings of `params` against the layout of `channel` on an instrument of
// `typeCode` / `variantCode`: the pending results (method 0, signal 0 or a signal that
// the channel type does not take), then the layout table, whose first failure wins.
// 0xE0000016 for a type without a channel layout.
ErrorCode CheckChannelSettings(uint16_t typeCode, uint16_t variantCode, uint16_t channel,
                               const ChannelParameters& params);

// Merges the caller's settings into `r` (texts cut to the record's fields, the
// description to 15 characters), sets the write mark and resets the scaling to the
// range span.
void MergeChannelSettings(ChannelRecord& r, const ChannelParameters& params);

// Offset, GainLow and Gain of `r` (already merged) for `signalType`, from the
// calibration entry of `channel`. Signals without a count range, and channels without
// a calibration entry, divide by 1. 0xE0000056 when the calibration points give a
// negative count span; `r` is then unchanged.
ErrorCode ScaleChannelRecord(ChannelRecord& r, uint16_t channel, uint8_t signalType);

// Builds the "PKW" command of `channel` for an instrument of `typeCode` into `out`
// (kMaxChannelWriteSize bytes); bytes the layout does not set are 0. Returns its
// length, 0 for a type without a layout. `channelType` is the caller's ChannelType.
uint32_t BuildChannelWrite(uint16_t typeCode, uint16_t channel, uint8_t channelType,
                           const ChannelRecord& r, uint8_t* out);

// Builds the "PLW" command (linearisation table) of `channel` into `out`
// (kLinWriteSize bytes). Returns its length.
uint32_t BuildLinWrite(uint16_t channel, const ChannelRecord& r, uint8_t* out);

}  // namespace norvak
