// The recording memory: what the library knows of each slot's memory parameters, the
// trigger-key flags, and the helpers the parameter and control functions share.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/result_codes.h"
#include "frame/session.h"
#include "frame/spin_lock.h"

namespace norvak {

// One trigger as the instrument's parameter block holds it.
struct MemoryTriggerEntry {
    uint8_t status = 0;     // 0 off, 1 on a channel value, 3 trigger key
    uint8_t condition = 0;  // 0 or 1
    uint16_t channel = 0;
    uint32_t value = 0;  // threshold bits, passed through
};

// A slot's memory parameters as last read from (or, for the mask, written to) the
// instrument, in unit-coded form. Every block layout is converted into this form.
struct MemoryEntry {
    uint8_t header = 0;
    // All channels the instrument's block holds (bits 32 to 63 only on the 0xA4D0); not 0:
    // the slot's memory parameters are known.
    uint64_t mask = 0;
    uint16_t timeValue = 0;
    uint8_t timeUnit = 0;  // 2 seconds, 3 minutes, 4 hours
    uint16_t intervalValue = 0;
    uint8_t intervalUnit = 0;  // 0 microseconds, 1 milliseconds, 2 seconds, 3 minutes
    uint8_t pretrigger = 0;
    uint8_t link = 0;
    MemoryTriggerEntry triggers[2];
};

struct MemoryState {
    // `MemoryParameterTable`, one entry per slot; cleared when the library is opened.
    MemoryEntry table[kSlotCount];
    // The table is changed under the call guard and under this lock; the start's check
    // of the known mask, made before the guard, reads it under the lock.
    SpinLock lock;
    // `TriggerKeyArmed`: the parameters read or written last (on any slot) start the
    // recording by the trigger key. `TriggerPending`: a recording was started with the
    // trigger key armed and has not been triggered since, so the next "PSB" is the
    // trigger. Both are single flags for all slots and survive an open.
    std::atomic<uint32_t> triggerKeyArmed{0};
    std::atomic<uint32_t> triggerPending{0};

    // Empties the parameter table (what an open clears); the flags stay.
    void Clear();
};

MemoryState& Memory();

inline MemoryEntry& MemoryEntryOf(unsigned slot) {
    return Memory().table[slot % kSlotCount];
}
// Replaces the entry of `slot` under the lock; and the known mask, read under it.
void StoreMemoryEntry(unsigned slot, const MemoryEntry& entry);
uint64_t KnownMemoryMask(unsigned slot);

// Unit factors of the coded values: interval codes to microseconds, time codes to seconds.
// An unknown code counts as factor 1.
uint32_t IntervalFactorUs(uint8_t code);
uint32_t TimeFactorS(uint8_t code);

// The frame checks every memory function starts with: session, slot, identification,
// presence, and an instrument with a recording memory (`SeriesSupport`).
ErrorCode CheckMemorySlot(uint16_t slot);

// The number of reply data bytes that an exchange result `r` stands for (0 when nothing
// arrived), never more than the reply buffer holds.
uint32_t ReplyDataCount(int32_t r);

}  // namespace norvak
