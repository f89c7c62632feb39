// Attaching each subsystem's part of the instrument models.
#pragma once

#include "sim/sim_instrument.h"

namespace norvak::sim {

// Adds to `instrument` the features its family has (channels, memory, filters, ...).
void AttachFeatures(SimInstrument& instrument);

}  // namespace norvak::sim
