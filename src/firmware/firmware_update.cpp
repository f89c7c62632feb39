// The firmware update of the 0x7140: the start, the update thread, its status and its
// cancel.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>

#include "NorvakLib.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_state.h"
#include "frame/byte_order.h"
#include "instrument/device_table.h"
#include "instrument/identify.h"
#include "link/exchange.h"

namespace norvak {
namespace {

constexpr uint32_t kUpdateTimeoutMs = 1000;
constexpr uint8_t kBlockAccepted = 0x79;  // 'y'
// "FP", the length, the offset ... the check byte.
constexpr uint32_t kBlockOverhead = 9;
// The smallest receive buffer that leaves room for one image byte per block.
constexpr uint32_t kMinReceiveBuffer = kBlockOverhead + 1;
constexpr uint32_t kProgrammingSteps = 30;
constexpr uint32_t kProgrammingStepMs = 500;
// A block the instrument neither accepts nor answers is sent again for at most as long
// as the instrument takes to program its whole flash: an instrument that has not taken
// one block in that time will not take it.
constexpr uint32_t kBlockResendLimitMs = kProgrammingSteps * kProgrammingStepMs;
constexpr uint32_t kReconnectTries = 20;
constexpr uint32_t kReconnectPauseMs = 1000;
constexpr uint32_t kFirstWaitMs = 1000;
constexpr uint32_t kCancelPauseMs = 10;

struct LocalClock {
    int day, month, year, hour, minute, second;
};

// The local date and time. std::localtime shares one result record within the process;
// the library's own calls take turns on it.
LocalClock LocalNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::lock_guard<SpinLock> lock(Firmware().clockMu);
    const std::tm* t = std::localtime(&now);
    if (t == nullptr) return LocalClock{1, 1, 1970, 0, 0, 0};
    return LocalClock{t->tm_mday, t->tm_mon + 1, t->tm_year + 1900,
                      t->tm_hour, t->tm_min,     t->tm_sec};
}

// The update goes on while the flag is set and no cancel has asked it to end.
bool Stopped() {
    return State().updateActive.load() == 0 || Firmware().cancelRequested.load() != 0;
}

// One clock command with one repeat after no reply or a failure. An instrument that
// does not answer the repeat either counts as silent.
bool SendClockCommand(const uint8_t* bytes, uint32_t count) {
    return ExchangeWithRetry(SetCommand(bytes, count), kUpdateTimeoutMs, 0, Retry::kIfNotPositive) >
           0;
}

bool SetInstrumentDate() {
    const LocalClock c = LocalNow();
    // The year goes most significant byte first, unlike every other number.
    const uint8_t command[6] = {'P',
                                'D',
                                static_cast<uint8_t>(c.day),
                                static_cast<uint8_t>(c.month),
                                static_cast<uint8_t>(c.year >> 8),
                                static_cast<uint8_t>(c.year)};
    return SendClockCommand(command, sizeof command);
}

bool SetInstrumentTime() {
    const LocalClock c = LocalNow();
    const uint8_t command[5] = {'P', 'T', static_cast<uint8_t>(c.hour),
                                static_cast<uint8_t>(c.minute), static_cast<uint8_t>(c.second)};
    return SendClockCommand(command, sizeof command);
}

enum class BlockOutcome { kAccepted, kNotAccepted, kInstrumentGone };

// Sends the "FP" block of `n` image bytes at `offset` to the instrument being updated.
BlockOutcome SendBlock(const uint8_t* image, uint32_t offset, uint32_t n) {
    uint8_t* command = CommandBuffer();
    command[0] = 'F';
    command[1] = 'P';
    WriteU16(command + 2, static_cast<uint16_t>(n));
    WriteU32(command + 4, offset);
    uint8_t check = 0;
    for (uint32_t i = 0; i < n; ++i) {
        command[8 + i] = image[offset + i];
        check ^= image[offset + i];
    }
    command[8 + n] = check;
    // A transfer without data bytes must not pass for the acceptance of an earlier reply.
    ReplyBuffer()[1] = 0;
    // Every block goes to the instrument the update was started for, whatever another
    // call selected meanwhile.
    State().currentDevice = Firmware().slot.load();
    const int32_t r = CommandExchange(n + kBlockOverhead, kUpdateTimeoutMs, 0);
    // A command that cannot be written, twice, finds no instrument at the other end.
    if (r == kExchangeNotWritten) return BlockOutcome::kInstrumentGone;
    return r >= 1 && ReplyBuffer()[1] == kBlockAccepted ? BlockOutcome::kAccepted
                                                        : BlockOutcome::kNotAccepted;
}

// The end of every update: the outcome first, the flag last, so that whoever sees the
// flag clear also sees the outcome. A status query that reads the outcome answers only
// once the flag is clear too.
void EndUpdate(uint32_t status) {
    FirmwareState& fw = Firmware();
    fw.ReleaseImage();
    fw.SetOutcome(status);
    State().updateActive = 0;
}

void UpdateThread() {
    MarkUpdateThread();
    FirmwareState& fw = Firmware();
    LibraryState& s = State();
    const int32_t size = fw.size.load();
    const uint8_t* image = fw.image;

    // The clock first. A silent instrument after "PD" ends the update, but "PT" is still
    // tried as the instrument expects the pair. The update is reported ended, with the
    // outcome of the date, only once "PT" is over: a caller who sees it ended may talk to
    // the instrument at once, and must not find the update thread still in an exchange.
    const bool dateSet = SetInstrumentDate();
    if (!SetInstrumentTime() || !dateSet) return EndUpdate(kErrUsbCommunication);
    if (Stopped()) return EndUpdate(kUpdateCanceled);

    // The image, block by block; a block the instrument does not take is sent again, for
    // a bounded time. An instrument that is gone ends the update at once.
    uint32_t firstTry = Ticks();
    while (fw.Progress() < size) {
        const uint32_t offset = static_cast<uint32_t>(fw.Progress());
        const uint32_t n = std::min(static_cast<uint32_t>(size) - offset, fw.blockLimit);
        const BlockOutcome outcome = SendBlock(image, offset, n);
        if (Stopped()) return EndUpdate(kUpdateCanceled);
        if (outcome == BlockOutcome::kInstrumentGone) return EndUpdate(kErrUpdateNoResponse);
        if (outcome == BlockOutcome::kAccepted) {
            fw.SetProgress(static_cast<int32_t>(offset + n));
            firstTry = Ticks();
        } else if (Ticks() - firstTry >= kBlockResendLimitMs) {
            return EndUpdate(kErrUpdateNoResponse);
        }
    }

    // The flash command. Without an answer, on its repeat too, nothing says that the
    // instrument programs: the update has failed.
    s.currentDevice = fw.slot.load();
    if (ExchangeWithRetry(SetCommand("FCL", 3), kUpdateTimeoutMs, 0, Retry::kIfNotPositive) <= 0)
        return EndUpdate(kErrUpdateNoResponse);

    // The instrument programs its flash for 30 steps of 500 ms; the progress counts them.
    fw.SetPhase(kUpdateFlash, 0);
    for (uint32_t step = 1; step <= kProgrammingSteps; ++step) {
        if (Stopped()) return EndUpdate(kUpdateCanceled);
        SleepMs(kProgrammingStepMs);
        fw.SetProgress(static_cast<int32_t>(int64_t{size} * step / kProgrammingSteps));
    }
    if (Stopped()) return EndUpdate(kUpdateCanceled);

    // The instrument restarts: find it again. The connect enumerates anew and so also
    // releases the handles of the instrument as it was before the restart.
    fw.SetPhase(kUpdateReset, 0);
    s.updateReconnect = 1;
    // A try counts only when the updated instrument is there again: with other
    // instruments attached the connect succeeds without it, and while it is away another
    // instrument may take its slot. It is looked for in the slot it had (the enumeration
    // gives the instruments their slots in the same order) and identified anew, so that
    // the caller sees the new firmware and may use the slot; it must be an instrument of
    // the updatable type.
    const uint32_t updateSlot = fw.slot.load();
    bool identified = false;
    for (uint32_t tryNo = 0; tryNo < kReconnectTries; ++tryNo) {
        if (NorvakLib_Connect(1) == kOk && updateSlot < CountAttachedDevices()) {
            s.currentDevice = updateSlot;
            identified = IdentifyDevice(nullptr) == kOk && CurrentRecord().typeCode == kType7140;
            if (identified) break;
        }
        fw.SetProgress(fw.Progress() + size / static_cast<int32_t>(kReconnectTries));
        SleepMs(kReconnectPauseMs);
    }
    s.updateReconnect = 0;
    fw.SetProgress(size);
    if (!identified) {
        // Never came back: the report stays readable for its slot, which may be empty
        // or hold another instrument now, until the host connects again.
        fw.heldUntilConnect = ConnectCount();
        fw.reportHeld = 1;
    }
    EndUpdate(identified ? kOk : kErrUpdateNoResponse);
}

// The status query and the cancel accept the updated slot without the usual checks only
// while the update's reconnect may have it off the bus, and, after an update whose
// instrument never came back, until the host connects again. Otherwise the slot must be
// attached and identified.
bool ReportHeldFor(uint16_t slot) {
    const FirmwareState& fw = Firmware();
    if (slot != fw.slot.load()) return false;
    // While the update runs nothing else changes the device table: before the restart
    // the slot passes its checks anyway, and during the reconnect the update thread
    // rebuilds the table, which a check must then not read.
    if (State().updateActive.load() != 0) return true;
    return fw.reportHeld.load() != 0 && fw.LoadReport().status == kErrUpdateNoResponse &&
           fw.heldUntilConnect.load() == ConnectCount();
}

ErrorCode CheckReportSlot(uint16_t slot) {
    if (ReportHeldFor(slot)) return kOk;
    if (slot >= CountAttachedDevices()) return kErrNoSuchSlot;
    if (DeviceTypeCode(slot) == 0) return kErrNotIdentified;
    return kOk;
}

}  // namespace

void FirmwareState::JoinWorker() {
    std::lock_guard<SpinLock> lock(workerMu);
    if (worker == nullptr) return;
    if (worker->joinable()) worker->join();
    delete worker;
    worker = nullptr;
}

void FirmwareState::ReleaseImage() {
    delete[] image;
    image = nullptr;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_StartFirmwareUpdate(uint16_t slot, const char* path,
                                                      int32_t noWait) {
    const ApiCall call("NorvakLib_StartFirmwareUpdate");
    LibraryState& s = State();
    FirmwareState& fw = Firmware();
    if (path == nullptr) return kErrParameter;
    if (s.libraryOpen.load() == 0) return kErrNotInitialized;
    if (s.updateActive.load() != 0) return kErrUpdateActive;
    ErrorCode result = CheckSlot(slot);
    if (result != kOk) return result;
    const DeviceRecord record = DeviceRecordCopy(slot);
    if (record.typeCode != kType7140) return kErrUpdateNotSupported;
    // A block must fit the instrument's receive buffer and the command buffer, and hold
    // at least one image byte.
    if (record.receiveBufferSize < kMinReceiveBuffer) return kErrUpdateTypeNotSupported;
    const uint32_t blockLimit =
        std::min<uint32_t>(record.receiveBufferSize, kCommandBufferSize) - kBlockOverhead;

    // The thread of an earlier update has cleared the flag and is at its end.
    fw.JoinWorker();
    std::unique_ptr<uint8_t[]> image;
    size_t size = 0;
    result = LoadFirmwareForUpdate(path, image, size);
    if (result != kOk) return result;

    CallGuard guard;
    result = guard.Enter();
    if (result != kOk) return result;  // the image goes with `image`
    // In thread-safe mode a start that waited for the guard may find that another one
    // started an update meanwhile (the guard looks at the flag before it waits).
    if (s.updateActive.load() != 0) return kErrUpdateActive;
    // An update that ended (or was cancelled) while this start waited for its turn may
    // still be in its last steps: its thread is joined before its image and its thread
    // object are replaced.
    fw.JoinWorker();
    fw.slot = slot;
    fw.reportHeld = 0;
    s.currentDevice = slot;
    fw.image = image.release();
    fw.size = static_cast<int32_t>(size);
    fw.blockLimit = blockLimit;
    // The update runs from here: set before the thread exists, so that neither a status
    // query nor a second start in the meantime finds none running.
    fw.SetPhase(kUpdateTransfer, 0);
    s.updateReconnect = 0;
    fw.cancelRequested = 0;
    s.updateActive = 1;
    const uint32_t started = Ticks();
    try {
        std::lock_guard<SpinLock> lock(fw.workerMu);
        fw.worker = new std::thread(UpdateThread);
    } catch (const std::exception&) {
        fw.ReleaseImage();
        fw.SetOutcome(kOk);
        s.updateActive = 0;
        return kErrBindBuffer;
    }
    // The thread holds no guard: the update flag keeps the other calls away.
    guard.Release();

    if (noWait == 0) {
        // Wait mode: back when the update thread has ended, and not before the first
        // second is over. Waiting on the thread itself returns as soon as it ends, where
        // polling the update flag every two seconds would keep the caller up to two
        // seconds longer.
        fw.JoinWorker();
        // One tick more than counted: the tick counter rounds the start down.
        const uint32_t elapsed = Ticks() - started;
        if (elapsed <= kFirstWaitMs) SleepMs(kFirstWaitMs - elapsed + 1);
    }
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_CancelFirmwareUpdate(uint16_t slot) {
    const ApiCall call("NorvakLib_CancelFirmwareUpdate");
    LibraryState& s = State();
    if (s.libraryOpen.load() == 0) return kErrNotInitialized;
    if (s.updateActive.load() == 0) return kErrNoUpdateRunning;
    const ErrorCode result = CheckReportSlot(slot);
    if (result != kOk) return result;
    // The thread ends at its next check and clears the flag itself; until then the flag
    // keeps the other calls away from the exchange it may still be in.
    Firmware().cancelRequested = 1;
    SleepMs(kCancelPauseMs);
    // Back to the caller only once the thread has finished its step in progress and
    // ended: nothing of the update talks to the instrument any more.
    Firmware().JoinWorker();
    s.updateActive = 0;
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetFirmwareUpdateStatus(uint16_t slot, uint32_t* status,
                                                          uint16_t* percent) {
    const ApiCall call("NorvakLib_GetFirmwareUpdateStatus");
    if (status == nullptr || percent == nullptr) return kErrParameter;
    const LibraryState& s = State();
    const FirmwareState& fw = Firmware();
    if (s.libraryOpen.load() == 0) return kErrNotInitialized;
    const ErrorCode checked = CheckReportSlot(slot);
    if (checked != kOk) return checked;
    // Whether the update runs, its status and its progress: one read.
    const FirmwareState::Report report = fw.LoadReport();
    // An outcome is written just before the update flag is cleared, by the same thread.
    // The answer that no update runs waits for the flag, so that the caller may use the
    // instruments at once.
    if (!report.running)
        while (s.updateActive.load() != 0) std::this_thread::yield();
    const ErrorCode running = report.running ? kOk : kErrNoUpdateRunning;
    *status = report.status;
    const int32_t size = fw.size.load();
    double share = 0.0;
    if (size != 0) share = static_cast<double>(report.progress) / size * 100.0;
    *percent = static_cast<uint16_t>(std::clamp(share, 0.0, 100.0));
    return running;
}
