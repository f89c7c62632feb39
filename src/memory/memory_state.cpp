#include "memory/memory_state.h"

#include <algorithm>
#include <mutex>

#include "instrument/device_table.h"
#include "link/usb_link.h"

namespace norvak {

void MemoryState::Clear() {
    std::lock_guard<SpinLock> guard(lock);
    for (MemoryEntry& e : table) e = MemoryEntry{};
}

void StoreMemoryEntry(unsigned slot, const MemoryEntry& entry) {
    MemoryState& m = Memory();
    std::lock_guard<SpinLock> guard(m.lock);
    m.table[slot % kSlotCount] = entry;
}

uint64_t KnownMemoryMask(unsigned slot) {
    MemoryState& m = Memory();
    std::lock_guard<SpinLock> guard(m.lock);
    return m.table[slot % kSlotCount].mask;
}

uint32_t IntervalFactorUs(uint8_t code) {
    switch (code) {
        case 0:
            return 1;
        case 1:
            return 1000;
        case 2:
            return 1000000;
        case 3:
            return 60000000;
        default:
            return 1;
    }
}

uint32_t TimeFactorS(uint8_t code) {
    switch (code) {
        case 2:
            return 1;
        case 3:
            return 60;
        case 4:
            return 3600;
        default:
            return 1;
    }
}

ErrorCode CheckMemorySlot(uint16_t slot) {
    const ErrorCode result = CheckSessionAndSlot(slot);
    if (result != kOk) return result;
    if (DeviceRecordCopy(slot).seriesSupport == 0) return kErrNoSeriesSupport;
    return kOk;
}

uint32_t ReplyDataCount(int32_t r) {
    if (r <= 0) return 0;
    // A transfer of 0 or 1 byte is reported as 2; the link keeps the count it got.
    if (r == 2) return std::min<uint32_t>(Link().bytesReturned, 1);
    return std::min<uint32_t>(static_cast<uint32_t>(r) - 2, kMaxReplyBytes);
}

}  // namespace norvak
