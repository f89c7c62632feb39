// The device table: per slot, the record that identification fills and that every
// instrument function reads its decisions from.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/result_codes.h"
#include "frame/session.h"
#include "frame/spin_lock.h"

namespace norvak {

// Instrument type codes, in the order identification accepts them.
inline constexpr uint16_t kType7140 = 0x7140;
inline constexpr uint16_t kType93B0 = 0x93B0;
inline constexpr uint16_t kTypeA4D0 = 0xA4D0;
inline constexpr uint16_t kType5E0C = 0x5E0C;
inline constexpr uint16_t kType72A0 = 0x72A0;
inline constexpr uint16_t kType72A1 = 0x72A1;
inline constexpr uint16_t kType72A5 = 0x72A5;
inline constexpr uint16_t kType72A2 = 0x72A2;
inline constexpr uint16_t kType72A3 = 0x72A3;
inline constexpr uint16_t kType72A6 = 0x72A6;
inline constexpr uint16_t kType71C0 = 0x71C0;

inline constexpr uint16_t kKnownTypes[] = {kType7140, kType93B0, kTypeA4D0, kType5E0C,
                                           kType72A0, kType72A1, kType72A5, kType72A2,
                                           kType72A3, kType72A6, kType71C0};

inline bool IsKnownType(uint16_t typeCode) {
    for (uint16_t known : kKnownTypes)
        if (known == typeCode) return true;
    return false;
}
inline bool Is72A0Family(uint16_t typeCode) { return (typeCode & 0xFFF0) == kType72A0; }

inline constexpr unsigned kDeviceNameSize = 31;
inline constexpr unsigned kPcrTextSize = 100;

struct DeviceRecord {
    char deviceName[kDeviceNameSize];
    uint8_t present;
    uint32_t pgsrValue;
    uint16_t typeCode;
    uint16_t variantCode;
    uint16_t firmwareVersion;
    uint16_t seriesSupport;
    uint16_t channelCount;
    float takt;
    uint8_t countWidth;
    uint8_t valueFormat;
    uint8_t featureFlags;
    uint8_t identified;
    uint8_t channelCountA;
    uint8_t channelCountB;
    uint8_t channelCountC;
    uint8_t channelCountD;
    uint16_t receiveBufferSize;
    uint16_t sendBufferSize;
    uint8_t recordSizeCode;
    uint8_t auxByte;
    uint8_t minOnlineRate;
    uint8_t arValue;
    char pcrText[kPcrTextSize];
    uint32_t memorySize;
};

struct InstrumentState {
    DeviceRecord records[kSlotCount] = {};
    // Counts the host's connects (not those of a firmware update's own reconnect), so
    // that what holds "until the next connect" can tell. Not cleared by an open.
    std::atomic<uint32_t> connectCount{0};
    // Every change of a record is made under this lock, and a whole new record (a new
    // identification) is stored in one step under it. Calls read a record without the
    // call guard (the checks before it, the readers of online values, the functions that
    // never take it) only as a copy made under the lock, so they see a record whole,
    // either as it was or as it is now.
    SpinLock recordLock;
    void Clear();
};

InstrumentState& Instruments();
inline uint32_t ConnectCount() { return Instruments().connectCount.load(); }

// The live record of `slot`. Read it directly only while holding the call guard (the
// writers that run without it are the connect's enumeration and the update thread's
// reconnect, both while no other call may run); change it only through
// PublishDeviceRecord or ChangeDeviceRecord.
inline DeviceRecord& DeviceRecordOf(unsigned slot) { return Instruments().records[slot % kSlotCount]; }
inline DeviceRecord& CurrentRecord() { return DeviceRecordOf(State().currentDevice.load()); }

// A copy of the record of `slot`, made under the record lock: for readers without the
// call guard.
inline DeviceRecord DeviceRecordCopy(unsigned slot) {
    InstrumentState& t = Instruments();
    std::lock_guard<SpinLock> lock(t.recordLock);
    return t.records[slot % kSlotCount];
}
// The type code of `slot`, read under the record lock.
inline uint16_t DeviceTypeCode(unsigned slot) {
    InstrumentState& t = Instruments();
    std::lock_guard<SpinLock> lock(t.recordLock);
    return t.records[slot % kSlotCount].typeCode;
}
// Stores `record` as the record of `slot` in one step.
inline void PublishDeviceRecord(unsigned slot, const DeviceRecord& record) {
    InstrumentState& t = Instruments();
    std::lock_guard<SpinLock> lock(t.recordLock);
    t.records[slot % kSlotCount] = record;
}
// Changes fields of the record of `slot` under the record lock.
template <typename F>
void ChangeDeviceRecord(unsigned slot, F&& change) {
    InstrumentState& t = Instruments();
    std::lock_guard<SpinLock> lock(t.recordLock);
    change(t.records[slot % kSlotCount]);
}

// The slot tests of the call frame after the session check: the slot is attached,
// identified (TypeCode not 0, else 0xE0000017) and present (else 0xE0000013).
enum class SlotOrder { kTypeFirst, kPresentFirst };
ErrorCode CheckSlot(uint16_t slot, SlotOrder order = SlotOrder::kTypeFirst);
// The session check followed by CheckSlot.
ErrorCode CheckSessionAndSlot(uint16_t slot, SlotOrder order = SlotOrder::kTypeFirst);

}  // namespace norvak
