#include "sim/features.h"

#include "sim/filters_model.h"
#include "sim/online_model.h"
#include "sim/channels_model.h"
#include "sim/memory_model.h"
#include "sim/firmware_model.h"
#include "sim/series_model.h"

namespace norvak::sim {

void AttachFeatures(SimInstrument& instrument) {
    // One line per subsystem model, each deciding from the family which instruments
    // have it.
    AttachFilters(instrument);
    AttachOnlineFeature(instrument);
    instrument.AddFeature(std::make_unique<ChannelsModel>());
    AttachMemory(instrument);
    if (instrument.IdentityLocked().typeCode == 0x7140) instrument.AddFeature(std::make_unique<FirmwareModel>());
    AttachSeries(instrument);
}

}  // namespace norvak::sim
