#include "library.h"

namespace norvak {
namespace {
// Constant-initialised: nothing of the library's own runs when it is loaded.
constinit Library gLibrary{};
}  // namespace

LibraryState& State() { return gLibrary.session; }
LinkState& Link() { return gLibrary.link; }
InstrumentState& Instruments() { return gLibrary.instruments; }
PlatformState& PlatformData() { return gLibrary.platform; }
FilterState& Filters() { return gLibrary.filters; }
ChannelState& Channels() { return gLibrary.channels; }
MemoryState& Memory() { return gLibrary.memory; }

void ResetSessionTables() {
    gLibrary.instruments.Clear();
    gLibrary.filters.Clear();
    gLibrary.channels.ClearSession();
    gLibrary.memory.Clear();
}

void ResetConnectionTables() { gLibrary.channels.ClearCalibration(); }

}  // namespace norvak
