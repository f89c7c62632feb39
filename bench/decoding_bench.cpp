// The value decoders over one 4000-byte block (the largest reply an instrument sends):
// bytes per second of each, beside memcpy of the same block and the USB 2.0 high-speed
// bus limit (counters x_memcpy and x_bus, see reference_rates.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "online/block_decoding.h"
#include "reference/reference_decoding.h"
#include "reference_rates.h"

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
    bench::RateCounters(state, static_cast<double>(state.iterations()) * kBlockSize, kBlockSize);
}
BENCHMARK(BM_DecodeNormalValue)->Arg(1)->Arg(2)->UseRealTime();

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
    bench::RateCounters(state, static_cast<double>(state.iterations()) * kBlockSize, kBlockSize);
}
BENCHMARK(BM_DecodeHighSpeedValue)->UseRealTime();

// The same block as the online reader decodes it: normal values of 3 bytes, or records
// of one 4-byte reading per channel of the table above.
// BM_Reference...: the same with the decoders as first written (kept in the tests as the
// reference the library's decoders must match bit for bit), for the speed-up in one run.
using BlockDecoder = unsigned (*)(const uint8_t*, uint16_t, uint8_t, bool, uint64_t, float*,
                                  uint16_t, bool&);

void NormalBlock(benchmark::State& state, BlockDecoder decode) {
    const std::vector<uint8_t> block = Block();
    std::vector<float> out(kBlockSize / 3);
    const uint8_t format = static_cast<uint8_t>(state.range(0));
    bool leftOver = false;
    for (auto _ : state) {
        decode(block.data(), kBlockSize, format, false, 0, out.data(), 0xFFFF, leftOver);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::RateCounters(state, static_cast<double>(state.iterations()) * kBlockSize, kBlockSize);
}

void HighSpeedBlock(benchmark::State& state, BlockDecoder decode) {
    SetUpChannels();
    const std::vector<uint8_t> block = Block();
    std::vector<float> out(kBlockSize / 4);
    uint64_t mask = 0;
    for (uint16_t ch : kChannels) mask |= uint64_t{1} << ch;
    bool leftOver = false;
    for (auto _ : state) {
        decode(block.data(), kBlockSize, 1, true, mask, out.data(), 0xFFFF, leftOver);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench::RateCounters(state, static_cast<double>(state.iterations()) * kBlockSize, kBlockSize);
}

void BM_DecodeNormalBlock(benchmark::State& state) {
    NormalBlock(state, DecodeBlock);
}
BENCHMARK(BM_DecodeNormalBlock)->Arg(1)->Arg(2)->UseRealTime();

void BM_ReferenceNormalBlock(benchmark::State& state) {
    NormalBlock(state, reference::DecodeBlock);
}
BENCHMARK(BM_ReferenceNormalBlock)->Arg(1)->Arg(2)->UseRealTime();

void BM_DecodeHighSpeedBlock(benchmark::State& state) {
    HighSpeedBlock(state, DecodeBlock);
}
BENCHMARK(BM_DecodeHighSpeedBlock)->UseRealTime();

void BM_ReferenceHighSpeedBlock(benchmark::State& state) {
    HighSpeedBlock(state, reference::DecodeBlock);
}
BENCHMARK(BM_ReferenceHighSpeedBlock)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
