// The process-wide state of a firmware update: one update at a time for the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "frame/spin_lock.h"

namespace norvak {

struct FirmwareState {
    // FirmwareImage: the loaded file (allocated with new[]). The start fills it before the
    // update thread exists; from then on only the thread touches it and releases it when
    // it ends, so it is released exactly once and never while it is read.
    uint8_t* image = nullptr;
    std::atomic<int32_t> size{0};       // FirmwareSize (kept after the update for the percent)
    std::atomic<uint32_t> status{0};    // UpdateStatus
    std::atomic<int32_t> progress{0};   // UpdateProgress
    std::atomic<uint32_t> slot{0};      // UpdateSlot
    // After an update whose instrument never came back, its slot's report stays
    // readable without the slot checks until the next host connect (the device table's
    // connect count moves on from `heldUntilConnect`). Cleared by the next start.
    std::atomic<uint32_t> reportHeld{0};
    std::atomic<uint32_t> heldUntilConnect{0};
    uint32_t blockLimit = 0;            // image bytes per "FP" block of the running update
    // Set by a cancel: the thread ends at its next check. The update flag stays set until
    // the thread has ended, so that no other call talks to the instruments beside the
    // exchange the thread is still in.
    std::atomic<uint32_t> cancelRequested{0};

    // The update thread. It is joined, never abandoned: by the next start, by a cancel,
    // by a start in wait mode and by a close. A plain pointer, like every member here, so
    // that nothing of the library's own runs when the process ends or the library is
    // unloaded: at process exit the system ends a thread that still runs, and a join or
    // a destructor then would wait for, or destroy, a thread that is already gone.
    std::thread* worker = nullptr;
    SpinLock workerMu;    // one joiner at a time (cancel and a waiting start may meet)
    SpinLock clockMu;     // std::localtime hands out one shared record

    // Waits for the update thread, if any, to end. Never called by the thread itself.
    void JoinWorker();
    // Releases the loaded image.
    void ReleaseImage();
};

FirmwareState& Firmware();

}  // namespace norvak
