// The filter settings ("PGR", "PGW") and the refresh command ("PIA") of an instrument
// model. The state is kept apart from the command handling, so a test can set up and
// look at the image the instrument holds.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/sim_instrument.h"

namespace norvak::sim {

inline constexpr size_t kSimShortFilterImageSize = 100;  // 0x93B0
inline constexpr size_t kSimLongFilterImageSize = 198;   // 0xA4D0

struct FiltersState {
    // The filter image the instrument answers to "PGR" and replaces on an accepted
    // "PGW". Empty: the instrument has no filter settings and does not know either
    // command.
    Bytes image;
    // This many "PGW" are refused: answered with `refusalByte` and the image kept.
    int refuseWrites = 0;
    uint8_t refusalByte = 1;
    // "PGW" taken so far.
    int writesTaken = 0;

    // The refresh: answered with status, an unused byte and the value, or not at all.
    bool answersRefresh = true;
    uint8_t refreshStatus = 0;
    uint8_t refreshValue = 0;
    int refreshes = 0;  // "PIA" received
};

// A filter image of the type's size with plausible settings; bytes the host does not
// interpret hold a pattern so that carrying them through can be seen. Empty for types
// without filter settings.
Bytes DefaultFilterImage(uint16_t typeCode);

class FiltersModel : public SimFeature {
public:
    explicit FiltersModel(uint16_t typeCode) { state.image = DefaultFilterImage(typeCode); }
    std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) override;

    FiltersState state;

private:
    Reaction OnRead() const;
    Reaction OnWrite(const Bytes& command);
    Reaction OnRefresh();
};

// Adds the filter and refresh part to a family model (every family answers the refresh;
// the 0x93B0 and the 0xA4D0 have filter images).
void AttachFilters(SimInstrument& instrument);

}  // namespace norvak::sim
