#include "sim/features.h"

#include "sim/firmware_model.h"

namespace norvak::sim {

void AttachFeatures(SimInstrument& instrument) {
    // One line per subsystem model, each deciding from the family which instruments
    // have it.
    if (instrument.IdentityLocked().typeCode == 0x7140) instrument.AddFeature(std::make_unique<FirmwareModel>());
}

}  // namespace norvak::sim
