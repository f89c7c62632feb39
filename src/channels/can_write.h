// CAN channel definitions: their check before a channel write and the "PKCW" command
// that sends them after it.
#pragma once

#include <cstdint>

#include "NorvakLib.h"
#include "frame/result_codes.h"

namespace norvak {

inline constexpr unsigned kCanWriteSize = 57;

// Checks the CAN definition given with a channel write on an instrument of `typeCode`.
// A null `can` is refused (0xE0000059) only for measuring method 11 on instruments that
// receive CAN definitions (not the 0x72A0 family). A given record is checked whatever
// the channel: of the field checks only the first failure counts, and a sensor name of
// more than 15 characters (0xE000006A) overrides it.
ErrorCode CheckCanDefinition(uint16_t typeCode, const ChannelParameters* params,
                             const CanChannelParameters* can);

// Builds the "PKCW" command for CAN table index `index` into `out` (kCanWriteSize
// bytes). Returns its length.
uint32_t BuildCanWrite(int index, const CanChannelParameters& can, uint8_t* out);

// Sends the CAN definition of `channel` to the instrument in `slot` under a call guard
// of its own. 0xE0000041 when the exchange fails twice; the reply is not looked at.
ErrorCode WriteCanDefinition(uint16_t slot, uint16_t channel, const CanChannelParameters* can);

}  // namespace norvak
