// Reading channel settings from the instruments into the channel tables.
#pragma once

#include <cstdint>

#include "NorvakLib.h"
#include "channels/channel_state.h"
#include "frame/result_codes.h"

namespace norvak {

// Reads the calibration tables when they are not loaded yet, then the channels whose
// bits are set in `channelMask` into the channel table (and the CAN table), from bit 0
// upward. Works on `CurrentDevice` under the call guard its caller holds. Channel
// numbers of 40 and above are refused with 0xE0000042 before anything is sent. A
// failure leaves the records converted before it with their new contents.
ErrorCode LoadChannelRecords(uint64_t channelMask);

// The channel type code of `channel` on the instrument type of the slot's record.
uint8_t ChannelTypeOf(uint16_t slot, uint16_t channel);

// CAN method codes of the 0x7140 ("PKR" reply byte 2, "PKW" byte 6), indexed by code:
// the measuring method each code stands for.
inline constexpr uint8_t k7140CanMethods[] = {0, 3, 4, 6, 12, 13, 7, 8, 9, 19, 20};

// CAN method codes of the 0xA4D0 ("PKR" reply byte 45, "PKW" byte 51) and the measuring
// methods they stand for; the read keeps the method byte of the reply for other codes.
struct CanCodeMapping {
    uint8_t code;
    uint8_t method;
};
inline constexpr CanCodeMapping kA4D0CanMethods[] = {
    {1, 3}, {2, 4},   {3, 6},   {4, 12},  {5, 13},  {6, 7},   {7, 8},   {8, 9},
    {9, 5}, {17, 14}, {18, 15}, {19, 16}, {20, 17}, {21, 18}, {22, 10}, {23, 11}};

// CanIndex for an instrument of `typeCode`.
int CanIndexOn(uint16_t typeCode, uint16_t channel);

// The index of a CAN channel in the CAN table, for the instrument type of
// `CurrentDevice`: 0x93B0 counts its CAN channels from 10, the others from 26. The
// result may lie outside 0 to 13; such a channel has no CAN record.
int CanIndex(uint16_t channel);

// Copies the CAN record of `channel` into `*can` (which is not cleared first). A
// channel without a CAN record leaves `*can` as it is. Always 0.
ErrorCode CopyCanChannel(uint16_t channel, CanChannelParameters* can);

}  // namespace norvak
