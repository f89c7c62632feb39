// Online measurement throughput, each figure beside its reference in the same run:
//  (a) NorvakLib_GetOnlineValues over transfers of 4000 bytes, in bytes of input per
//      second, beside memcpy of the same transfers;
//  (b) high-speed streaming end to end (the virtual instrument in fast mode, the bulk
//      thread, the transfer list, the reader) in bytes per second, beside the USB 2.0
//      high-speed bulk limit of 53,248,000 B/s, with every value sequence-checked.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "channels/channel_state.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
#include "sim/sim_driver.h"

namespace {

using namespace norvak;

constexpr size_t kTransferBytes = 4000;
constexpr size_t kBlocksPerBatch = 256;
constexpr double kBusLimit = 53248000.0;

std::vector<uint8_t> Transfer() {
    std::vector<uint8_t> b(kTransferBytes + 1, 0);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < kTransferBytes; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

void SetUpChannels() {
    State().currentDevice = 0;
    DeviceRecordOf(0).typeCode = kType93B0;
    ChannelState& c = Channels();
    for (unsigned i = 0; i < kCalibrationEntryCount; ++i) {
        c.akaCalibration[i] = {static_cast<int16_t>(400 + i), 3600, -2000};
        c.akvCalibration[i] = {static_cast<int16_t>(20 + i), 4020, -3980};
    }
    auto set = [&](uint16_t ch, uint8_t sensor, uint8_t signal, uint8_t method, const char* var,
                   const char* unit) {
        ChannelRecord& r = c.table[ch];
        r = ChannelRecord{};
        r.sensorType = sensor;
        r.signalCode = signal;
        r.measuringMethod = method;
        std::strncpy(r.variable, var, sizeof r.variable - 1);
        std::strncpy(r.unit, unit, sizeof r.unit - 1);
        r.rangeLow = -1.0f;
        r.rangeHigh = 2.5f;
        r.offset = 12.0f;
        r.gainLow = 0.0051f;
        r.gain = 0.0049f;
        r.zeroCorrection = 0.01f;
        for (unsigned i = 0; i < kLinPointCount; ++i) {
            r.linPoints[i][0] = static_cast<float>(i * 10);
            r.linPoints[i][1] = static_cast<float>(i * i);
        }
    };
    set(0, kSensorAnalogue, 0, kMethodLinear, "I", "mA");
    set(1, kSensorAnalogue, 1, kMethodLinear, "I", "mA");
    set(2, kSensorAnalogue, 2, kMethodLinear, "U", "V");
    set(3, kSensorAnalogue, 3, kMethodLinear, "U", "V");
    set(4, kSensorAnalogue, 2, kMethodTable, "T", "degC");
    set(12, kSensorFrequency, 8, kMethodLinear, "f", "Hz");
    set(13, kSensorFrequency, 8, kMethodLinear, "N", "l");
    set(14, kSensorFrequency, 8, kMethodTable, "Q", "l/h");
    set(16, kSensorSwitching, 0, kMethodLinear, "E", "");
    set(20, kSensorNone, 0, kMethodLinear, "C", "");
    set(30, kSensorCan, 0, 11, "C", "rpm");
}

// ---- (a) the reader ----------------------------------------------------------------

void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t> transfer = Transfer();
    std::vector<uint8_t> out(kTransferBytes + 1);
    for (auto _ : state) {
        std::memcpy(out.data(), transfer.data(), transfer.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transfer.size()));
}
BENCHMARK(BM_Memcpy);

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
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * kBlocksPerBatch * transfer.size()));
    state.counters["blocks"] = static_cast<double>(kBlocksPerBatch);
    NorvakLib_Close();
}

void BM_GetOnlineValuesNormal(benchmark::State& state) {
    ReadBatches(state, 0x3, 0, static_cast<uint8_t>(state.range(0)));
}
BENCHMARK(BM_GetOnlineValuesNormal)->Arg(1)->Arg(2);

// Four analogue channels (current, 4-20 mA, voltage, bipolar voltage).
void BM_GetOnlineValuesHighSpeedAnalogue(benchmark::State& state) {
    ReadBatches(state, 0xF, 1, 1);
}
BENCHMARK(BM_GetOnlineValuesHighSpeedAnalogue);

// One channel of every kind: analogue, table, frequency, pulses, switching, float, CAN.
void BM_GetOnlineValuesHighSpeedMixed(benchmark::State& state) {
    ReadBatches(state,
                (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 12) |
                    (1u << 13) | (1u << 14) | (1u << 16) | (1u << 20) | (1u << 30),
                1, 1);
}
BENCHMARK(BM_GetOnlineValuesHighSpeedMixed);

// ---- (b) streaming end to end ------------------------------------------------------

struct StreamResult {
    double seconds = 0;  // from the start's return to the last value read
    uint64_t bytes = 0;
    uint64_t transfers = 0;
    uint64_t lost = 0;  // values missing, repeated or out of order
};

// One finite high-speed run of `records` records of four channels on a 0x93B0 whose
// instrument sends transfers as fast as they are read; `floats`: readings without
// conversion (each value is checked against the instrument's sequence counter),
// otherwise analogue inputs that the reader converts.
StreamResult RunStream(uint32_t records, bool floats) {
    sim::SimDriver driver;
    NorvakLib_SetPlatform(&driver.Platform());
    NorvakLib_Open();
    sim::SimInstrument& inst = driver.Attach(0x93B0);
    inst.Locked([&] {
        auto* channels = inst.Feature<sim::ChannelsModel>();
        for (unsigned ch = 0; ch < 4; ++ch) channels->channels[ch].sensorType = floats ? 0 : 1;
        auto* online = inst.Feature<sim::OnlineFeature>();
        online->signals.assign(4, floats ? sim::Signal::Sequence() : sim::Signal::Ramp(100, 1));
        online->fast = true;
        online->maxTransferBytes = kTransferBytes;
    });
    NorvakLib_Connect(0);
    DeviceParameterRecord record;
    NorvakLib_GetDeviceParameter(0, &record);
    OnlineChannelConfiguration config;
    NorvakLib_GetOnlineChannelConfiguration(0, &config);
    StreamResult result;
    std::vector<float> values(1000);
    uint16_t count = 0;
    uint32_t expected = 0;
    uint64_t received = 0;
    const uint64_t wanted = uint64_t{records} * 4;
    if (NorvakLib_StartOnlineModeEx(0, 0xF, 5, records, nullptr, nullptr) == NORVAKLIB_OK) {
        const auto start = std::chrono::steady_clock::now();
        while (received < wanted) {
            if (NorvakLib_GetOnlineValues(0, values.data(), 4000, &count) != NORVAKLIB_OK) continue;
            ++result.transfers;
            const unsigned n = 4u * count;
            received += n;
            if (floats) {
                for (unsigned i = 0; i < n; ++i) {
                    uint32_t bits;
                    std::memcpy(&bits, &values[i], sizeof bits);
                    if (bits != expected) ++result.lost;
                    expected = bits + 1;
                }
            }
            result.bytes += 16ull * count;
        }
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    NorvakLib_StopOnlineMode(0);
    NorvakLib_Disconnect();
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    return result;
}

void StreamBenchmark(benchmark::State& state, bool floats) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    StreamResult total;
    for (auto _ : state) {
        const StreamResult r = RunStream(records, floats);
        state.SetIterationTime(r.seconds);
        total.bytes += r.bytes;
        total.transfers += r.transfers;
        total.lost += r.lost;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total.bytes));
    state.counters["transfers"] = static_cast<double>(total.transfers);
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

// The console report, and each benchmark's bytes per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
            const auto lost = run.counters.find("lost");
            if (lost != run.counters.end()) lostValues[run.benchmark_name()] = lost->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rate;
    std::map<std::string, double> lostValues;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto memcpyRate = reporter.rate.find("BM_Memcpy");
    std::printf(
        "\nrates of this run: bytes of input per second, beside memcpy of the same "
        "transfers and the USB 2.0 high-speed bulk limit (53,248,000 B/s)\n");
    for (const auto& [name, r] : reporter.rate) {
        std::printf("%-46s %10.1f MB/s  %8.4f x memcpy  %8.2f x bus", name.c_str(), r / 1e6,
                    memcpyRate != reporter.rate.end() ? r / memcpyRate->second : 0.0,
                    r / kBusLimit);
        const auto lost = reporter.lostValues.find(name);
        if (lost != reporter.lostValues.end()) std::printf("  lost %.0f", lost->second);
        std::printf("\n");
    }
    return 0;
}
