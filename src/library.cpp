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
ChannelState& Channels() { return gLibrary.channels; }
OnlineState& Online() { return gLibrary.online; }

void ResetSessionTables() {
    gLibrary.instruments.Clear();
    gLibrary.channels.ClearSession();
    gLibrary.online.ClearSession();
}

void ResetConnectionTables() {
    gLibrary.channels.ClearCalibration();
    gLibrary.online.ClearConfiguration();
}

}  // namespace norvak
