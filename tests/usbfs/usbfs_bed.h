// A usbfs test bed: emulated USB devices in a umockdev test bed whose usbfs ioctls
// (submit, reap and discard of URBs, claim, release, clear halt, ...) are answered by
// the virtual instrument models. The models sit behind the kernel interface: libusb and
// the library's USB platform run for real against them, and what reaches a model is
// what a real instrument would get on its endpoints.
//
// The bed drives the models through a SimDriver of its own, the way a kernel driver
// drives a device: it opens the three pipes of an instrument when usbfs opens the
// device, configures and binds them when the interface is claimed, and turns every URB
// into the transfer on that pipe (control URBs into the descriptor and vendor
// requests). The process must run under umockdev's preload (umockdev-wrapper).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NorvakPlatform.h"
#include "sim/sim_driver.h"
#include "sim/virtual_bench.h"
#include "usbio_codes.h"

namespace norvak::usbfs {

// The ids the emulated instruments carry (a product id per instrument type is not
// needed: the library identifies the instrument by its commands).
inline constexpr uint16_t kBedVendor = sim::kUsbVendorId;
inline constexpr uint16_t kBedProduct = sim::kUsbProductId;
inline constexpr const char* kBedIds = "1d6b:4e56";

struct EmulatedDevice;

// How the URB requests (submit, reap, discard) of a bed's devices reach it. kUmockdev:
// like every other usbfs ioctl, over umockdev's socket to its one handler thread.
// kInProcess: answered in the thread that calls ioctl, as the kernel answers them, by the
// same code; the program must be linked with usbfs_inproc.cpp, whose ioctl it exports
// (a bed asked for it in a program without that path aborts, saying so). Everything
// else goes over the socket either way.
enum class UrbPath { kUmockdev, kInProcess };

// For usbfs_inproc.cpp: answers a URB request on `fd` when `fd` is a device of an
// in-process bed (setting `result`, and errno when it fails) and returns true; false for
// anything else.
bool AnswerUrbRequest(int fd, unsigned long request, void* arg, int& result);
// True for the usbfs URB requests: submit, discard, reap (blocking or not).
bool IsUrbRequest(unsigned long request);
// For usbfs_inproc.cpp: whether `fd` is a device of an in-process bed, and whether a poll
// of such a device's file is to fail (UsbfsBed::FailDevicePolls).
bool IsInProcessDevice(int fd);
bool FailThisDevicePoll();

class UsbfsBed {
public:
    explicit UsbfsBed(UrbPath path = UrbPath::kUmockdev);
    // A bed whose devices are the instruments of a virtual bench of `types` (the ones the
    // norvak tool's --sim gives), one emulated device each.
    explicit UsbfsBed(const std::vector<uint16_t>& types, UrbPath path = UrbPath::kUmockdev);
    ~UsbfsBed();
    UsbfsBed(const UsbfsBed&) = delete;
    UsbfsBed& operator=(const UsbfsBed&) = delete;

    // True when the process runs under umockdev's preload.
    static bool InMockEnvironment();
    // The test bed's directory (its sysfs, /dev and ioctl sockets), made for its owner only.
    std::string RootDir() const;

    // Plugs in an emulated device that a model of `typeCode` answers. `instrumentEndpoints`
    // false gives it an interface without the bulk pipe (0x85).
    sim::SimInstrument& Attach(uint16_t typeCode, uint16_t vendor = kBedVendor,
                               uint16_t product = kBedProduct, bool instrumentEndpoints = true);
    // The device vanishes: its pipes fail as a pulled cable makes them fail (URBs end with
    // ESHUTDOWN, requests with ENODEV), every file open on it polls POLLERR | POLLHUP (so
    // libusb takes its disconnect path), and it leaves sysfs and /dev, so that the next
    // enumeration no longer lists it. Attach plugs in a new one (at the next address).
    void Unplug(size_t index);
    // Whether the URBs of a device can be reaped after it has been unplugged, as usbfs
    // tells by USBDEVFS_CAP_REAP_AFTER_DISCONNECT (the default; older kernels cannot):
    // without it libusb, when the device's file polls POLLERR, ends the transfers still in
    // flight itself, without reaping them. For the devices opened afterwards.
    void ReapAfterDisconnect(bool can) { reapAfterDisconnect_ = can; }
    // A kernel driver `name` binds to interface 0 of device `index` (empty: none), as a
    // kernel's would when the device is plugged in: usbfs refuses a claim while it is
    // bound (EBUSY), and answers get-driver, disconnect, connect and disconnect-claim.
    void BindKernelDriver(size_t index, const std::string& name);
    // What get-driver gives for interface 0 now: the kernel driver, "usbfs" while claimed,
    // or "" (ENODATA); and every disconnect and connect of the kernel driver, in order.
    std::string KernelDriver(size_t index) const;
    std::vector<std::string> KernelDriverLog(size_t index) const;

    // While held, a clear halt (reset pipe) of device `index` does not return: an
    // instrument slow to answer a control request. The wait is in the bed's handler thread,
    // so only the URB requests of an in-process bed go on meanwhile.
    void HoldClearHalt(size_t index, bool hold);
    // In-process beds only: while set, a poll that watches a device's file fails (ENOMEM),
    // as a broken event source makes libusb_handle_events fail each time; and the polls
    // failed so far.
    static void FailDevicePolls(bool fail);
    static uint64_t FailedDevicePolls();
    // Reaps of devices that had been unplugged: libusb stops reaping a device once its
    // file polls POLLERR (the file of an unplugged device does).
    uint64_t ReapsOfGoneDevices() const { return reapsOfGone_.load(); }
    // Clear halts that have been held so far.
    uint64_t ClearHaltsHeld() const { return clearHaltsHeld_.load(); }
    // While held, a discard of a URB of device `index` is taken but the URB goes on; when
    // let go, the held discards end their URBs (those still in flight).
    void HoldDiscards(size_t index, bool hold);
    uint64_t DiscardsHeld() const { return discardsHeld_.load(); }

    sim::SimDriver& Models() { return *models_; }
    sim::SimInstrument& Instrument(size_t index) { return models_->Instrument(index); }

    // The library's USB platform with the bed's trace sink in place of standard error.
    const NorvakPlatform& Platform() const { return platform_; }
    // The platform's clock and pause become the models' (SimDriver::SetClockScale then
    // shortens the library's long waits); transfers keep libusb's real-time timeouts.
    void UseModelClock();
    std::vector<std::string> TraceLines() const;
    void ClearTrace();

    // usbfs requests the bed did not know (a correct platform causes none).
    std::vector<std::string> Unknown() const;
    // URBs completed so far, and those that ended in error.
    uint64_t UrbsCompleted() const { return urbsCompleted_.load(); }
    uint64_t UrbsFailed() const { return urbsFailed_.load(); }
    // The most URBs in flight at once on `endpoint` (queued or being answered), over all
    // devices since the bed was made.
    size_t MostUrbsInFlight(uint8_t endpoint) const;
    // The URBs in flight on `endpoint` now, over all devices.
    size_t UrbsInFlight(uint8_t endpoint) const;
    // URBs of the stream pipe 0x85 reaped with data.
    uint64_t StreamUrbsWithData() const { return streamUrbsWithData_.load(); }
    // URB requests of an in-process bed that came over umockdev's socket (none should).
    uint64_t UrbsOnWrongPath() const { return urbsOnWrongPath_.load(); }
    // The time the bed's handler thread spent answering ioctls over the socket, and how
    // many it answered.
    uint64_t SocketIoctls() const { return socketIoctls_.load(); }
    uint64_t SocketIoctlNs() const { return socketIoctlNs_.load(); }
    // Of the reaps' time, whichever path: their waits for a URB to complete.
    uint64_t ReapWaitNs() const { return reapWaitNs_.load(); }

private:
    friend struct EmulatedDevice;
    static void Trace(void* ctx, const char* line);
    static uint32_t Tick(void* ctx);
    static void Pause(void* ctx, uint32_t ms);

    // An emulated device for model `index` of the models' driver.
    void AddDevice(int index, uint16_t vendor, uint16_t product, bool instrumentEndpoints);
    void Init();
    void NoteInFlight(uint8_t endpoint, size_t count);

    void* testbed_ = nullptr;  // UMockdevTestbed
    std::unique_ptr<sim::SimDriver> ownModels_;
    std::unique_ptr<sim::VirtualBench> bench_;
    sim::SimDriver* models_ = nullptr;
    std::vector<std::unique_ptr<EmulatedDevice>> devices_;
    NorvakPlatform platform_{};
    mutable std::mutex mu_;
    std::vector<std::string> trace_;
    std::vector<std::string> unknown_;
    std::atomic<uint64_t> urbsCompleted_{0};
    std::atomic<uint64_t> urbsFailed_{0};
    std::atomic<uint64_t> streamUrbsWithData_{0};
    std::atomic<uint64_t> urbsOnWrongPath_{0};
    std::atomic<uint64_t> socketIoctls_{0};
    std::atomic<uint64_t> socketIoctlNs_{0};
    std::atomic<uint64_t> reapWaitNs_{0};
    std::atomic<uint64_t> clearHaltsHeld_{0};
    std::atomic<uint64_t> reapsOfGone_{0};
    std::atomic<uint64_t> discardsHeld_{0};
    std::atomic<bool> reapAfterDisconnect_{true};
    std::atomic<size_t> mostInFlight_[256] = {};  // kept without mu_: every submit notes it
    UrbPath path_;
};

}  // namespace norvak::usbfs
