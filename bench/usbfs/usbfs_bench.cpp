// High-speed streaming through the library's USB platform, libusb and the emulated usbfs
// device (the virtual instrument model behind the kernel interface), beside the same
// stream over the virtual driver in the same run and beside the USB 2.0 high-speed bulk
// limit of 53,248,000 B/s. Every value is checked against the instrument's sequence
// counter: "lost" counts values missing, repeated or out of order.
//
// Counters: usbfs_Bps and virtual_Bps (bytes of values per second), usbfs_to_virtual,
// usbfs_to_bus, lost, transfers. The program runs itself under umockdev-wrapper.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "reference_rates.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
#include "sim/sim_driver.h"
#include "usbfs/usbfs_bed.h"

namespace {

using namespace norvak;

using norvak::bench::kBusLimit;
constexpr uint32_t kTransferBytes = 4000;

struct StreamResult {
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t transfers = 0;
    uint64_t lost = 0;
};

void Prepare(sim::SimInstrument& inst) {
    inst.Locked([&] {
        auto* channels = inst.Feature<sim::ChannelsModel>();
        for (unsigned ch = 0; ch < 4; ++ch) channels->channels[ch].sensorType = 0;  // float readings
        auto* online = inst.Feature<sim::OnlineFeature>();
        online->signals.assign(4, sim::Signal::Sequence());
        online->fast = true;
        online->maxTransferBytes = kTransferBytes;
        return 0;
    });
}

// One finite high-speed run of `records` records of four channels on `platform`.
StreamResult Stream(const NorvakPlatform& platform, uint32_t records) {
    StreamResult result;
    NorvakLib_SetPlatform(&platform);
    NorvakLib_Open();
    DeviceParameterRecord record;
    OnlineChannelConfiguration config;
    if (NorvakLib_Connect(0) == NORVAKLIB_OK && NorvakLib_GetDeviceParameter(0, &record) == NORVAKLIB_OK &&
        NorvakLib_GetOnlineChannelConfiguration(0, &config) == NORVAKLIB_OK &&
        NorvakLib_StartOnlineModeEx(0, 0xF, 5, records, nullptr, nullptr) == NORVAKLIB_OK) {
        std::vector<float> values(1000);
        uint16_t count = 0;
        uint32_t expected = 0;
        uint64_t received = 0;
        const uint64_t wanted = uint64_t{records} * 4;
        const auto start = std::chrono::steady_clock::now();
        const auto giveUp = start + std::chrono::seconds(120);
        while (received < wanted && std::chrono::steady_clock::now() < giveUp) {
            if (NorvakLib_GetOnlineValues(0, values.data(), 4000, &count) != NORVAKLIB_OK) continue;
            ++result.transfers;
            const unsigned n = 4u * count;
            received += n;
            for (unsigned i = 0; i < n; ++i) {
                uint32_t bits;
                std::memcpy(&bits, &values[i], sizeof bits);
                if (bits != expected) ++result.lost;
                expected = bits + 1;
            }
            result.bytes += 16ull * count;
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.lost += wanted - std::min(received, wanted);
    } else {
        result.lost = uint64_t{records} * 4;
    }
    NorvakLib_StopOnlineMode(0);
    NorvakLib_Disconnect();
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    return result;
}

void BM_HighSpeedStreamUsbfsBesideVirtualDriver(benchmark::State& state) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    StreamResult usb, virt;
    for (auto _ : state) {
        StreamResult v, u;
        {
            sim::SimDriver driver;
            Prepare(driver.Attach(0x93B0));
            v = Stream(driver.Platform(), records);
        }
        {
            usbfs::UsbfsBed bed;
            Prepare(bed.Attach(0x93B0));
            u = Stream(bed.Platform(), records);
        }
        state.SetIterationTime(u.seconds);
        for (auto [total, r] : {std::pair{&usb, &u}, std::pair{&virt, &v}}) {
            total->seconds += r->seconds;
            total->bytes += r->bytes;
            total->transfers += r->transfers;
            total->lost += r->lost;
        }
    }
    const double usbRate = usb.seconds > 0 ? usb.bytes / usb.seconds : 0;
    const double virtRate = virt.seconds > 0 ? virt.bytes / virt.seconds : 0;
    state.SetBytesProcessed(static_cast<int64_t>(usb.bytes));
    state.counters["usbfs_Bps"] = usbRate;
    state.counters["virtual_Bps"] = virtRate;
    state.counters["usbfs_to_virtual"] = virtRate > 0 ? usbRate / virtRate : 0;
    state.counters["usbfs_to_bus"] = usbRate / kBusLimit;
    state.counters["lost"] = static_cast<double>(usb.lost + virt.lost);
    state.counters["transfers"] = static_cast<double>(usb.transfers);
}
BENCHMARK(BM_HighSpeedStreamUsbfsBesideVirtualDriver)
    ->Arg(2000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The emulated devices need umockdev's preload in the process: start again under it.
    if (!usbfs::UsbfsBed::InMockEnvironment()) {
        std::vector<char*> args;
        args.push_back(const_cast<char*>("umockdev-wrapper"));
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("usbfs bench: umockdev-wrapper");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
