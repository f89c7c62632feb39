// The online channel list ("K") and the limits of high-speed online runs.
#include <bit>
#include <cstddef>
#include <cstring>

#include "NorvakLib.h"
#include "instrument/device_table.h"
#include "link/exchange.h"
#include "online/online_state.h"

namespace norvak {
namespace {

constexpr uint32_t kConfigurationTimeoutMs = 2000;
constexpr uint8_t kInstrumentDegree = 0xF8;
constexpr uint8_t kHostDegree = 0xB0;
constexpr uint32_t kCapacity93B0 = 2000000;
constexpr uint32_t kCapacityA4D0 = 8000000;

static_assert(sizeof(OnlineChannelEntry) == 32);
static_assert(offsetof(OnlineChannelEntry, Name) == 4);
static_assert(offsetof(OnlineChannelEntry, Unit) == 9);
static_assert(offsetof(OnlineChannelEntry, ChannelMask) == 24);
static_assert(sizeof(OnlineChannelConfiguration) == 1288);
static_assert(offsetof(OnlineChannelConfiguration, DeviceIndex) == 2);
static_assert(offsetof(OnlineChannelConfiguration, Channels) == 8);

// The next zero-terminated string of the reply, or the rest of it when no zero byte
// follows. Returns its length; never looks beyond `remaining` bytes.
size_t NextString(const uint8_t* p, long remaining) {
    if (remaining <= 0) return 0;
    const void* end = std::memchr(p, 0, static_cast<size_t>(remaining));
    return end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p)
               : static_cast<size_t>(remaining);
}

void CopyCut(char* dest, size_t size, const uint8_t* source, size_t length) {
    const size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(dest, source, kept);
    dest[kept] = '\0';
}

// Rebuilds the kept list of `slot` (below the slot count) from `count` reply bytes.
OnlineChannelConfiguration RebuildConfiguration(uint16_t slot, const uint8_t* reply, long count) {
    OnlineChannelConfiguration record;
    std::memset(&record, 0, sizeof record);
    record.RecordVersion = 1;
    record.DeviceIndex = slot;
    long remaining = count;
    const uint8_t* p = reply;
    // Takes `length` bytes and the zero byte behind them; at the end of the reply nothing
    // is left.
    auto consume = [&](size_t length) {
        if (static_cast<long>(length) + 1 >= remaining) {
            remaining = 0;
        } else {
            p += length + 1;
            remaining -= static_cast<long>(length) + 1;
        }
    };
    for (unsigned i = 0; remaining > 0 && i < kOnlineUsableEntries; ++i) {
        OnlineChannelEntry& entry = record.Channels[i];
        size_t length = NextString(p, remaining);
        CopyCut(entry.Name, sizeof entry.Name, p, length);
        consume(length);
        if (remaining > 0) {
            length = NextString(p, remaining);
            CopyCut(entry.Unit, sizeof entry.Unit, p, length);
            for (char& c : entry.Unit)
                if (static_cast<uint8_t>(c) == kInstrumentDegree)
                    c = static_cast<char>(kHostDegree);
            consume(length);
        }
        entry.ChannelMask = uint64_t{1} << i;
    }
    return record;
}

// The shared part of the two limit calculators: the checks, then the record limit
// (0 when none applies). `records` is the caller's output, already 0.
ErrorCode ComputeRecordLimit(uint16_t slot, uint64_t channelMask, uint32_t rate,
                             uint32_t& records) {
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result != kOk) return result;
    const DeviceRecord device = DeviceRecordCopy(slot);
    if (channelMask == 0) return kErrOnlineChannel;
    if (rate < device.minOnlineRate || (rate >= 10 && rate % 10 != 0)) return kErrOnlineRate;
    const int c = std::popcount(channelMask);
    const bool limited =
        ((rate == 0 || rate == 1) && c >= 4) || (rate == 2 && c >= 7) || (rate == 3 && c >= 10);
    if (!limited) return kOk;
    uint32_t capacity = 0;
    if (device.typeCode == kType93B0) capacity = kCapacity93B0;
    if (device.typeCode == kTypeA4D0) capacity = kCapacityA4D0;
    records = capacity / static_cast<uint32_t>(c);
    return kOk;
}

}  // namespace
}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL
NorvakLib_GetOnlineChannelConfiguration(uint16_t slot, OnlineChannelConfiguration* record) {
    const ApiCall call("NorvakLib_GetOnlineChannelConfiguration");
    if (record == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result != kOk) return call.Finish(result);
    // The acquisition thread reads the same reply pipe; an exchange now would take its
    // transfers or give it the list.
    if (State().onlineActive.load() != 0) return call.Finish(kErrOnlineActive);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    const int32_t n = CommandExchange(SetCommand("K", 1), kConfigurationTimeoutMs, 0);
    // The reply and the slot's list are shared: they are used before the guard is freed,
    // so a thread-safe caller never builds the list from another call's reply.
    if (n < 1) return call.Finish(kErrUsbCommunication);
    const long count = n >= 2 ? n - 2 : 0;
    ReplyBuffer()[1 + count] = 0;
    const OnlineChannelConfiguration list = RebuildConfiguration(slot, ReplyBuffer() + 1, count);
    PublishChannelList(slot, list);
    std::memcpy(record, &list, sizeof *record);
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetOnlineChannelConfigurationEx(
    uint16_t slot, OnlineChannelConfiguration* record, const uint8_t* image, uint16_t length) {
    // No checks and no trace lines, except that nothing is written for a slot the table
    // does not have or without a record to fill.
    if (record == nullptr) return kErrParameter;
    if (slot >= kSlotCount) return kErrNoSuchSlot;
    const long count = (image != nullptr && length >= 3) ? length - 2 : 0;
    const OnlineChannelConfiguration list =
        RebuildConfiguration(slot, image != nullptr ? image + 1 : nullptr, count);
    PublishChannelList(slot, list);
    std::memcpy(record, &list, sizeof *record);
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetMaxOnlineTime(uint16_t slot, uint64_t channelMask,
                                                   uint32_t rate, uint16_t* minutes) {
    if (minutes != nullptr) *minutes = 0;
    const ApiCall call("NorvakLib_GetMaxOnlineTime");
    if (minutes == nullptr) return call.Finish(kErrParameter);
    uint32_t records = 0;
    const ErrorCode result = ComputeRecordLimit(slot, channelMask, rate, records);
    if (result != kOk) return call.Finish(result);
    const int32_t perMinute =
        (static_cast<int32_t>(records / 1000) * static_cast<int32_t>(rate)) / 60;
    *minutes = static_cast<uint16_t>(perMinute);
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetMaxOnlineRecords(uint16_t slot, uint64_t channelMask,
                                                      uint32_t rate, uint32_t* records) {
    if (records != nullptr) *records = 0;
    const ApiCall call("NorvakLib_GetMaxOnlineRecords");
    if (records == nullptr) return call.Finish(kErrParameter);
    uint32_t limit = 0;
    const ErrorCode result = ComputeRecordLimit(slot, channelMask, rate, limit);
    if (result != kOk) return call.Finish(result);
    *records = limit;
    return kOk;
}
