// The value decoders over one 4000-byte block (the largest reply an instrument sends):
// bytes per second of each, beside memcpy of the same block (measured in the same run)
// and the USB 2.0 high-speed bus limit (a constant; counters x_memcpy and x_bus, see
// reference_rates.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "online/block_decoding.h"
#include "reference/reference_decoding.h"
#include "decoding_setup.h"
#include "reference_rates.h"

namespace {

using namespace norvak;

constexpr size_t kBlockSize = 4000;

std::vector<uint8_t> Block() { return bench::PseudoRandomBytes(kBlockSize); }

const auto& kChannels = bench::kDecodedChannels;
void SetUpChannels() { bench::SetUpDecodingChannels(); }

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
