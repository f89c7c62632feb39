#include "library.h"

#include <type_traits>

#include "NorvakLib.h"
#include "online/online_end.h"

namespace norvak {
namespace {
// Constant-initialised: nothing of the library's own runs when it is loaded. And
// nothing runs when it goes away: at process exit the system has already ended the
// library's threads (on Windows before the library is told it is unloaded), so a
// destructor that joined a thread or released what a thread uses would wait for, or
// pull memory from under, threads in any state.
constinit Library gLibrary{};
static_assert(std::is_trivially_destructible_v<Library>,
              "the library's state has nothing to do when the process ends");
}  // namespace

LibraryState& State() {
    return gLibrary.session;
}
LinkState& Link() {
    return gLibrary.link;
}
CaptureState& Capture() {
    return gLibrary.capture;
}
TcpState& Tcp() {
    return gLibrary.tcp;
}
InstrumentState& Instruments() {
    return gLibrary.instruments;
}
PlatformState& PlatformData() {
    return gLibrary.platform;
}
FilterState& Filters() {
    return gLibrary.filters;
}
ChannelState& Channels() {
    return gLibrary.channels;
}
MemoryState& Memory() {
    return gLibrary.memory;
}
FirmwareState& Firmware() {
    return gLibrary.firmware;
}
OnlineState& Online() {
    return gLibrary.online;
}
SeriesState& Series() {
    return gLibrary.series;
}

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

void EndOnlineMode() {
    // Where nothing runs, no instrument gets a stop command it did not ask for.
    if (gLibrary.session.onlineActive.load() == 0 && !AcquisitionThreadActive()) return;
    EndOnlineModeEverywhere();
}

void JoinEndedWorkers() {
    gLibrary.firmware.JoinWorker();
    JoinEndedAcquisitionThread();
}
void CaptureFromEnvironment() {
    // The replay first: a capture of the same open wraps it.
    StartReplayFromEnvironment();
    StartCaptureFromEnvironment();
}

void ResetConnectionTables() {
    gLibrary.channels.ClearCalibration();
    gLibrary.online.ClearConfiguration();
    gLibrary.series.Clear();
}

}  // namespace norvak
