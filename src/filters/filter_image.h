// Reading and writing an instrument's filter image, on `CurrentDevice` and under the
// call guard of the caller.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"

namespace norvak {

// "PGR": the instrument's image into the current slot's table entry. 0xE0000041 when
// it does not answer twice, 0xE0000043 for a type without filter settings (after the
// exchange).
ErrorCode ReadFilterImage();

// "PGW" with the current slot's image, repeated once when the instrument does not
// answer or refuses it. 0xE0000041 no answer, 0xE000008F refused, 0xE0000043 for a type
// without filter settings (nothing sent).
ErrorCode WriteFilterImage();

// The image of `slot` and its size for the slot's instrument type; null (size 0) for a
// type without filter settings.
uint8_t* FilterImageOf(uint16_t slot, uint32_t* size);

}  // namespace norvak
