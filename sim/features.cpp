#include "sim/features.h"

#include "sim/online_model.h"
#include "sim/channels_model.h"

namespace norvak::sim {

void AttachFeatures(SimInstrument& instrument) {
    // One line per subsystem model, each deciding from the family which instruments
    // have it.
    AttachOnlineFeature(instrument);
    instrument.AddFeature(std::make_unique<ChannelsModel>());
}

}  // namespace norvak::sim
