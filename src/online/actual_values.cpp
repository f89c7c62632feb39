// One current reading of selected channels, outside online mode.
#include <algorithm>
#include <cstring>

#include "NorvakLib.h"
#include "channels/value_decoding.h"
#include "instrument/device_table.h"
#include "link/exchange.h"
#include "online/online_mode.h"
#include "online/online_state.h"

namespace norvak {
namespace {

constexpr uint32_t kActualTimeoutMs = 800;
constexpr uint32_t kRawActualTimeoutMs = 1000;
constexpr uint16_t kActualInterval = 10;
constexpr unsigned kFamilyChannels = 4;

// The one-record normal start: the online start with interval 10.
uint32_t BuildOneRecordStart(const DeviceRecord& device, uint64_t mask) {
    return BuildNormalStart(device, mask, kActualInterval, 1);
}

}  // namespace
}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetActualValues(uint16_t slot, uint64_t channelMask,
                                                  float* values, uint16_t bufferBytes) {
    const ApiCall call("NorvakLib_GetActualValues");
    if (values == nullptr) return call.Finish(kErrParameter);
    LibraryState& s = State();
    ErrorCode result = kOk;
    if (s.libraryOpen.load() == 0) {
        result = kErrNotInitialized;
    } else if (slot >= CountAttachedDevices()) {
        result = kErrNoSuchSlot;
    } else if (DeviceTypeCode(slot) == 0) {
        result = kErrNotIdentified;
    }
    if (result != kOk) return call.Finish(result);
    const OnlineChannelConfiguration configuration = ChannelListOf(slot);
    unsigned c = 0;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if ((channelMask >> bit & 1) == 0) continue;
        // An unknown channel is refused without the error line.
        if (bit >= kOnlineUsableEntries || configuration.Channels[bit].ChannelMask == 0)
            return kErrChannelParameter;
        ++c;
    }
    if (4 * c > bufferBytes) return call.Finish(kErrBufferSize);
    CallGuard guard;
    if (guard.EnterFor(slot) != kOk) return call.Finish(kErrUsbCommunication);
    const DeviceRecord& device = DeviceRecordOf(slot);
    const uint8_t* reply = ReplyBuffer() + 1;
    if (Is72A0Family(device.typeCode)) {
        const int32_t r = CommandExchange(SetCommand("YRA", 3), kActualTimeoutMs, 0);
        if (r > 0) {
            // Two reply bytes per selected channel of the first four, in channel order.
            const uint8_t* p = reply;
            unsigned written = 0;
            for (uint16_t channel = 0; channel < kFamilyChannels; ++channel) {
                if ((channelMask >> channel & 1) == 0) continue;
                DecodeHighSpeedValueInto(channel, p, &values[written++]);
                p += 2;
            }
        }
    } else {
        const int32_t r =
            CommandExchange(BuildOneRecordStart(device, channelMask), kActualTimeoutMs, 0);
        if (r > 2) {
            const unsigned n = std::min<unsigned>(static_cast<unsigned>(r) / 3, bufferBytes / 4u);
            for (unsigned i = 0; i < n; ++i)
                values[i] = DecodeNormalValue(reply + 3 * i, device.valueFormat);
        }
    }
    guard.Release();
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetActualRawValues(uint16_t slot, uint8_t* buffer,
                                                     uint16_t bufferBytes, uint16_t* count) {
    if (count != nullptr) *count = 0;
    const ApiCall call("NorvakLib_GetActualRawValues");
    if (buffer == nullptr || count == nullptr) return call.Finish(kErrParameter);
    LibraryState& s = State();
    ErrorCode result = kOk;
    if (s.libraryOpen.load() == 0) {
        result = kErrNotInitialized;
    } else if (slot >= CountAttachedDevices() || DeviceRecordCopy(slot).present == 0) {
        result = kErrNoSuchSlot;
    } else if (DeviceTypeCode(slot) != kType5E0C) {
        result = kErrFunctionNotSupported;
    }
    if (result != kOk) return call.Finish(result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    const uint32_t len = SetCommand("AS", 2);
    int32_t r = CommandExchange(len, kRawActualTimeoutMs, 0);
    // A refusal (first reply byte not 0) or no reply: asked once more, and that answer counts.
    if (r <= 0 || ReplyBuffer()[1] != 0) r = CommandExchange(len, kRawActualTimeoutMs, 0);
    if (r < 0) return call.Finish(kErrUsbCommunication);
    uint32_t n = static_cast<uint32_t>(r);
    if (n > bufferBytes) {
        result = kErrBufferSize;
        n = bufferBytes;
    }
    // The received bytes and the two behind them; never past the reply buffer. Copied
    // while the guard is held: once it is released another caller may reuse the buffer.
    n = std::min<uint32_t>(n, kReplyBufferSize - 1);
    std::memcpy(buffer, ReplyBuffer() + 1, n);
    guard.Release();
    *count = static_cast<uint16_t>(n / 2);
    return call.Finish(result);
}
