// Connecting to the instruments and the operating mode switch.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"

namespace norvak {

inline constexpr uint8_t kModeNormal = 0;
inline constexpr uint8_t kModeBlackbox = 1;

// The "W" exchange on `CurrentDevice`; runs no call guard.
ErrorCode SwitchOperatingMode(uint8_t mode);

}  // namespace norvak
