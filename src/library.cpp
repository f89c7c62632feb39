#include "library.h"

namespace norvak {
namespace {
// Constant-initialised: nothing of the library's own runs when it is loaded.
constinit Library gLibrary{};
}  // namespace

LibraryState& State() { return gLibrary.session; }
LinkState& Link() { return gLibrary.link; }
TcpState& Tcp() { return gLibrary.tcp; }
InstrumentState& Instruments() { return gLibrary.instruments; }
PlatformState& PlatformData() { return gLibrary.platform; }
FilterState& Filters() { return gLibrary.filters; }
ChannelState& Channels() { return gLibrary.channels; }
MemoryState& Memory() { return gLibrary.memory; }
FirmwareState& Firmware() { return gLibrary.firmware; }
OnlineState& Online() { return gLibrary.online; }
SeriesState& Series() { return gLibrary.series; }

// The firmware update state is not cleared by an open: the status and the percent of
// the last update stay readable (an open clears only the update flags, in the session).
void ResetSessionTables() {
    gLibrary.instruments.Clear();
    gLibrary.filters.Clear();
    gLibrary.channels.ClearSession();
    gLibrary.memory.Clear();
    gLibrary.online.ClearSession();
    gLibrary.series.Clear();
}

void ResetConnectionTables() {
    gLibrary.channels.ClearCalibration();
    gLibrary.online.ClearConfiguration();
    gLibrary.series.Clear();
}

}  // namespace norvak
