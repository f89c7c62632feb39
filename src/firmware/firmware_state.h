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
    std::atomic<int32_t> size{0};  // FirmwareSize (kept after the update for the percent)
    // UpdateStatus, UpdateProgress and whether the update runs, as one word: a status
    // query reads all three in one load, so it never pairs a new status with the
    // progress of the step before it, nor says that an update runs beside its outcome.
    // While `running` is set the status is a phase (1 to 3); the outcome is written
    // together with the clear `running`. The start writes the report before the update
    // thread exists; from then on only that thread.
    struct Report {
        uint32_t status;
        int32_t progress;  // 0 up to FirmwareSize, which is at most the largest int32
        bool running;
    };
    Report LoadReport() const { return Unpack(report.load()); }
    int32_t Progress() const { return LoadReport().progress; }
    // A phase of the running update, with its progress.
    void SetPhase(uint32_t status, int32_t progress) {
        report.store(Pack({status, progress, true}));
    }
    // The progress within the current phase (or of the outcome); the rest stays.
    void SetProgress(int32_t progress) {
        const Report r = LoadReport();
        report.store(Pack({r.status, progress, r.running}));
    }
    // The outcome of the update: from this store on no query says that it runs.
    void SetOutcome(uint32_t status) { report.store(Pack({status, Progress(), false})); }
    std::atomic<uint32_t> slot{0};  // UpdateSlot
    // After an update whose instrument never came back, its slot's report stays
    // readable without the slot checks until the next host connect (the device table's
    // connect count moves on from `heldUntilConnect`). Cleared by the next start.
    std::atomic<uint32_t> reportHeld{0};
    std::atomic<uint32_t> heldUntilConnect{0};
    uint32_t blockLimit = 0;  // image bytes per "FP" block of the running update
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
    SpinLock workerMu;  // one joiner at a time (cancel and a waiting start may meet)
    SpinLock clockMu;   // std::localtime hands out one shared record

    static constexpr uint64_t kRunningBit = uint64_t{1} << 31;
    static uint64_t Pack(Report r) {
        const uint32_t progress = r.progress < 0 ? 0u : static_cast<uint32_t>(r.progress);
        return (uint64_t{r.status} << 32) | (r.running ? kRunningBit : 0) | progress;
    }
    static Report Unpack(uint64_t word) {
        return {static_cast<uint32_t>(word >> 32), static_cast<int32_t>(word & (kRunningBit - 1)),
                (word & kRunningBit) != 0};
    }
    std::atomic<uint64_t> report{0};
    // Lock-free on every build (the 32-bit Windows one included), so the report needs no
    // helper library and no lock.
    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "the update report must be lock-free");

    // Waits for the update thread, if any, to end. Never called by the thread itself.
    void JoinWorker();
    // Releases the loaded image.
    void ReleaseImage();
};

FirmwareState& Firmware();

}  // namespace norvak
