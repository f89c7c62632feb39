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

namespace norvak::usbfs {

// The ids the emulated instruments carry (a product id per instrument type is not
// needed: the library identifies the instrument by its commands).
inline constexpr uint16_t kBedVendor = 0x1d6b;
inline constexpr uint16_t kBedProduct = 0x4e56;
inline constexpr const char* kBedIds = "1d6b:4e56";

struct EmulatedDevice;

class UsbfsBed {
public:
    UsbfsBed();
    // A bed whose devices are the instruments of a virtual bench of `types` (the ones the
    // norvak tool's --sim gives), one emulated device each.
    explicit UsbfsBed(const std::vector<uint16_t>& types);
    ~UsbfsBed();
    UsbfsBed(const UsbfsBed&) = delete;
    UsbfsBed& operator=(const UsbfsBed&) = delete;

    // True when the process runs under umockdev's preload.
    static bool InMockEnvironment();

    // Plugs in an emulated device that a model of `typeCode` answers. `instrumentEndpoints`
    // false gives it an interface without the bulk pipe (0x85).
    sim::SimInstrument& Attach(uint16_t typeCode, uint16_t vendor = kBedVendor,
                               uint16_t product = kBedProduct, bool instrumentEndpoints = true);
    // The device vanishes: its pipes fail as a pulled cable makes them fail.
    void Unplug(size_t index);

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

private:
    friend struct EmulatedDevice;
    static void Trace(void* ctx, const char* line);
    static uint32_t Tick(void* ctx);
    static void Pause(void* ctx, uint32_t ms);

    // An emulated device for model `index` of the models' driver.
    void AddDevice(int index, uint16_t vendor, uint16_t product, bool instrumentEndpoints);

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
};

}  // namespace norvak::usbfs
