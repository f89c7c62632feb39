// Memory parameters: reading ("PSR") and writing ("PSW") the recording parameters in the
// three parameter block layouts of the instrument groups.
#include <algorithm>
#include <bit>
#include <cstring>

#include "NorvakLib.h"
#include "frame/byte_order.h"
#include "instrument/device_table.h"
#include "link/exchange.h"
#include "memory/memory_state.h"

namespace norvak {
namespace {

constexpr uint32_t kParameterTimeoutMs = 500;

// The parameter block layouts: A for the 0x71C0 and 0x7140, B for the 0xA4D0, C for the
// 0x93B0. The block follows the three letters of "PSW" and is the reply of "PSR".
enum class Layout { kA, kB, kC, kNone };

Layout LayoutOf(uint16_t typeCode) {
    switch (typeCode) {
        case kType71C0:
        case kType7140:
            return Layout::kA;
        case kTypeA4D0:
            return Layout::kB;
        case kType93B0:
            return Layout::kC;
        default:
            return Layout::kNone;
    }
}

namespace layout_a {
constexpr uint32_t kSize = 62;
constexpr unsigned kMask = 0, kTimeValue = 4, kTimeUnit = 6, kIntervalValue = 8, kIntervalUnit = 10,
                   kPretrigger = 44, kLink = 45, kTrigger1 = 46, kTrigger2 = 54;
// Within a trigger: the trigger code, the value and the wire condition.
constexpr unsigned kCode = 0, kCodeValue = 2, kWireCondition = 6;
// Trigger codes: 0 off, 1 trigger key, channel + 2 for a channel trigger.
constexpr uint16_t kCodeOff = 0, kCodeKey = 1, kCodeChannelBase = 2;
}  // namespace layout_a

namespace layout_b {
constexpr uint32_t kSize = 176;
constexpr unsigned kHeader = 0, kMaskLow = 4, kMaskHigh = 8, kTimeValue = 20, kTimeUnit = 22,
                   kIntervalValue = 24, kIntervalUnit = 26, kPretrigger = 156, kLink = 157,
                   kTrigger1 = 160, kTrigger2 = 168;
}  // namespace layout_b

namespace layout_c {
constexpr uint32_t kSize = 48;
constexpr unsigned kHeader = 0, kMask = 4, kTimeValue = 12, kTimeUnit = 14, kIntervalValue = 16,
                   kIntervalUnit = 18, kPretrigger = 19, kLink = 20, kTrigger1 = 24, kTrigger2 = 36;
// The block's unit codes are the library's plus this.
constexpr uint8_t kUnitCodeOffsetC = 1;
}  // namespace layout_c

// Within a trigger of layouts B and C: status, condition, channel, value.
constexpr unsigned kStatus = 0, kCondition = 1, kChannel = 2, kValue = 4;

constexpr uint32_t kLargestBlock = layout_b::kSize;
constexpr uint32_t kMnemonicLength = 3;

// Memory limits of the instruments, in bytes of all records of a recording.
constexpr uint64_t kLimit7140 = 450000;
constexpr uint64_t kLimitC = 8000000;
constexpr uint64_t kLimitB = 24000000;

// Trigger statuses of the caller's record.
constexpr uint8_t kStatusOff = 0, kStatusChannel = 1, kStatusKey = 3;

// Time units: 2 seconds, 3 minutes, 4 hours. Interval units: 0 microseconds,
// 1 milliseconds, 2 seconds, 3 minutes.
constexpr uint8_t kUnitSeconds = 2, kUnitMinutes = 3, kUnitHours = 4;
constexpr uint8_t kUnitMicroseconds = 0, kUnitMilliseconds = 1, kUnitIntervalSeconds = 2,
                  kUnitIntervalMinutes = 3;

struct Coded {
    uint32_t value;
    uint8_t unit;
    bool Valid() const { return value >= 1 && value <= 999; }
};

// The memory time in the largest unit that holds it exactly.
Coded EncodeMemoryTime(uint32_t seconds) {
    Coded c{seconds, kUnitSeconds};
    if (c.value % 60 == 0) {
        c.value /= 60;
        c.unit = kUnitMinutes;
        if (c.value % 60 == 0) {
            c.value /= 60;
            c.unit = kUnitHours;
        }
    }
    return c;
}

// The scan interval in the largest unit that holds it exactly.
Coded EncodeScanInterval(uint32_t microseconds) {
    Coded c{microseconds, kUnitMicroseconds};
    if (c.value % 1000 == 0) {
        c.value /= 1000;
        c.unit = kUnitMilliseconds;
        if (c.value % 1000 == 0) {
            c.value /= 1000;
            c.unit = kUnitIntervalSeconds;
            if (c.value % 60 == 0) {
                c.value /= 60;
                c.unit = kUnitIntervalMinutes;
            }
        }
    }
    return c;
}

bool ArmsTriggerKey(const MemoryParameters& p) {
    return p.Trigger1.Status == kStatusKey ||
           (p.Trigger2.Status == kStatusKey && p.TriggerLink != 0);
}

void UpdateTriggerKeyArmed(const MemoryParameters& p) {
    Memory().triggerKeyArmed.store(ArmsTriggerKey(p) ? 1 : 0);
}

// ---- reading ---------------------------------------------------------------------------

MemoryTriggerEntry ReadTriggerA(const uint8_t* t) {
    using namespace layout_a;
    MemoryTriggerEntry e;
    const uint16_t code = ReadU16(t + kCode);
    if (code == kCodeOff) {
        e.status = kStatusOff;
    } else if (code == kCodeKey) {
        e.status = kStatusKey;
    } else {
        e.status = kStatusChannel;
        e.channel = static_cast<uint16_t>(code - kCodeChannelBase);
    }
    // The wire condition is the inverse of the caller's; an unknown value reads as 0.
    e.condition = t[kWireCondition] == 0 ? 1 : 0;
    e.value = ReadU32(t + kCodeValue);
    return e;
}

MemoryEntry ReadLayoutA(const uint8_t* b) {
    using namespace layout_a;
    MemoryEntry e;
    e.header = 1;
    e.mask = ReadU16(b + kMask);
    e.timeValue = ReadU16(b + kTimeValue);
    e.timeUnit = static_cast<uint8_t>(b[kTimeUnit] + 1);
    e.intervalValue = ReadU16(b + kIntervalValue);
    e.intervalUnit = static_cast<uint8_t>(b[kIntervalUnit] + 1);
    e.pretrigger = b[kPretrigger];
    e.link = b[kLink];
    e.triggers[0] = ReadTriggerA(b + kTrigger1);
    e.triggers[1] = ReadTriggerA(b + kTrigger2);
    return e;
}

MemoryTriggerEntry ReadTrigger(const uint8_t* t, uint8_t conditionOffset) {
    MemoryTriggerEntry e;
    e.status = t[kStatus];
    e.condition = static_cast<uint8_t>(t[kCondition] - conditionOffset);
    e.channel = ReadU16(t + kChannel);
    e.value = ReadU32(t + kValue);
    return e;
}

MemoryEntry ReadLayoutB(const uint8_t* b) {
    using namespace layout_b;
    MemoryEntry e;
    e.header = b[kHeader];
    // The instrument gives back both halves of the mask it was written: a caller that
    // reads, changes and writes the parameters keeps its channels from 32 up.
    e.mask = ReadU32(b + kMaskLow) | uint64_t{ReadU32(b + kMaskHigh)} << 32;
    e.timeValue = ReadU16(b + kTimeValue);
    e.timeUnit = b[kTimeUnit];
    e.intervalValue = ReadU16(b + kIntervalValue);
    e.intervalUnit = b[kIntervalUnit];
    e.pretrigger = b[kPretrigger];
    e.link = b[kLink];
    // The instrument keeps the condition one above the caller's.
    e.triggers[0] = ReadTrigger(b + kTrigger1, 1);
    e.triggers[1] = ReadTrigger(b + kTrigger2, 1);
    return e;
}

// The 0x93B0 keeps its unit codes one above the library's, in what it answers as in
// what it is written (see WriteLayoutC): time 3 seconds, 4 minutes, 5 hours; interval
// 1 microseconds to 4 minutes. A code below those wraps to an unknown one (factor 1).
MemoryEntry ReadLayoutC(const uint8_t* b) {
    using namespace layout_c;
    MemoryEntry e;
    e.header = b[kHeader];
    e.mask = ReadU32(b + kMask);
    e.timeValue = ReadU16(b + kTimeValue);
    e.timeUnit = static_cast<uint8_t>(b[kTimeUnit] - kUnitCodeOffsetC);
    e.intervalValue = ReadU16(b + kIntervalValue);
    e.intervalUnit = static_cast<uint8_t>(b[kIntervalUnit] - kUnitCodeOffsetC);
    e.pretrigger = b[kPretrigger];
    e.link = b[kLink];
    e.triggers[0] = ReadTrigger(b + kTrigger1, 0);
    e.triggers[1] = ReadTrigger(b + kTrigger2, 0);
    return e;
}

MemoryTrigger ToCaller(const MemoryTriggerEntry& e) {
    MemoryTrigger t{};
    t.Status = e.status;
    t.Condition = e.condition;
    t.Channel = e.channel;
    t.Value = e.value;
    return t;
}

MemoryParameters ToCaller(const MemoryEntry& e, uint16_t slot) {
    MemoryParameters p;
    std::memset(&p, 0, sizeof p);
    p.Header = e.header;
    p.DeviceIndex = slot;
    p.MemoryChannelMask = e.mask;
    // An instrument may report an interval beyond 32 bits of microseconds; it wraps.
    p.ScanInterval =
        static_cast<uint32_t>(uint64_t{e.intervalValue} * IntervalFactorUs(e.intervalUnit));
    p.MemoryTime = static_cast<uint32_t>(uint64_t{e.timeValue} * TimeFactorS(e.timeUnit));
    p.Pretrigger = e.pretrigger;
    p.TriggerLink = e.link;
    p.Trigger1 = ToCaller(e.triggers[0]);
    p.Trigger2 = ToCaller(e.triggers[1]);
    return p;
}

// ---- writing ---------------------------------------------------------------------------

// A block ready to go: its length, or the code that ends the write before anything is
// sent, and whether that code gets the error line.
struct Block {
    uint8_t bytes[kLargestBlock] = {};
    uint32_t length = 0;
    ErrorCode refusal = kOk;
    bool traced = false;
};

Block Refused(ErrorCode code, bool traced = false) {
    Block b;
    b.refusal = code;
    b.traced = traced;
    return b;
}

// Channels 0 to 4 of the layout A instruments: 2 bytes each for the first three, 6 for
// the fourth, nothing stored for the fifth.
uint64_t BytesPerRecordA(uint64_t mask) {
    uint64_t bytes = 0;
    for (unsigned bit = 0; bit < 3; ++bit)
        if (mask & (uint64_t{1} << bit)) bytes += 2;
    if (mask & (uint64_t{1} << 3)) bytes += 6;
    return bytes;
}

uint64_t BytesPerRecordC(uint64_t mask) {
    return 4u * static_cast<unsigned>(std::popcount(static_cast<uint32_t>(mask)));
}

// 4 bytes per channel of bits 0 to 11 and 16 to 31, 12 for the channels of bits 16 to 19;
// bits 12 to 15 and 32 to 63 take no room.
uint64_t BytesPerRecordB(uint64_t mask) {
    const uint32_t low = static_cast<uint32_t>(mask);
    return 4u * static_cast<unsigned>(std::popcount(low & 0xFFFF0FFFu)) +
           8u * static_cast<unsigned>(std::popcount(low & 0x000F0000u));
}

void WriteTriggerA(uint8_t* t, MemoryTrigger trigger) {
    using namespace layout_a;
    uint16_t code = kCodeOff;
    if (trigger.Status == kStatusKey) code = kCodeKey;
    if (trigger.Status == kStatusChannel)
        code = static_cast<uint16_t>(trigger.Channel + kCodeChannelBase);
    WriteU16(t + kCode, code);
    WriteU32(t + kCodeValue, trigger.Value);
    t[kWireCondition] = trigger.Condition == 0 ? 1 : 0;
}

Block WriteLayoutA(const MemoryParameters& p, uint16_t typeCode, uint64_t records,
                   const Coded& time, const Coded& interval) {
    using namespace layout_a;
    // Bits 24 to 63 are neither looked at nor sent.
    if (p.MemoryChannelMask & 0x00FFFFE0u) return Refused(kErrMemoryChannel);
    if (typeCode == kType7140 && records * BytesPerRecordA(p.MemoryChannelMask) > kLimit7140)
        return Refused(kErrMemoryTooSmall);
    if (interval.unit == kUnitMicroseconds) return Refused(kErrScanningRate);
    if (p.TriggerLink != 0) return Refused(kErrTriggerLink);
    if (p.Trigger1.Condition > 1) return Refused(kErrTriggerCondition);
    const uint8_t status = p.Trigger1.Status;
    if (status != kStatusOff && status != kStatusChannel && status != kStatusKey)
        return Refused(kErrTriggerStatus, true);
    Block b;
    b.length = kSize;
    WriteU16(b.bytes + kMask, static_cast<uint16_t>(p.MemoryChannelMask));
    WriteU16(b.bytes + kTimeValue, static_cast<uint16_t>(time.value));
    b.bytes[kTimeUnit] = static_cast<uint8_t>(time.unit - 1);
    WriteU16(b.bytes + kIntervalValue, static_cast<uint16_t>(interval.value));
    b.bytes[kIntervalUnit] = static_cast<uint8_t>(interval.unit - 1);
    b.bytes[kPretrigger] = static_cast<uint8_t>(p.Pretrigger);
    b.bytes[kLink] = static_cast<uint8_t>(p.TriggerLink);
    WriteTriggerA(b.bytes + kTrigger1, p.Trigger1);
    // Trigger 2 is always off: code 0, value 0, wire condition 0.
    return b;
}

void WriteTrigger(uint8_t* t, MemoryTrigger trigger, uint8_t conditionOffset) {
    t[kStatus] = trigger.Status;
    t[kCondition] = static_cast<uint8_t>(trigger.Condition + conditionOffset);
    WriteU16(t + kChannel, trigger.Channel);
    WriteU32(t + kValue, trigger.Value);
}

Block WriteLayoutB(const MemoryParameters& p, uint64_t records, const Coded& time,
                   const Coded& interval) {
    using namespace layout_b;
    if (records * BytesPerRecordB(p.MemoryChannelMask) > kLimitB)
        return Refused(kErrMemoryTooSmall);
    Block b;
    b.length = kSize;
    b.bytes[kHeader] = static_cast<uint8_t>(p.Header);
    WriteU32(b.bytes + kMaskLow, static_cast<uint32_t>(p.MemoryChannelMask));
    WriteU32(b.bytes + kMaskHigh, static_cast<uint32_t>(p.MemoryChannelMask >> 32));
    WriteU16(b.bytes + kTimeValue, static_cast<uint16_t>(time.value));
    b.bytes[kTimeUnit] = time.unit;
    WriteU16(b.bytes + kIntervalValue, static_cast<uint16_t>(interval.value));
    b.bytes[kIntervalUnit] = interval.unit;
    b.bytes[kPretrigger] = static_cast<uint8_t>(p.Pretrigger);
    b.bytes[kLink] = static_cast<uint8_t>(p.TriggerLink);
    WriteTrigger(b.bytes + kTrigger1, p.Trigger1, 1);
    WriteTrigger(b.bytes + kTrigger2, p.Trigger2, 1);
    return b;
}

// The 0x93B0 takes the unit codes one above the library's (time 3 seconds, 4 minutes,
// 5 hours; interval 1 microseconds to 4 minutes). Its header byte goes back as the caller
// gives it, as on the 0xA4D0: a read, change and write leaves it as the instrument had it.
Block WriteLayoutC(const MemoryParameters& p, uint64_t records, const Coded& time,
                   const Coded& interval) {
    using namespace layout_c;
    if (records * BytesPerRecordC(p.MemoryChannelMask) > kLimitC)
        return Refused(kErrMemoryTooSmall);
    Block b;
    b.length = kSize;
    b.bytes[kHeader] = static_cast<uint8_t>(p.Header);
    WriteU32(b.bytes + kMask, static_cast<uint32_t>(p.MemoryChannelMask));
    WriteU16(b.bytes + kTimeValue, static_cast<uint16_t>(time.value));
    b.bytes[kTimeUnit] = static_cast<uint8_t>(time.unit + kUnitCodeOffsetC);
    WriteU16(b.bytes + kIntervalValue, static_cast<uint16_t>(interval.value));
    b.bytes[kIntervalUnit] = static_cast<uint8_t>(interval.unit + kUnitCodeOffsetC);
    b.bytes[kPretrigger] = static_cast<uint8_t>(p.Pretrigger);
    b.bytes[kLink] = static_cast<uint8_t>(p.TriggerLink);
    WriteTrigger(b.bytes + kTrigger1, p.Trigger1, 0);
    WriteTrigger(b.bytes + kTrigger2, p.Trigger2, 0);
    return b;
}

// The checks of the caller's record that come before the instrument's layout, in their
// order. On success `time` and `interval` hold the coded values.
ErrorCode CheckParameters(const MemoryParameters& p, const DeviceRecord& r, Coded& time,
                          Coded& interval) {
    if (p.Pretrigger > 100 || (r.typeCode != kType7140 && p.Pretrigger % 10 != 0))
        return kErrPretrigger;
    const unsigned channels = unsigned{r.channelCountA} + r.channelCountB + r.channelCountC;
    if (p.Trigger1.Channel > channels) return kErrTriggerChannel;
    if (r.seriesSupport == 0) return kErrNoSeriesSupport;
    if (p.MemoryChannelMask == 0) return kErrMemoryChannel;
    time = EncodeMemoryTime(p.MemoryTime);
    interval = EncodeScanInterval(p.ScanInterval);
    // A bad interval is reported before a bad time.
    if (!interval.Valid()) return kErrScanningRate;
    if (!time.Valid()) return kErrMemoryTime;
    return kOk;
}

}  // namespace
}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetMemoryParameter(uint16_t slot, MemoryParameters* params) {
    const ApiCall call("NorvakLib_GetMemoryParameter");
    if (params == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckMemorySlot(slot);
    if (result != kOk) return call.Finish(result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return result;
    SetCommand("PSR", kMnemonicLength);
    const int32_t r =
        ExchangeWithRetry(kMnemonicLength, kParameterTimeoutMs, 0, Retry::kIfNegative);
    // The block is taken from the bytes that came; what a short reply leaves out reads
    // as 0, never as what an earlier reply left in the buffer.
    uint8_t block[kLargestBlock] = {};
    const uint32_t received = ReplyDataCount(r);
    std::memcpy(block, ReplyBuffer() + 1, std::min<uint32_t>(received, sizeof block));
    // The guard stays held until the slot's memory table is stored: two thread-safe
    // callers reading the same slot must not write it at once.
    // No reply at all is a failed exchange too: there is no block to interpret.
    if (r < 0 || received == 0) return kErrUsbCommunication;

    MemoryEntry entry;
    switch (LayoutOf(DeviceRecordOf(slot).typeCode)) {
        case Layout::kA:
            entry = ReadLayoutA(block);
            break;
        case Layout::kB:
            entry = ReadLayoutB(block);
            break;
        case Layout::kC:
            entry = ReadLayoutC(block);
            break;
        case Layout::kNone:
            return call.Finish(kErrNotSupported);
    }
    StoreMemoryEntry(slot, entry);
    const MemoryParameters p = ToCaller(entry, slot);
    *params = p;
    UpdateTriggerKeyArmed(p);
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_SetMemoryParameter(uint16_t slot,
                                                     const MemoryParameters* params) {
    const ApiCall call("NorvakLib_SetMemoryParameter");
    if (params == nullptr) return call.Finish(kErrParameter);
    const MemoryParameters p = *params;
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result != kOk) return call.Finish(result);
    const DeviceRecord record = DeviceRecordCopy(slot);
    Coded time{};
    Coded interval{};
    result = CheckParameters(p, record, time, interval);
    if (result != kOk) return call.Finish(result);

    // Computed in 64 bits: two hours are 7.2e9 microseconds.
    const uint64_t records = uint64_t{p.MemoryTime} * 1000000u / p.ScanInterval;
    const Layout layout = LayoutOf(record.typeCode);
    Block block;
    switch (layout) {
        case Layout::kA:
            block = WriteLayoutA(p, record.typeCode, records, time, interval);
            break;
        case Layout::kB:
            block = WriteLayoutB(p, records, time, interval);
            break;
        case Layout::kC:
            block = WriteLayoutC(p, records, time, interval);
            break;
        case Layout::kNone:
            return call.Finish(kErrNotSupported);
    }
    if (block.refusal != kOk) return block.traced ? call.Finish(block.refusal) : block.refusal;

    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return result;
    // The block goes into the command buffer only now that the guard is held; bytes the
    // layout does not name are sent as 0.
    uint8_t* command = CommandBuffer();
    std::memcpy(command, "PSW", kMnemonicLength);
    std::memcpy(command + kMnemonicLength, block.bytes, block.length);
    const uint32_t length = kMnemonicLength + block.length;
    const int32_t r = ExchangeWithRetry(length, kParameterTimeoutMs, 0, Retry::kIfNegative);
    const uint32_t received = ReplyDataCount(r);
    const uint8_t acknowledgement = received > 0 ? ReplyBuffer()[1] : 0;
    // The guard stays held until the slot's memory table is updated (see the read).
    if (r < 0 || received == 0) {
        result = kErrUsbCommunication;
    } else if (acknowledgement != 0) {
        // The instrument's refusal of the parameters shares its code with a refused
        // channel programming.
        result = kErrProgramChannel;
    }
    if (result != kOk) return call.Finish(result);

    // The channels the written block carries make the parameters known: bits 0 to 31, and
    // on the 0xA4D0 also bits 32 to 63 (a recording of its channels from 32 up only).
    MemoryEntry entry = MemoryEntryOf(slot);
    if (entry.mask == 0)
        entry.mask = layout == Layout::kB ? p.MemoryChannelMask
                                          : uint64_t{static_cast<uint32_t>(p.MemoryChannelMask)};
    StoreMemoryEntry(slot, entry);
    UpdateTriggerKeyArmed(p);
    return kOk;
}
