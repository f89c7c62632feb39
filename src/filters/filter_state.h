// The filter images of the instruments: per slot, the binary record the instrument
// answers to "PGR", carried to the "PGW" that follows.
#pragma once

#include <cstdint>

#include "frame/session.h"

namespace norvak {

// Image sizes of the two instrument types that have filter settings.
inline constexpr unsigned kShortFilterImageSize = 100;  // 0x93B0
inline constexpr unsigned kLongFilterImageSize = 198;   // 0xA4D0

struct FilterState {
    uint8_t shortFilterImages[kSlotCount][kShortFilterImageSize] = {};
    uint8_t longFilterImages[kSlotCount][kLongFilterImageSize] = {};
    void Clear();
};

FilterState& Filters();

}  // namespace norvak
