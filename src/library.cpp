#include "library.h"

namespace norvak {
namespace {
// Constant-initialised: nothing of the library's own runs when it is loaded.
constinit Library gLibrary{};
}  // namespace

LibraryState& State() { return gLibrary.session; }
LinkState& Link() { return gLibrary.link; }
InstrumentState& Instruments() { return gLibrary.instruments; }
MemoryState& Memory() { return gLibrary.memory; }

void ResetSessionTables() {
    gLibrary.instruments.Clear();
    gLibrary.memory.Clear();
}

void ResetConnectionTables() {}

}  // namespace norvak
