// SimDriver: the platform port over virtual instruments. It answers the driver
// requests a USBIO driver would get, checks every one against the driver's request
// table (code, handle, exact input bytes), and logs requests, commands and trace lines
// so tests can assert exact bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NorvakPlatform.h"
#include "sim/sim_instrument.h"
#include "usbio_codes.h"

namespace norvak::sim {

// The USB device a virtual instrument stands for: its ids, and the descriptors it gives
// a host that asks (the device descriptor; the configuration with its one interface of
// the vendor-specific class and the instrument's bulk pipes EP1 OUT 0x01, EP1 IN 0x81 and
// EP5 IN 0x85, or without EP5 when `bulkPipe` is false). The emulated devices behind usbfs
// present the same.
inline constexpr uint16_t kUsbVendorId = 0x1d6b;
inline constexpr uint16_t kUsbProductId = 0x4e56;
Bytes UsbDeviceDescriptor(uint16_t vendor = kUsbVendorId, uint16_t product = kUsbProductId);
Bytes UsbConfigurationDescriptor(bool bulkPipe = true);

// The pipe a handle was opened for, by the order of the opens.
enum class PipeRole : int { kEp5 = 0, kEp1In = 1, kEp1Out = 2 };

struct RequestRecord {
    uint32_t code;
    int instrument;  // index in the driver, -1 for an unknown handle
    PipeRole role;
    Bytes input;
    uint32_t outSize;
    bool ok;
};

class SimDriver {
public:
    SimDriver();
    ~SimDriver();
    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    // The port table; its context is this driver.
    const NorvakPlatform& Platform() const { return platform_; }

    // Plugs in a model of the family of `typeCode`, or the given instrument.
    SimInstrument& Attach(uint16_t typeCode);
    SimInstrument& Attach(std::unique_ptr<SimInstrument> instrument);
    SimInstrument& Instrument(size_t index);
    size_t InstrumentCount() const;

    // Fault of the enumeration itself: no device information set can be made.
    void SetInterfaceListFails(bool fails);
    // Added to the tick counter, so a test can run across its wrap.
    void SetTickOffset(uint32_t offset);
    // Makes every wait on the driver's clock pass `scale` times faster (1, the default,
    // is real time): Sleep, blocking pipe reads up to their request timeout, reply
    // delays and write delays take 1/scale of their time, and the clock is moved on by
    // the rest, so the tick counter and the command log show the full wait. Time spent
    // outside waits passes at its real rate, so a thread that is held up by a busy
    // machine loses no more of a timeout than it would in real time. Waits of several
    // threads at once overlap as in real time: the clock goes on to the end of the
    // longest, never slower than a waiting thread asked for, so "at least" bounds hold. Long waits
    // of the library (a firmware update's programming wait, reconnect pauses) pass in a fraction of
    // the time.
    void SetClockScale(uint32_t scale);
    // Blocks the calling thread for `ms` milliseconds of the driver's clock.
    void SleepVirtual(uint32_t ms) const;
    // Called on the library's thread each time the library asks the driver to sleep,
    // before the sleep, with the driver's lock not held (so it may call the library and
    // the driver): a test looks at what the library reports while it pauses, or holds the
    // pause until it opens a gate. Null (the default) for none; replaced or removed while
    // the library runs, a hook that was already called finishes its call.
    using SleepHook = std::function<void(uint32_t ms)>;
    void SetSleepHook(SleepHook hook);
    // The driver `instrument` is attached to (null when it is not attached), for model
    // parts that time events of their own on the driver's clock.
    static SimDriver* DriverOf(SimInstrument& instrument);
    // Plugs or unplugs `instrument` with the driver's lock already held (as
    // SimInstrument::SetPlugged does), for model parts that do it from a thread of their
    // own inside SimInstrument::Locked.
    static void SetPluggedLocked(SimInstrument& instrument, bool plugged);
    // Set once the driver begins to go away (under its lock, before any instrument is
    // destroyed): a model thread that sees it touches no instrument any more.
    bool Closing() const { return closing_.load(); }
    // Echo trace lines to standard error as they arrive.
    void SetEchoTrace(bool echo);
    // Keep trace lines for TraceLines (the default); hosts that only echo them keep none.
    void SetKeepTrace(bool keep);
    // Runs the clock of the driver and its instruments `rate` times faster than real time:
    // ticks, sleeps, request timeouts, reply delays and streaming all follow it (1: real
    // time). For tests whose pace the library sets, such as the reads of normal online mode.
    void SetClockRate(uint32_t rate);

    std::vector<std::string> TraceLines() const;
    void ClearTrace();
    // Requests that did not match the request table; a correct library causes none.
    std::vector<std::string> Violations() const;
    std::vector<RequestRecord> Requests() const;
    void ClearRequests();
    // Handles opened and not yet closed.
    size_t OpenHandleCount() const;
    // Requests (reads, writes, driver requests, closes) on a handle that was open once and
    // has been closed since: work that went on with a handle pulled from under it. Each
    // also counts as a violation; a correct library makes none.
    size_t ClosedHandleRequests() const;
    // Microseconds of the driver's clock since the driver was made (the clock of the
    // command log; real time unless SetClockScale sped it up).
    uint64_t NowUs() const;

private:
    friend class SimInstrument;
    struct Handle {
        int instrument;
        PipeRole role;
        uint8_t bound = 0;  // endpoint address after a bind
    };

    // Port entry points.
    static int OpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags);
    static int GetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size);
    static NorvakHandle CreateFile(void* ctx, const char* path);
    static int DeviceIoControl(void* ctx, NorvakHandle h, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);
    static int ReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got);
    static int WriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put);
    static int CloseHandle(void* ctx, NorvakHandle h);
    static uint32_t GetLastError(void* ctx);
    static uint32_t GetTickCount(void* ctx);
    static void Sleep(void* ctx, uint32_t ms);
    static void OutputDebugString(void* ctx, const char* line);

    int Control(std::unique_lock<std::mutex>& lock, NorvakHandle h, uint32_t code,
                const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                uint32_t* returned);
    int ReadPipe(std::unique_lock<std::mutex>& lock, Handle& handle, uint8_t* buf, uint32_t size,
                 uint32_t* got, bool bulk);
    void Deliver(std::unique_lock<std::mutex>& lock, SimInstrument& instrument, Bytes command,
                 Route route);
    void Violation(const std::string& what);
    Handle* Find(NorvakHandle h);
    int Fail(uint32_t status);

    NorvakPlatform platform_{};
    mutable std::mutex mu_;
    std::condition_variable arrived_;  // a transfer was queued, or a pipe aborted
    // The clock and the closing flag outlive the instruments, whose model threads use them.
    std::chrono::steady_clock::time_point start_;
    // The driver's clock: real time since start_ plus the time waits were shortened by.
    std::atomic<uint32_t> clockScale_{1};
    mutable std::atomic<uint64_t> creditUs_{0};
    std::atomic<bool> closing_{false};
    std::vector<std::unique_ptr<SimInstrument>> instruments_;
    std::vector<int> interfaceList_;  // instrument indexes of the last enumeration
    bool interfaceListFails_ = false;
    std::map<NorvakHandle, Handle> handles_;
    size_t closedHandleRequests_ = 0;
    // Handle values are handed out once each, counting up from this one: a value below
    // nextHandle_ that is not open was closed.
    static constexpr NorvakHandle kFirstHandle = 0x100;
    bool WasClosed(NorvakHandle h) const { return h >= kFirstHandle && h < nextHandle_; }
    NorvakHandle nextHandle_ = kFirstHandle;
    std::vector<std::string> trace_;
    std::vector<std::string> violations_;
    std::vector<RequestRecord> requests_;
    // The real time at which the driver's clock shows `us`.
    std::chrono::steady_clock::time_point RealTimeOf(uint64_t us) const;

    mutable std::mutex hookMu_;
    std::shared_ptr<const SleepHook> sleepHook_;  // under hookMu_

    std::atomic<uint32_t> tickOffset_{0};
    std::atomic<uint32_t> clockRate_{1};
    bool echoTrace_ = false;
    bool keepTrace_ = true;
    // After a wait that began at `since` (`startUs` on the driver's clock) and was meant
    // to last `wantedUs` of the driver's clock: moves the clock on to where the shortened
    // wait ends when counted `scale` times.
    void Credit(uint64_t startUs, std::chrono::steady_clock::time_point since,
                uint64_t wantedUs) const;
    // Moves the clock on to `us` unless it is there already.
    void MoveClockTo(uint64_t us) const;
    uint64_t NowUs(uint64_t credit) const;
};

}  // namespace norvak::sim
