// Streaming into Python beside the C reader, in one run: a high-speed run on a virtual
// 0x93B0 in fast mode (transfers as fast as they are read) with the model's test signals
// (cheap to make, so that the readers, not the instrument, set the pace), read (a) by a C
// loop over NorvakLib_GetOnlineValues and (b) by norvaklib in the system Python
// (bench/python/stream_bench.py). Both go through the shared libraries and NorvakSim, as
// a Python host does.
//
// BM_PythonStreamBesideCReader: four channels; the C loop reads into one buffer and
// counts, Python's stream() gives each transfer as a numpy block. python/c should stay at
// 0.5 or above.
// BM_PythonKeepsValuesBesideCReader/N: N channels, and both keep every value: the C loop
// decodes into one array of all records (straight into its next rows while a whole
// transfer fits), Python into a preallocated float32 array through stream(..., out=);
// each reader's best of three turns. python_over_c should be 0.9 or above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "NorvakSim.h"

namespace {

constexpr uint32_t kRecords = 10000000;
// The values a keep-values run delivers, whatever its channel count (96 MB of floats).
constexpr uint64_t kKeptValues = 24000000;
// Runs of each reader in a keep-values benchmark.
constexpr int kRounds = 3;
// The largest output buffer a read takes, in whole floats.
constexpr uint16_t kReadBytes = 0xFFFF / 4 * 4;

enum class Keep { kCount, kAll };

// Values per second of the C reader; 0 when a call failed.
double CReaderRate(uint32_t records, uint32_t channels, Keep keep) {
    if (NorvakSim_InstallTestSignals("93B0") != NORVAKLIB_OK ||
        NorvakSim_SetFastOnline(1) != NORVAKLIB_OK)
        return 0;
    NorvakLib_Open();
    DeviceParameterRecord record;
    OnlineChannelConfiguration config;
    double rate = 0;
    const uint64_t mask = channels >= 64 ? ~uint64_t{0} : (uint64_t{1} << channels) - 1;
    const uint64_t wanted = uint64_t{records} * channels;
    if (NorvakLib_Connect(0) == NORVAKLIB_OK &&
        NorvakLib_GetDeviceParameter(0, &record) == NORVAKLIB_OK &&
        NorvakLib_GetOnlineChannelConfiguration(0, &config) == NORVAKLIB_OK &&
        NorvakLib_StartOnlineModeEx(0, mask, 5, records, nullptr, nullptr) == NORVAKLIB_OK) {
        std::vector<float> values(kReadBytes / 4);
        std::vector<float> kept(keep == Keep::kAll ? wanted : 0);
        const auto start = std::chrono::steady_clock::now();
        uint64_t got = 0;
        while (got < wanted) {
            uint16_t count = 0;
            const uint64_t left = (wanted - got) * 4;
            const bool direct = keep == Keep::kAll && left >= kReadBytes;
            float* target = direct ? kept.data() + got : values.data();
            const uint32_t r = NorvakLib_GetOnlineValues(0, target, kReadBytes, &count);
            if (r == NORVAKLIB_E_NO_ONLINE_VALUES) continue;
            if (r != NORVAKLIB_OK) break;
            const uint64_t n = std::min<uint64_t>(uint64_t{count} * channels, wanted - got);
            if (keep == Keep::kAll && !direct)
                std::memcpy(kept.data() + got, values.data(), n * sizeof(float));
            got += n;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (got >= wanted) rate = static_cast<double>(got) / seconds;
    }
    NorvakLib_StopOnlineMode(0);
    NorvakLib_Disconnect();
    NorvakLib_Close();
    NorvakSim_Remove();
    return rate;
}

// Values per second of the Python run; 0 when it failed.
double PythonRate(uint32_t records, uint32_t channels, const char* mode) {
    const std::string command =
        std::string("env NORVAKLIB_LIBRARY='") + NORVAK_LIBRARY_PATH + "' NORVAKSIM_LIBRARY='" +
        NORVAK_SIM_LIBRARY_PATH + "' PYTHONPATH='" + NORVAK_PYTHON_PACKAGE_DIR + "' '" +
        NORVAK_PYTHON + "' '" + NORVAK_PYTHON_BENCH_SCRIPT + "' " + std::to_string(records) + " " +
        std::to_string(channels) + " " + mode;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char line[256] = {};
    double rate = 0;
    if (std::fgets(line, sizeof line, pipe) != nullptr) {
        unsigned long long values = 0;
        double seconds = 0;
        if (std::sscanf(line, "values %llu seconds %lf values_per_s %lf", &values, &seconds,
                        &rate) != 3)
            rate = 0;
    }
    if (pclose(pipe) != 0) rate = 0;
    return rate;
}

void BM_PythonStreamBesideCReader(benchmark::State& state) {
    double c = 0, python = 0;
    for (auto _ : state) {
        c = CReaderRate(kRecords, 4, Keep::kCount);
        python = PythonRate(kRecords, 4, "blocks");
        if (c == 0 || python == 0) {
            state.SkipWithError("a run failed");
            return;
        }
    }
    state.counters["c_values_per_s"] = c;
    state.counters["python_values_per_s"] = python;
    state.counters["python_over_c"] = python / c;
}
BENCHMARK(BM_PythonStreamBesideCReader)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PythonKeepsValuesBesideCReader(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    const auto records = static_cast<uint32_t>(kKeptValues / channels);
    double c = 0, python = 0;
    for (auto _ : state) {
        // Each reader's best of kRounds, the two taking turns: a shared machine's load
        // then falls on both alike.
        for (int round = 0; round < kRounds; ++round) {
            const double cRate = CReaderRate(records, channels, Keep::kAll);
            const double pythonRate = PythonRate(records, channels, "out");
            if (cRate == 0 || pythonRate == 0) {
                state.SkipWithError("a run failed");
                return;
            }
            c = std::max(c, cRate);
            python = std::max(python, pythonRate);
        }
    }
    state.counters["c_values_per_s"] = c;
    state.counters["python_values_per_s"] = python;
    state.counters["python_over_c"] = python / c;
}
BENCHMARK(BM_PythonKeepsValuesBesideCReader)
    ->Arg(1)
    ->Arg(4)
    ->Arg(24)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
