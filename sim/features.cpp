#include "sim/features.h"

#include "sim/memory_model.h"

namespace norvak::sim {

void AttachFeatures(SimInstrument& instrument) {
    // One line per subsystem model, each deciding from the family which instruments
    // have it.
    AttachMemory(instrument);
}

}  // namespace norvak::sim
