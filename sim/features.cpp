#include "sim/features.h"

#include "sim/online_model.h"

namespace norvak::sim {

void AttachFeatures(SimInstrument& instrument) {
    // One line per subsystem model, each deciding from the family which instruments
    // have it.
    AttachOnlineFeature(instrument);
}

}  // namespace norvak::sim
