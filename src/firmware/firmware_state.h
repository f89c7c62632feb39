// The process-wide state of a firmware update: one update at a time for the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "frame/spin_lock.h"
#include <thread>

namespace norvak {

struct FirmwareState {
    // FirmwareImage: the loaded file. The start fills it before the update thread exists;
    // from then on only the thread touches it and releases it when it ends, so it is
    // released exactly once and never while it is read.
    std::unique_ptr<uint8_t[]> image;
    std::atomic<int32_t> size{0};       // FirmwareSize (kept after the update for the percent)
    std::atomic<uint32_t> status{0};    // UpdateStatus
    std::atomic<int32_t> progress{0};   // UpdateProgress
    std::atomic<uint32_t> slot{0};      // UpdateSlot
    std::atomic<uint32_t> started{0};   // an update was started since the library was loaded
    uint32_t blockLimit = 0;            // image bytes per "FP" block of the running update
    // Set when the library goes away: the thread stops at its next check, in any phase.
    std::atomic<uint32_t> shutdown{0};

    // The update thread. It is joined, never abandoned: by the next start, by a cancel,
    // by a start in wait mode, and when the library goes away.
    std::unique_ptr<std::thread> worker;
    SpinLock workerMu;    // one joiner at a time (cancel and a waiting start may meet)
    SpinLock clockMu;     // std::localtime hands out one shared record

    // Waits for the update thread, if any, to end. Never called by the thread itself.
    void JoinWorker();
    ~FirmwareState();
};

FirmwareState& Firmware();

}  // namespace norvak
