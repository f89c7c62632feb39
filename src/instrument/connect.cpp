#include "instrument/connect.h"

#include "NorvakLib.h"
#include "instrument/device_table.h"
#include "link/exchange.h"
#include "link/tcp_link.h"
#include "online/online_end.h"

namespace norvak {
namespace {

constexpr uint32_t kSwitchTimeoutMs = 1000;
constexpr uint32_t kSwitchRetryPauseMs = 10;
constexpr uint32_t kDisconnectPauseMs = 50;

// An interface that answered the enumeration takes `slot`: a cleared record, present.
void ClaimSlot(unsigned slot) {
    DeviceRecord record{};
    record.present = 1;
    PublishDeviceRecord(slot, record);
}

}  // namespace

ErrorCode SwitchOperatingMode(uint8_t mode) {
    const uint8_t command[] = {'W', mode, static_cast<uint8_t>(State().currentDevice.load())};
    const uint32_t len = SetCommand(command, sizeof command);
    int32_t r = CommandExchange(len, kSwitchTimeoutMs, 0);
    if (r > 0 && ReplyBuffer()[1] == 0) return kOk;
    SleepMs(kSwitchRetryPauseMs);
    r = CommandExchange(len, kSwitchTimeoutMs, 0);
    if (r <= 0) return kErrUsbCommunication;
    if (ReplyBuffer()[1] != 0) return mode == kModeBlackbox ? kErrBlackboxMode : kErrNormalMode;
    return kOk;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_Connect(uint32_t mode) {
    const ApiCall call("NorvakLib_Connect");
    LibraryState& s = State();
    // Refused before anything changes: the update goes on with the selected instrument,
    // its handles and the tables as they were.
    if (UpdateRunsOutsideReconnect()) return kErrUpdateActive;
    ErrorCode result = kErrNotInitialized;
    if (s.libraryOpen.load() != 0) {
        // The host's own connect (an update's reconnect runs with the flag set).
        if (s.updateActive.load() == 0) ++Instruments().connectCount;
        // The enumeration closes every handle: online mode ends first, so that its
        // thread does not go on reading from handles closed (or handed out anew) under it.
        EndOnlineMode();
        if (s.interfaceKind.load() == 0) {
            result = EnumerateInstruments(ClaimSlot);
            // An enumeration that failed after setting up instruments leaves the slot
            // where it failed selected; the mode switch goes to the first instrument.
            if (result != kOk && SlotAttached(0)) s.currentDevice = 0;
        } else {
            // Over TCP the link itself tells whether the instrument is there.
            if (TcpConnect() != 1) return kErrNoInstrument;
            result = kOk;
        }
    }
    call.Finish(result);

    uint16_t count = 0;
    const ErrorCode counted = NorvakLib_GetNumberOfDevices(&count);
    if (counted != kOk) return counted;
    if (count == 0) {
        CloseAllInstruments();
        return kErrNoInstrument;
    }
    ResetConnectionTables();
    s.connectMode = mode;
    return SwitchOperatingMode(mode != 0 ? kModeBlackbox : kModeNormal);
}

uint32_t NORVAKLIB_CALL NorvakLib_Disconnect(void) {
    const ApiCall call("NorvakLib_Disconnect");
    LibraryState& s = State();
    if (s.updateActive.load() != 0) return kErrUpdateActive;
    ErrorCode result = kErrNotInitialized;
    if (s.libraryOpen.load() != 0) {
        // Online mode ends on every slot, whatever each stop reports.
        EndOnlineModeEverywhere();
        SleepMs(kDisconnectPauseMs);
        result = kOk;
        if (s.connectMode.load() != 0) {
            // Back to normal mode on the instrument that the connect switched.
            s.currentDevice = 0;
            result = SwitchOperatingMode(kModeNormal);
        }
        CloseAllInstruments();
    }
    return call.FinishWith("NorvakLib_Disconnect(): 0x%08lx", result);
}
