#include "sim/features.h"

namespace norvak::sim {

void AttachFeatures(SimInstrument& instrument) {
    // One line per subsystem model, each deciding from the family which instruments
    // have it.
    (void)instrument;
}

}  // namespace norvak::sim
