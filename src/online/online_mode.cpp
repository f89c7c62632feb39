// Starting and stopping online mode, and the acquisition threads that collect the
// instrument's transfers into the transfer list.
#include <bit>
#include <chrono>
#include <cstring>
#include <system_error>

#include "NorvakLib.h"
#include "channels/channel_read.h"
#include "frame/byte_order.h"
#include "instrument/device_table.h"
#include "link/exchange.h"
#include "online/online_end.h"
#include "online/online_mode.h"
#include "online/online_state.h"
#include "online/online_values.h"

namespace norvak {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr uint32_t kPauseMs = 50;             // between two reads of normal mode
constexpr uint32_t kFailedReadBackOffMs = 1;  // after a read that failed at once
constexpr uint32_t kHighSpeedStartTimeoutMs = 500;
constexpr unsigned kStopAttempts = 5;
constexpr uint32_t kStopRetryMs = 25;
constexpr uint32_t kEndWaitMs = 20;
constexpr unsigned kEndWaitPolls = 101;
constexpr uint32_t kRecordCapacity = 2000000;  // values of a limited high-speed run
constexpr uint8_t kRecordsMarker = 'A';
constexpr unsigned kZeroFill = 8;

bool StopRequested() {
    const ThreadSignal& s = Signal();
    return s.stopRequested.load(std::memory_order_acquire);
}

bool Running() {
    return State().onlineActive.load() != 0 && !StopRequested();
}

// Waits up to `ms` of real time or until a stop; false on a stop.
bool WaitOrStop(uint32_t ms) {
    ThreadSignal& s = Signal();
    std::unique_lock<std::mutex> lock(s.mutex);
    return !s.changed.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return s.stopRequested.load(std::memory_order_relaxed); });
}

// After a read that found the instrument gone (unplugged): nothing more can come from it,
// so the thread reads no more and waits for the stop; the reader finds no values, as
// after any failed read.
void WaitForStopAfterGone() {
    Trace(kTraceOnline, "Online Thread: the instrument is gone; waiting for the stop");
    ThreadSignal& s = Signal();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.stopRequested.load(std::memory_order_relaxed); });
}

// The pause of normal mode between two reads: 50 ms on the platform's clock, which a
// virtual instrument may run faster than real time, and never more than 50 ms of real
// time. It ends at once on a stop, and otherwise wakes the thread about once per pause.
class Pacer {
public:
    bool Pause() {
        ThreadSignal& s = Signal();
        const uint32_t startTicks = Ticks();
        const Clock::time_point realStart = Clock::now();
        const Milliseconds realLimit(kPauseMs);
        std::unique_lock<std::mutex> lock(s.mutex);
        uint32_t elapsed = 0;
        for (;;) {
            if (s.stopRequested.load(std::memory_order_relaxed)) return false;
            elapsed = Ticks() - startTicks;
            const Milliseconds realElapsed = Clock::now() - realStart;
            if (elapsed >= kPauseMs || realElapsed >= realLimit) break;
            // The rest of the pause at the pace the platform's clock showed so far.
            Milliseconds rest((kPauseMs - elapsed) / ticksPerMs_);
            if (rest > realLimit - realElapsed) rest = realLimit - realElapsed;
            s.changed.wait_for(lock, rest);
        }
        const double realMs = Milliseconds(Clock::now() - realStart).count();
        if (realMs > 0.0 && elapsed > 0) {
            const double pace = elapsed / realMs;
            ticksPerMs_ = pace > 1.0 ? pace : 1.0;
        }
        return true;
    }

private:
    double ticksPerMs_ = 1.0;
};

// The acquisition thread's last act: it is no longer running, and a stop that waits
// for it learns so at once.
void EndThread() {
    OnlineState& o = Online();
    ThreadSignal& s = Signal();
    std::lock_guard<std::mutex> lock(s.mutex);
    o.acquisitionThreadRunning.store(0, std::memory_order_release);
    s.ended = true;
    s.changed.notify_all();
}

// Appends a received transfer: the n - 2 received bytes and the one byte behind them.
void Collect(const uint8_t* buffer, int32_t n) {
    AppendOnlineBlock(buffer + 1, static_cast<uint32_t>(n - 1));
}

void OnlineThread(unsigned slot) {
    MarkAcquisitionThread();
    Trace(kTraceOnline, "Online Thread is started");
    uint8_t buffer[kReplyBufferSize];
    Pacer pacer;
    while (Running()) {
        if (!pacer.Pause()) break;
        bool gone = false;
        const int32_t n = ReadReplyOf(slot, buffer, &gone);
        if (gone) {
            WaitForStopAfterGone();
            break;
        }
        if (n > 2) {
            Trace(kTraceOnline, "Online-Thread: %d Bytes", static_cast<int>(n - 2));
            Collect(buffer, n);
            SignalTransfer(false);
        }
    }
    Trace(kTraceOnline, "Online Thread is ended");
    EndThread();
}

void OnlineBulkThread(unsigned slot) {
    MarkAcquisitionThread();
    Trace(kTraceOnline, "Online Thread (Bulk) is started");
    uint8_t buffer[kReplyBufferSize];
    while (Running()) {
        bool gone = false;
        const int32_t n = ReadBulkReplyOf(slot, buffer, &gone);
        if (gone) {
            WaitForStopAfterGone();
            break;
        }
        if (n == 2) {
            // A transfer of fewer than 2 bytes: the instrument has finished the run.
            State().onlineActive = 0;
            break;
        }
        if (n < 2) {
            // A read that failed at once (an instrument that is gone) must not make the
            // thread spin.
            if (n == 0 && !WaitOrStop(kFailedReadBackOffMs)) break;
            continue;
        }
        Trace(kTraceOnline, "Online-Thread (Bulk): %d Bytes ", static_cast<int>(n - 2));
        Collect(buffer, n);
        SignalTransfer(true);
    }
    Trace(kTraceOnline, "Online Thread (Bulk) is ended");
    EndThread();
}

// Tells a running thread to end: it leaves its pause or back-off at once.
void RequestThreadStop() {
    ThreadSignal& s = Signal();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopRequested.store(true, std::memory_order_release);
    s.changed.notify_all();
}

// The stop's wait: up to 101 waits of 20 ms for the thread's end.
void WaitForThreadEnd() {
    ThreadSignal& s = Signal();
    unsigned polls = 0;
    while (AcquisitionThreadActive()) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.wait_for(lock, std::chrono::milliseconds(kEndWaitMs),
                               [&] { return s.ended; });
        }
        if (++polls == kEndWaitPolls) break;
        Trace(kTraceEntry, "Wait on End of Thread");
    }
}

// The stop's exchange with the instrument of CurrentDevice: OnlineActive cleared, the
// thread told to end, the pipes aborted so that a blocked read returns, then "B" up to
// five times.
ErrorCode SendStop() {
    State().onlineActive = 0;
    RequestThreadStop();
    AbortAllPipes();
    SetCommand("B", 1);
    for (unsigned attempt = 0; attempt < kStopAttempts; ++attempt) {
        if (WriteCommand(1) != 0) return kOk;
        const NorvakPlatform& p = Platform();
        TraceAlways("rc= %d   GetlastError: 0x%X", 0,
                    static_cast<unsigned>(p.GetLastError(p.context)));
        SleepMs(kStopRetryMs);
    }
    return kErrUsbCommunication;
}

ErrorCode SendHighSpeedStart(uint64_t mask, uint32_t rate, uint32_t records, int c) {
    const bool limited = (rate == 1 && c > 3) || (rate == 2 && c > 6) || (rate == 3 && c > 9);
    if (limited && (records < 1 || records > kRecordCapacity / static_cast<uint32_t>(c)))
        return kErrOnlineRecords;
    uint8_t* command = CommandBuffer();
    command[0] = 'O';
    WriteU32(command + 1, static_cast<uint32_t>(mask));
    WriteU32(command + 5, static_cast<uint32_t>(mask >> 32));
    WriteU32(command + 9, rate * 1000);
    WriteU32(command + 13, records);
    command[17] = 0;
    return AcceptedStart(CommandExchange(18, kHighSpeedStartTimeoutMs, 0));
}

void SendNormalStart(const DeviceRecord& device, uint64_t mask, uint32_t rate, uint32_t records) {
    const uint32_t interval = device.identified != 0 ? rate : rate / 10;
    const uint32_t len = BuildNormalStart(device, mask, interval, records);
    // No reply comes: the records follow on the reply pipe.
    if (WriteCommand(len) == 0) WriteCommand(len);
}

ErrorCode CommonStart(uint16_t slot, uint64_t mask, uint32_t rate, uint32_t records,
                      uint32_t* eventFlag, OnlineEventHandler eventHandler) {
    OnlineState& o = Online();
    LibraryState& s = State();
    o.onlineSlot = slot;
    // The start holds the thread's life from its checks to the running thread, so that
    // a stop on another thread comes wholly before or wholly after it.
    const std::unique_lock<std::mutex> life = LockLife();
    if (s.libraryOpen.load() == 0) return kErrNotInitialized;
    if (slot >= CountAttachedDevices()) return kErrNoSuchSlot;
    const DeviceRecord& device = DeviceRecordOf(slot);
    if (device.typeCode == 0) return kErrNotIdentified;
    // On the acquisition thread (from its event handler) online mode is running, even
    // while a stop on another thread is ending it.
    if (s.onlineActive.load() != 0 || OnAcquisitionThread()) return kErrOnlineActive;
    if (rate < device.minOnlineRate) return kErrOnlineRate;
    if (rate >= 10 && rate % 10 != 0) return kErrOnlineRate;
    if (eventFlag != nullptr && eventHandler != nullptr) return kErrEventParameter;
    if (mask == 0) return kErrOnlineChannel;
    const OnlineChannelConfiguration configuration = ChannelListOf(slot);
    for (uint64_t m = mask; m != 0; m &= m - 1) {
        const int bit = std::countr_zero(m);
        if (bit >= static_cast<int>(kOnlineUsableEntries) ||
            configuration.Channels[bit].ChannelMask == 0)
            return kErrOnlineChannel;
    }
    s.currentDevice = slot;
    const bool highSpeed = rate < 10;
    if (highSpeed) {
        const ErrorCode loaded = LoadChannelRecords(mask);
        if (loaded != kOk) return loaded;
    }
    const int c = std::popcount(mask);
    BeginOnline(mask, c, highSpeed, eventFlag, eventHandler);
    if (highSpeed) {
        const ErrorCode started = SendHighSpeedStart(mask, rate, records, c);
        if (started != kOk) {
            // Nothing runs: online mode is not left marked active.
            s.onlineActive = 0;
            return started;
        }
        return LaunchAcquisition(OnlineBulkThread, slot);
    }
    SendNormalStart(device, mask, rate, records);
    return LaunchAcquisition(OnlineThread, slot);
}

ErrorCode GuardedStart(const char* name, uint16_t slot, uint64_t mask, uint32_t rate,
                       uint32_t records, uint32_t* eventFlag, OnlineEventHandler eventHandler) {
    const ApiCall call(name);
    CallGuard guard;
    ErrorCode result = guard.Enter();
    if (result != kOk) return call.Finish(result);
    result = CommonStart(slot, mask, rate, records, eventFlag, eventHandler);
    guard.Release();
    return call.Finish(result);
}

}  // namespace

std::unique_lock<std::mutex> LockLife() {
    // The acquisition thread never waits for the lock: a stop that holds it may be
    // waiting for that very thread to end.
    if (OnAcquisitionThread()) return {};
    return std::unique_lock<std::mutex>(Signal().life);
}

void BulkRawOnlineThread(unsigned slot) {
    MarkAcquisitionThread();
    Trace(kTraceOnline, "RawOnline Thread (Bulk) is started");
    uint8_t buffer[kReplyBufferSize];
    while (Running()) {
        Trace(kTraceTransfers, "(NorvakLibrary) BulkRawOnlineThread is running");
        bool gone = false;
        const int32_t n = ReadReplyOf(slot, buffer, &gone);
        if (gone) {
            WaitForStopAfterGone();
            break;
        }
        if (n > 4) {
            Trace(kTraceOnline, "RawOnline-Thread (Bulk): %d Bytes ", static_cast<int>(n - 2));
            Collect(buffer, n);
            SignalTransfer(true);
        } else {
            Trace(kTraceOnline, "Buffer empty");
            if (n <= 0 && !WaitOrStop(kFailedReadBackOffMs)) break;
        }
    }
    Trace(kTraceOnline, "RawOnline Thread (Bulk) is ended");
    EndThread();
}

uint32_t BuildNormalStart(const DeviceRecord& device, uint64_t mask, uint32_t interval,
                          uint32_t records) {
    uint8_t* command = CommandBuffer();
    uint32_t len = 0;
    command[len++] = 'S';
    if (device.channelCount > 16) {
        WriteU32(command + len, static_cast<uint32_t>(mask));
        len += 4;
    } else {
        WriteU16(command + len, static_cast<uint16_t>(mask));
        len += 2;
    }
    if (device.typeCode == kTypeA4D0 || device.typeCode == kType93B0) {
        WriteU32(command + len, interval);
        len += 4;
        WriteU32(command + len, records);
        len += 4;
        command[len++] = kRecordsMarker;
    } else {
        WriteU16(command + len, static_cast<uint16_t>(interval));
        len += 2;
        WriteU16(command + len, static_cast<uint16_t>(records));
        len += 2;
    }
    std::memset(command + len, 0, kZeroFill);
    return len + kZeroFill;
}

ErrorCode AcceptedStart(int32_t r) {
    if (r < 0) return kErrUsbCommunication;
    // Without two reply bytes there is nothing that says the instrument accepted.
    const uint8_t* reply = ReplyBuffer();
    if (r < 4 || reply[1] != 0 || reply[2] != 0) return kErrHighSpeedStart;
    return kOk;
}

void BeginOnline(uint64_t mask, int channelCount, bool highSpeed, uint32_t* eventFlag,
                 OnlineEventHandler eventHandler) {
    OnlineState& o = Online();
    // A thread that ended by itself (a finished high-speed run) is joined before the
    // list it filled is reset.
    JoinAcquisitionThread();
    o.eventFlag = eventFlag;
    o.eventHandler = eventHandler;
    ResetOnlineBuffersFor(mask, channelCount, highSpeed);
    State().onlineActive = 1;
}

ErrorCode LaunchAcquisition(AcquisitionBody body, unsigned slot) {
    OnlineState& o = Online();
    ThreadSignal& s = Signal();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopRequested = false;
        s.ended = false;
    }
    o.acquisitionThreadRunning.store(1, std::memory_order_release);
    try {
        o.thread = new std::thread(body, slot);
    } catch (const std::exception&) {
        o.acquisitionThreadRunning = 0;
        State().onlineActive = 0;
        return kErrUsbCommunication;
    }
    return kOk;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_StartOnlineMode(uint16_t slot, uint64_t channelMask,
                                                  uint32_t rate, uint32_t* eventFlag,
                                                  OnlineEventHandler eventHandler) {
    return GuardedStart("NorvakLib_StartOnlineMode", slot, channelMask, rate, 0, eventFlag,
                        eventHandler);
}

uint32_t NORVAKLIB_CALL NorvakLib_StartOnlineModeEx(uint16_t slot, uint64_t channelMask,
                                                    uint32_t rate, uint32_t records,
                                                    uint32_t* eventFlag,
                                                    OnlineEventHandler eventHandler) {
    return GuardedStart("NorvakLib_StartOnlineModeEx", slot, channelMask, rate, records, eventFlag,
                        eventHandler);
}

uint32_t NORVAKLIB_CALL NorvakLib_StopOnlineMode(uint16_t slot) {
    const ApiCall call("NorvakLib_StopOnlineMode");
    LibraryState& s = State();
    if (s.libraryOpen.load() == 0) return call.Finish(kErrNotInitialized);
    if (slot >= CountAttachedDevices() || DeviceRecordCopy(slot).present == 0)
        return call.Finish(kErrNoSuchSlot);
    CallGuard guard;
    ErrorCode result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    // One stop at a time owns the thread's end: a second stop waits here until the first
    // has joined the thread and released the blocks, then finds nothing running. Called
    // from the event handler, on the thread itself, the lock is not taken: the thread
    // ends when the handler returns, and the next start, stop or open joins it.
    const std::unique_lock<std::mutex> life = LockLife();
    result = SendStop();
    guard.Release();
    const bool onThread = OnAcquisitionThread();
    if (result != kOk) {
        // The thread has been told to end; it never outlives the stop.
        JoinAcquisitionThread();
        return call.Finish(result);
    }
    Trace(kTraceEntry, "Test if Thread still active");
    if (onThread) return kOk;
    WaitForThreadEnd();
    JoinAcquisitionThread();
    DeleteAllBlocks();
    return kOk;
}

void norvak::EndOnlineModeEverywhere() {
    // Every attached slot gets the stop the host would send it.
    for (unsigned slot = CountAttachedDevices(); slot-- > 0;)
        NorvakLib_StopOnlineMode(static_cast<uint16_t>(slot));
    // What no stop reached: the online instrument is no longer attached, or its stop was
    // refused (the guard's timeout). Online mode ends all the same, without the stop
    // command: the thread is told to end and joined, and its blocks are released.
    LibraryState& s = State();
    if (OnAcquisitionThread()) {
        // From the event handler: the thread ends when the handler returns.
        s.onlineActive = 0;
        RequestThreadStop();
        return;
    }
    const std::unique_lock<std::mutex> life = LockLife();
    const bool running = s.onlineActive.load() != 0 || Online().thread != nullptr;
    s.onlineActive = 0;
    RequestThreadStop();
    if (!running) return;
    WaitForThreadEnd();
    JoinAcquisitionThread();
    DeleteAllBlocks();
}
