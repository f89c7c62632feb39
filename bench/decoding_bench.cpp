// The value decoders over one 4000-byte block (the largest reply an instrument sends),
// beside memcpy of the same block: bytes per second of each, and each decoder's rate as
// a share of memcpy's rate in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "online/block_decoding.h"

namespace {

using namespace norvak;

constexpr size_t kBlockSize = 4000;

std::vector<uint8_t> Block() {
    std::vector<uint8_t> b(kBlockSize);
    uint32_t x = 0x12345678;
    for (uint8_t& byte : b) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// A channel table with one channel of every kind the high-speed decoder knows.
const uint16_t kChannels[] = {0, 1, 2, 3, 4, 12, 13, 14, 16, 30};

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
    set(30, kSensorCan, 0, 11, "C", "rpm");
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t> block = Block();
    std::vector<uint8_t> out(kBlockSize);
    for (auto _ : state) {
        std::memcpy(out.data(), block.data(), kBlockSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_Memcpy);

// 1333 normal values of 3 bytes (3999 of the block's bytes).
void BM_DecodeNormalValue(benchmark::State& state) {
    const std::vector<uint8_t> block = Block();
    std::vector<float> out(kBlockSize / 3);
    const uint8_t format = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = DecodeNormalValue(&block[3 * i], format);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_DecodeNormalValue)->Arg(1)->Arg(2);

// 1000 readings of 4 bytes, the channels taken in turn from the table above.
void BM_DecodeHighSpeedValue(benchmark::State& state) {
    SetUpChannels();
    const std::vector<uint8_t> block = Block();
    std::vector<float> out(kBlockSize / 4);
    constexpr size_t kKinds = std::size(kChannels);
    for (auto _ : state) {
        for (size_t i = 0; i < out.size(); ++i)
            DecodeHighSpeedValueInto(kChannels[i % kKinds], &block[4 * i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_DecodeHighSpeedValue);

// The same block as the online reader decodes it: normal values of 3 bytes, or records
// of one 4-byte reading per channel of the table above.
void BM_DecodeNormalBlock(benchmark::State& state) {
    const std::vector<uint8_t> block = Block();
    std::vector<float> out(kBlockSize / 3);
    const uint8_t format = static_cast<uint8_t>(state.range(0));
    bool leftOver = false;
    for (auto _ : state) {
        DecodeBlock(block.data(), kBlockSize, format, false, 0, out.data(), 0xFFFF, leftOver);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_DecodeNormalBlock)->Arg(1)->Arg(2);

void BM_DecodeHighSpeedBlock(benchmark::State& state) {
    SetUpChannels();
    const std::vector<uint8_t> block = Block();
    std::vector<float> out(kBlockSize / 4);
    uint64_t mask = 0;
    for (uint16_t ch : kChannels) mask |= uint64_t{1} << ch;
    bool leftOver = false;
    for (auto _ : state) {
        DecodeBlock(block.data(), kBlockSize, 1, true, mask, out.data(), 0xFFFF, leftOver);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_DecodeHighSpeedBlock);

// The console report, and the seconds per block of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            secondsPerBlock[run.benchmark_name()] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> secondsPerBlock;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto reference = reporter.secondsPerBlock.find("BM_Memcpy");
    if (reference == reporter.secondsPerBlock.end()) return 0;
    std::printf("\nblock of %zu bytes; rate and rate as a share of memcpy in this run\n",
                kBlockSize);
    for (const auto& [name, seconds] : reporter.secondsPerBlock) {
        const double rate = static_cast<double>(kBlockSize) / seconds;
        std::printf("%-28s %10.1f MB/s  %8.4f x memcpy\n", name.c_str(), rate / 1e6,
                    reference->second / seconds);
    }
    return 0;
}
