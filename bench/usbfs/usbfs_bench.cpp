// High-speed streaming through the library's USB platform, libusb and the emulated usbfs
// device (the virtual instrument model behind the kernel interface), beside the same
// stream over the virtual driver measured in the same run and beside the USB 2.0
// high-speed bulk limit of 53,248,000 B/s (a fixed figure, not measured). The usbfs
// stream runs twice: with every usbfs ioctl answered over umockdev's socket by its one
// handler thread, and with the URB requests answered in the calling thread
// (usbfs_inproc.cpp), as the kernel answers them. Every value is
// checked against the instrument's sequence counter: "lost" counts values missing,
// repeated or out of order; "transfers_lost" the stream's URBs reaped with data that the
// library's thread did not take (its trace line per transfer counts them).
//
// Counters (B/s are bytes of values per second): usbfs_Bps, inproc_Bps, virtual_Bps;
// usbfs_to_bus, inproc_to_bus; usbfs_to_virtual, inproc_to_virtual; lost,
// transfers_lost, wrong_path_urbs (URB requests of the in-process bed that went over the
// socket). Why the socket path is slow: socket_urb_us (a URB request's time from the
// call to the answer over the socket); of it, per ioctl, handler_work_us (the bed's
// handler answering it, which fetches the URB and its buffer from the client over the
// same socket) and handler_reap_wait_us (a reap's short wait for a URB in flight);
// socket_ioctls_per_transfer, and inproc_ioctls_per_transfer (what still goes over the
// socket on the in-process path). The program runs itself under umockdev-wrapper.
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
#include "stream_reader.h"
#include "sim/sim_driver.h"
#include "usbfs/usbfs_bed.h"
#include "usbfs/usbfs_inproc.h"

namespace {

using namespace norvak;

using norvak::bench::kBusLimit;
uint64_t TransferLines(const std::vector<std::string>& lines) {
    uint64_t n = 0;
    for (const std::string& l : lines) n += l.rfind("Online-Thread (Bulk): ", 0) == 0;
    return n;
}

// One finite high-speed run of `records` records of four channels on `platform`; the
// online trace lines go to the platform's sink.
bench::StreamResult Stream(const NorvakPlatform& platform, uint32_t records) {
    NorvakLib_SetPlatform(&platform);
    NorvakLib_Open();
    NorvakLib_SetDebugMask(0x0010);
    const bench::StreamResult result = bench::ReadStream(records);
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    return result;
}

struct Totals {
    double seconds = 0;
    uint64_t bytes = 0, lost = 0, transfersLost = 0, wrongPath = 0, transfers = 0;
    uint64_t socketIoctls = 0, handlerNs = 0, reapWaitNs = 0, urbRequests = 0, urbNs = 0;
    void Add(const bench::StreamResult& r) {
        seconds += r.seconds;
        bytes += r.bytes;
        lost += r.lost;
    }
    double Rate() const { return seconds > 0 ? bytes / seconds : 0; }
};

// The stream over an emulated device of a bed on `path`.
bench::StreamResult StreamOverUsbfs(usbfs::UrbPath path, uint32_t records, Totals& totals) {
    const usbfs::ForwardedUrbRequests before = usbfs::ForwardedUrbRequestsSoFar();
    usbfs::UsbfsBed bed(path);
    bench::PrepareStream(bed.Attach(0x93B0));
    const bench::StreamResult r = Stream(bed.Platform(), records);
    // The stream's transfers the library's thread took, one trace line each.
    const uint64_t taken = TransferLines(bed.TraceLines());
    const uint64_t reaped = bed.StreamUrbsWithData();
    totals.transfers += taken;
    totals.transfersLost += reaped > taken ? reaped - taken : 0;
    totals.wrongPath += path == usbfs::UrbPath::kInProcess ? bed.UrbsOnWrongPath() : 0;
    totals.socketIoctls += bed.SocketIoctls();
    totals.handlerNs += bed.SocketIoctlNs();
    totals.reapWaitNs += bed.ReapWaitNs();
    const usbfs::ForwardedUrbRequests after = usbfs::ForwardedUrbRequestsSoFar();
    totals.urbRequests += after.count - before.count;
    totals.urbNs += after.ns - before.ns;
    return r;
}

void BM_HighSpeedStreamUsbfsBesideVirtualDriver(benchmark::State& state) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    Totals usb, inproc, virt;
    for (auto _ : state) {
        {
            sim::SimDriver driver;
            bench::PrepareStream(driver.Attach(0x93B0));
            virt.Add(Stream(driver.Platform(), records));
        }
        const bench::StreamResult u = StreamOverUsbfs(usbfs::UrbPath::kUmockdev, records, usb);
        usb.Add(u);
        inproc.Add(StreamOverUsbfs(usbfs::UrbPath::kInProcess, records, inproc));
        state.SetIterationTime(u.seconds);
    }
    const double usbRate = usb.Rate(), inprocRate = inproc.Rate(), virtRate = virt.Rate();
    state.SetBytesProcessed(static_cast<int64_t>(usb.bytes));
    auto& c = state.counters;
    c["usbfs_Bps"] = usbRate;
    c["inproc_Bps"] = inprocRate;
    c["virtual_Bps"] = virtRate;
    c["usbfs_to_bus"] = usbRate / kBusLimit;
    c["inproc_to_bus"] = inprocRate / kBusLimit;
    c["usbfs_to_virtual"] = virtRate > 0 ? usbRate / virtRate : 0;
    c["inproc_to_virtual"] = virtRate > 0 ? inprocRate / virtRate : 0;
    c["lost"] = static_cast<double>(usb.lost + inproc.lost + virt.lost);
    c["transfers_lost"] = static_cast<double>(usb.transfersLost + inproc.transfersLost);
    c["wrong_path_urbs"] = static_cast<double>(inproc.wrongPath);
    c["transfers"] = static_cast<double>(usb.transfers);
    // Where the socket path's time goes.
    c["socket_urb_us"] = usb.urbRequests ? usb.urbNs / 1e3 / usb.urbRequests : 0;
    // The handler's time per ioctl: its work, and its reaps' short waits for a URB.
    c["handler_work_us"] =
        usb.socketIoctls ? (usb.handlerNs - std::min(usb.handlerNs, usb.reapWaitNs)) / 1e3 / usb.socketIoctls : 0;
    c["handler_reap_wait_us"] = usb.socketIoctls ? usb.reapWaitNs / 1e3 / usb.socketIoctls : 0;
    c["socket_ioctls_per_transfer"] = usb.transfers ? double(usb.socketIoctls) / usb.transfers : 0;
    c["inproc_ioctls_per_transfer"] =
        inproc.transfers ? double(inproc.socketIoctls) / inproc.transfers : 0;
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
