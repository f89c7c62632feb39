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

void ResetSessionTables() { gLibrary.instruments.Clear(); }

void ResetConnectionTables() {}

}  // namespace norvak
