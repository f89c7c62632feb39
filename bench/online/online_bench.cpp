// Online measurement, each figure beside its reference (memcpy measured in the same run;
// the bus limit and the pause are fixed figures):
//  (a) NorvakLib_GetOnlineValues over transfers of 4000 bytes, in bytes of input per
//      second, beside memcpy of the same transfers and the USB 2.0 high-speed bus limit;
//  (b) high-speed streaming end to end (the virtual instrument in fast mode, the bulk
//      thread, the transfer list, the reader) in bytes per second, beside the USB 2.0
//      high-speed bulk limit of 53,248,000 B/s (a constant), with every value
//      sequence-checked;
//  (c) normal mode: the acquisition thread's wake-ups per second beside one per pause
//      of 50 ms between two reads, and the time a stop takes beside that pause.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "channels/channel_state.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "decoding_setup.h"
#include "reference_rates.h"
#include "stream_reader.h"
#include "sim/sim_driver.h"

namespace {

using namespace norvak;

constexpr size_t kTransferBytes = 4000;
constexpr size_t kBlocksPerBatch = 256;

// A transfer's bytes and the zero byte after them.
std::vector<uint8_t> Transfer() { return bench::PseudoRandomBytes(kTransferBytes, 1); }

void SetUpChannels() { bench::SetUpDecodingChannels(); }

// ---- (a) the reader ----------------------------------------------------------------

// Transfers appended with NorvakLib_ThrowOnlineBuffer (not timed), then read.
void ReadBatches(benchmark::State& state, uint64_t mask, uint8_t highSpeed, uint8_t valueFormat) {
    NorvakLib_Open();
    SetUpChannels();
    DeviceRecordOf(0).valueFormat = valueFormat;
    NorvakLib_PrepareOnline(mask, 4, nullptr, highSpeed);
    const std::vector<uint8_t> transfer = Transfer();
    std::vector<float> values(16000);
    uint16_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kBlocksPerBatch; ++i)
            NorvakLib_ThrowOnlineBuffer(transfer.data(), static_cast<uint32_t>(transfer.size()), 0);
        state.ResumeTiming();
        for (size_t i = 0; i < kBlocksPerBatch; ++i) {
            NorvakLib_GetOnlineValues(0, values.data(), 64000, &count);
            benchmark::DoNotOptimize(values.data());
        }
    }
    bench::RateCounters(state,
                        static_cast<double>(state.iterations() * kBlocksPerBatch * transfer.size()),
                        transfer.size());
    NorvakLib_Close();
}

void BM_GetOnlineValuesNormal(benchmark::State& state) {
    ReadBatches(state, 0x3, 0, static_cast<uint8_t>(state.range(0)));
}
BENCHMARK(BM_GetOnlineValuesNormal)->Arg(1)->Arg(2)->UseRealTime();

// Four analogue channels (current, 4-20 mA, voltage, bipolar voltage).
void BM_GetOnlineValuesHighSpeedAnalogue(benchmark::State& state) {
    ReadBatches(state, 0xF, 1, 1);
}
BENCHMARK(BM_GetOnlineValuesHighSpeedAnalogue)->UseRealTime();

// One channel of every kind: analogue, table, frequency, pulses, switching, float, CAN.
void BM_GetOnlineValuesHighSpeedMixed(benchmark::State& state) {
    ReadBatches(state,
                (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 12) |
                    (1u << 13) | (1u << 14) | (1u << 16) | (1u << 20) | (1u << 30),
                1, 1);
}
BENCHMARK(BM_GetOnlineValuesHighSpeedMixed)->UseRealTime();

// ---- (b) streaming end to end ------------------------------------------------------

// One finite high-speed run of `records` records of four channels on a 0x93B0 whose
// instrument sends transfers as fast as they are read; `floats`: readings without
// conversion (each value is checked against the instrument's sequence counter),
// otherwise analogue inputs that the reader converts.
bench::StreamResult RunStream(uint32_t records, bool floats) {
    sim::SimDriver driver;
    NorvakLib_SetPlatform(&driver.Platform());
    NorvakLib_Open();
    bench::PrepareStream(driver.Attach(0x93B0), floats);
    const bench::StreamResult result = bench::ReadStream(records, floats);
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    return result;
}

void StreamBenchmark(benchmark::State& state, bool floats) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    bench::StreamResult total;
    for (auto _ : state) {
        const bench::StreamResult r = RunStream(records, floats);
        state.SetIterationTime(r.seconds);
        total.bytes += r.bytes;
        total.reads += r.reads;
        total.lost += r.lost;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total.bytes));
    state.counters["bus_bytes_per_second"] = bench::kBusLimit;
    state.counters["x_bus"] = benchmark::Counter(
        static_cast<double>(total.bytes) / bench::kBusLimit, benchmark::Counter::kIsRate);
    state.counters["transfers"] = static_cast<double>(total.reads);
    state.counters["lost"] = static_cast<double>(total.lost);
}

void BM_StreamHighSpeedSequenceChecked(benchmark::State& state) {
    StreamBenchmark(state, true);
}
BENCHMARK(BM_StreamHighSpeedSequenceChecked)
    ->Arg(5000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamHighSpeedAnalogue(benchmark::State& state) {
    StreamBenchmark(state, false);
}
BENCHMARK(BM_StreamHighSpeedAnalogue)->Arg(5000000)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- (c) normal mode ---------------------------------------------------------------

constexpr double kPauseSeconds = 0.050;  // between two reads of normal mode

// The threads of this process and their voluntary context switches (each one a wait
// that ended: a wake-up).
std::vector<std::pair<int, uint64_t>> ThreadSwitches() {
    std::vector<std::pair<int, uint64_t>> threads;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    threads.emplace_back(std::stoi(e->d_name), std::stoull(line.substr(24)));
            }
        }
        closedir(dir);
    }
    return threads;
}

// Normal mode on a 0x5E0C for `runSeconds` per start: the wake-ups of the threads the
// start added, per second, and the time of each stop, at a different point of the
// pause each time.
void BM_NormalModeWakeUpsAndStop(benchmark::State& state) {
    sim::SimDriver driver;
    NorvakLib_SetPlatform(&driver.Platform());
    NorvakLib_Open();
    driver.Attach(0x5E0C);
    NorvakLib_Connect(0);
    DeviceParameterRecord record;
    NorvakLib_GetDeviceParameter(0, &record);
    OnlineChannelConfiguration config;
    NorvakLib_GetOnlineChannelConfiguration(0, &config);
    constexpr double runSeconds = 0.5;
    double wakeUps = 0, running = 0, stopSum = 0, stopMax = 0;
    unsigned stops = 0;
    std::vector<float> values(4000);
    uint16_t count = 0;
    for (auto _ : state) {
        const auto before = ThreadSwitches();
        if (NorvakLib_StartOnlineMode(0, 0x3, 10, nullptr, nullptr) != NORVAKLIB_OK) {
            state.SkipWithError("normal mode did not start");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto first = ThreadSwitches();
        const auto end = start + std::chrono::duration<double>(runSeconds + 0.013 * stops);
        while (std::chrono::steady_clock::now() < end) {
            NorvakLib_GetOnlineValues(0, values.data(), 16000, &count);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto last = ThreadSwitches();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The threads that were not there before the start: the acquisition thread.
        for (const auto& [id, switches] : last) {
            const bool old = std::any_of(before.begin(), before.end(),
                                         [&](const auto& t) { return t.first == id; });
            if (old) continue;
            uint64_t atFirst = 0;
            for (const auto& t : first)
                if (t.first == id) atFirst = t.second;
            wakeUps += static_cast<double>(switches - atFirst);
        }
        running += seconds;
        const auto stopStart = std::chrono::steady_clock::now();
        NorvakLib_StopOnlineMode(0);
        const double stop =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
        state.SetIterationTime(seconds + stop);
        stopSum += stop;
        stopMax = std::max(stopMax, stop);
        ++stops;
    }
    NorvakLib_Disconnect();
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    if (stops == 0) return;
    state.counters["wakeups_per_second"] = wakeUps / running;
    state.counters["pauses_per_second"] = 1.0 / kPauseSeconds;
    state.counters["stop_ms"] = stopSum / stops * 1e3;
    state.counters["stop_max_ms"] = stopMax * 1e3;
    state.counters["pause_ms"] = kPauseSeconds * 1e3;
}
BENCHMARK(BM_NormalModeWakeUpsAndStop)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
