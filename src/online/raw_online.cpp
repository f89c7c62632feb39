// Raw online mode: the instrument's transfers, undecoded, with a record count of the
// caller's record size.
#include "NorvakLib.h"
#include "link/exchange.h"
#include "online/online_mode.h"
#include "online/online_state.h"
#include "online/online_values.h"

namespace norvak {
namespace {

constexpr uint32_t kRawStartTimeoutMs = 500;
// For the decoder the raw data are high-speed records of channels 0 to 3.
constexpr uint64_t kRawChannels = 0xF;
constexpr int kRawChannelCount = 4;

ErrorCode RawStart(uint16_t slot, uint8_t commandByte1, uint8_t commandByte2, uint32_t* eventFlag,
                   OnlineEventHandler eventHandler) {
    LibraryState& s = State();
    Online().onlineSlot = slot;
    // Held from the checks to the running thread, as in the other starts.
    const std::unique_lock<std::mutex> life = LockLife();
    if (s.libraryOpen.load() == 0) return kErrNotInitialized;
    if (slot >= CountAttachedDevices()) return kErrNoSuchSlot;
    if (s.onlineActive.load() != 0 || OnAcquisitionThread()) return kErrOnlineActive;
    s.currentDevice = slot;
    BeginOnline(kRawChannels, kRawChannelCount, true, eventFlag, eventHandler);
    const uint8_t command[] = {'A', 'O', commandByte1, commandByte2};
    const ErrorCode started =
        AcceptedStart(CommandExchange(SetCommand(command, sizeof command), kRawStartTimeoutMs, 0));
    if (started != kOk) {
        // Nothing runs: online mode is not left marked active.
        s.onlineActive = 0;
        return started;
    }
    return LaunchAcquisition(BulkRawOnlineThread, slot);
}

}  // namespace
}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_StartRawOnlineMode(uint16_t slot, uint8_t commandByte1,
                                                     int32_t recordSize, uint8_t commandByte2,
                                                     uint32_t* eventFlag,
                                                     OnlineEventHandler eventHandler) {
    const ApiCall call("NorvakLib_StartRawOnlineMode");
    if (recordSize < 2) return kErrHighSpeedStart;
    Online().rawRecordSize = recordSize;
    CallGuard guard;
    ErrorCode result = guard.Enter();
    if (result != kOk) return call.Finish(result);
    result = RawStart(slot, commandByte1, commandByte2, eventFlag, eventHandler);
    guard.Release();
    return call.Finish(result);
}

uint32_t NORVAKLIB_CALL NorvakLib_GetRawOnlineValues(uint16_t slot, uint8_t* buffer,
                                                     uint32_t bufferBytes, uint16_t* count) {
    const ApiCall call("NorvakLib_GetRawOnlineValues");
    if (buffer == nullptr || count == nullptr) return call.Finish(kErrParameter);
    uint16_t records = 0;
    const ErrorCode result = ReadRawBlock(slot, buffer, bufferBytes, records);
    *count = records;
    return call.Finish(result);
}
