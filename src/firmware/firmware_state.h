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
    // UpdateStatus and UpdateProgress, as one word: a status query reads both in one load
    // and so never pairs a new status with the progress of the step before it. The start
    // writes the report before the update thread exists; from then on only that thread.
    struct Report {
        uint32_t status;
        int32_t progress;
    };
    Report LoadReport() const { return Unpack(report.load()); }
    uint32_t Status() const { return LoadReport().status; }
    int32_t Progress() const { return LoadReport().progress; }
    void SetReport(uint32_t status, int32_t progress) { report.store(Pack({status, progress})); }
    void SetStatus(uint32_t status) { SetReport(status, Progress()); }
    void SetProgress(int32_t progress) { SetReport(Status(), progress); }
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

    static uint64_t Pack(Report r) {
        return (uint64_t{r.status} << 32) | static_cast<uint32_t>(r.progress);
    }
    static Report Unpack(uint64_t word) {
        return {static_cast<uint32_t>(word >> 32), static_cast<int32_t>(static_cast<uint32_t>(word))};
    }
    std::atomic<uint64_t> report{0};
    // Lock-free on every build (the 32-bit Windows one included), so the report needs no
    // helper library and no lock.
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "the update report must be lock-free");

    // Waits for the update thread, if any, to end. Never called by the thread itself.
    void JoinWorker();
    // Releases the loaded image.
    void ReleaseImage();
};

FirmwareState& Firmware();

}  // namespace norvak
