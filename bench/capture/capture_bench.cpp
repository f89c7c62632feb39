// The capture's cost, each figure beside its reference (the stream without a capture,
// measured in the same run; the bus limit, a fixed figure):
//  (a) high-speed streaming end to end from the virtual instrument (fast mode, every
//      value sequence-checked) with the capture writing to a file in a memory-backed
//      directory, beside the same stream without a capture: both rates and their ratio;
//  (b) the same stream held to the USB 2.0 high-speed bulk limit of 53,248,000 B/s (a
//      constant) with
//      the capture writing: no value lost, and every transfer the library read is in the
//      file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "capture_file.h"
#include "reference_rates.h"
#include "stream_reader.h"
#include "sim/forwarding_port.h"
#include "sim/sim_driver.h"

namespace {

using namespace norvak;

constexpr uint32_t kRecords = 2000000;  // 32 MB of readings per run

// A memory-backed directory where there is one, else the temporary directory.
std::string CaptureFile() {
    const std::filesystem::path shm = "/dev/shm";
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
    return (dir / ("norvak-capture-bench-" + std::to_string(std::random_device{}()) + ".pcapng")).string();
}

// The platform between the library and the virtual instrument that holds the bulk pipe
// to the bus limit: a read returns no earlier than the bytes read so far take on the bus.
struct BusPacer : sim::ForwardingPort {
    std::chrono::steady_clock::time_point start{};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> armed{false};
    NorvakPlatform table{};

    // From now on the stream's reads are held to the bus limit.
    void Arm() {
        start = std::chrono::steady_clock::now();
        bytes = 0;
        armed = true;
    }

    static int ReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
        BusPacer& p = Self<BusPacer>(ctx);
        const int r = p.inner.ReadFile(p.inner.context, h, buf, size, got);
        if (r && got != nullptr && p.armed.load()) {
            const uint64_t total = p.bytes += *got;
            const auto due = p.start + std::chrono::nanoseconds(static_cast<int64_t>(
                                           static_cast<double>(total) * 1e9 / bench::kBusLimit));
            while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
        }
        return r;
    }

    explicit BusPacer(const NorvakPlatform& platform) : ForwardingPort(platform), table(Table()) {
        table.ReadFile = ReadFile;
    }
};

// One finite high-speed run of four float channels whose every value is the instrument's
// sequence counter; captured into `capture` unless it is empty; held to the bus limit
// when `paced`.
bench::StreamResult RunStream(const std::string& capture, bool paced) {
    sim::SimDriver driver;
    BusPacer pacer(driver.Platform());
    NorvakLib_SetPlatform(paced ? &pacer.table : &driver.Platform());
    if (!capture.empty()) NorvakLib_SetCapture(capture.c_str());
    NorvakLib_Open();
    bench::PrepareStream(driver.Attach(0x93B0));
    const bench::StreamResult result = bench::ReadStream(kRecords, true, [&] {
        if (paced) pacer.Arm();
    });
    NorvakLib_Close();
    NorvakLib_SetCapture(nullptr);
    NorvakLib_SetPlatform(nullptr);
    return result;
}

// Full stream transfers in a capture file.
uint64_t CapturedStreamTransfers(const std::string& path) {
    const capture::Contents c = capture::ReadFile(path);
    uint64_t n = 0;
    for (const capture::Call& call : c.calls)
        n += call.kind == capture::CallKind::kReadFile && call.result != 0 &&
             call.count == bench::kStreamTransferBytes && call.data.size() == bench::kStreamTransferBytes;
    return n;
}

void BM_StreamCapturedBesideUncaptured(benchmark::State& state) {
    bench::StreamResult plain, captured;
    for (auto _ : state) {
        // A file of each run's own: a capture never replaces an existing file.
        const std::string path = CaptureFile();
        const bench::StreamResult p = RunStream("", false);
        const bench::StreamResult c = RunStream(path, false);
        std::remove(path.c_str());
        state.SetIterationTime(c.seconds);
        plain.seconds += p.seconds;
        plain.bytes += p.bytes;
        captured.seconds += c.seconds;
        captured.bytes += c.bytes;
        captured.lost += c.lost + p.lost;
    }
    const double plainRate = static_cast<double>(plain.bytes) / plain.seconds;
    const double capturedRate = static_cast<double>(captured.bytes) / captured.seconds;
    state.SetBytesProcessed(static_cast<int64_t>(captured.bytes));
    state.counters["uncaptured_bytes_per_second"] = plainRate;
    state.counters["captured_bytes_per_second"] = capturedRate;
    state.counters["x_uncaptured"] = capturedRate / plainRate;
    state.counters["x_bus"] = capturedRate / bench::kBusLimit;
    state.counters["lost"] = static_cast<double>(captured.lost);
}
BENCHMARK(BM_StreamCapturedBesideUncaptured)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamCapturedAtBusRate(benchmark::State& state) {
    bench::StreamResult total;
    uint64_t inFile = 0;
    for (auto _ : state) {
        const std::string path = CaptureFile();
        const bench::StreamResult r = RunStream(path, true);
        state.SetIterationTime(r.seconds);
        total.seconds += r.seconds;
        total.bytes += r.bytes;
        total.fullReads += r.fullReads;
        total.lost += r.lost;
        state.PauseTiming();
        inFile += CapturedStreamTransfers(path);
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    const double rate = static_cast<double>(total.bytes) / total.seconds;
    state.SetBytesProcessed(static_cast<int64_t>(total.bytes));
    state.counters["bus_bytes_per_second"] = bench::kBusLimit;
    state.counters["x_bus"] = rate / bench::kBusLimit;
    state.counters["lost"] = static_cast<double>(total.lost);
    state.counters["transfers_read"] = static_cast<double>(total.fullReads);
    state.counters["transfers_in_file"] = static_cast<double>(inFile);
}
BENCHMARK(BM_StreamCapturedAtBusRate)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
