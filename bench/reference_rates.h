// The references every benchmark's figures stand beside: the rate of memcpy on the same
// bytes, measured in the same run, and the USB 2.0 high-speed bulk limit, a fixed figure
// (not measured). A benchmark reports its figures as counters (its rate, the reference
// rate and their ratio), so that `make bench` lists them with the others.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace norvak::bench {

// USB 2.0 high-speed: 13 bulk packets of 512 bytes per 125 us microframe. The bus's
// limit, a constant: x_bus is a rate divided by it, not by anything this run measured.
inline constexpr double kBusLimit = 53248000.0;

// Bytes per second of memcpy of `bytes` bytes, the best of five rounds of about 4 ms.
inline double MemcpyRate(size_t bytes) {
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        uint64_t copies = 0;
        double seconds = 0;
        do {
            for (int i = 0; i < 64; ++i) {
                std::memcpy(to.data(), from.data(), bytes);
                benchmark::DoNotOptimize(to.data());
                benchmark::ClobberMemory();
            }
            copies += 64;
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (seconds < 0.004);
        const double rate = static_cast<double>(copies * bytes) / seconds;
        if (rate > best) best = rate;
    }
    return best;
}

// The counters of a benchmark that went through `bytes` bytes in all its iterations:
// bytes_per_second (by the benchmark's timer), memcpy's rate on blocks of `blockBytes`
// bytes (measured now), and the benchmark's rate as a share of it (x_memcpy) and of the
// fixed bus limit (x_bus).
inline void RateCounters(benchmark::State& state, double bytes, size_t blockBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const double memcpyRate = MemcpyRate(blockBytes);
    state.counters["memcpy_bytes_per_second"] = memcpyRate;
    state.counters["x_memcpy"] =
        benchmark::Counter(bytes / memcpyRate, benchmark::Counter::kIsRate);
    state.counters["x_bus"] = benchmark::Counter(bytes / kBusLimit, benchmark::Counter::kIsRate);
}

}  // namespace norvak::bench
