// Streaming into Python beside the C reader, in one run: a high-speed run of four
// channels on a virtual 0x93B0 in fast mode (transfers as fast as they are read) with the
// model's test signals (cheap to make, so that the readers, not the instrument, set the pace),
// read (a) by a C loop over NorvakLib_GetOnlineValues and (b) by norvaklib's stream()
// with numpy in the system Python (bench/python/stream_bench.py). Both go through the
// shared libraries and NorvakSim, as a Python host does. Counters: the values per
// second each delivers and python/c, which should stay at 0.5 or above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "NorvakSim.h"

namespace {

constexpr uint32_t kRecords = 10000000;
constexpr uint32_t kChannels = 4;

// Values per second of the C reader; 0 when a call failed.
double CReaderRate() {
    if (NorvakSim_InstallTestSignals("93B0") != NORVAKLIB_OK ||
        NorvakSim_SetFastOnline(1) != NORVAKLIB_OK)
        return 0;
    NorvakLib_Open();
    DeviceParameterRecord record;
    OnlineChannelConfiguration config;
    double rate = 0;
    if (NorvakLib_Connect(0) == NORVAKLIB_OK &&
        NorvakLib_GetDeviceParameter(0, &record) == NORVAKLIB_OK &&
        NorvakLib_GetOnlineChannelConfiguration(0, &config) == NORVAKLIB_OK &&
        NorvakLib_StartOnlineModeEx(0, 0xF, 5, kRecords, nullptr, nullptr) == NORVAKLIB_OK) {
        std::vector<float> values(16000);
        const auto start = std::chrono::steady_clock::now();
        uint64_t got = 0;
        while (got < uint64_t{kRecords} * kChannels) {
            uint16_t count = 0;
            const uint32_t r = NorvakLib_GetOnlineValues(
                0, values.data(), static_cast<uint16_t>(values.size() * 4), &count);
            if (r == NORVAKLIB_E_NO_ONLINE_VALUES) continue;
            if (r != NORVAKLIB_OK) break;
            got += uint64_t{count} * kChannels;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (got >= uint64_t{kRecords} * kChannels) rate = static_cast<double>(got) / seconds;
    }
    NorvakLib_StopOnlineMode(0);
    NorvakLib_Disconnect();
    NorvakLib_Close();
    NorvakSim_Remove();
    return rate;
}

// Values per second of the Python run; 0 when it failed.
double PythonRate() {
    const std::string command =
        std::string("env NORVAKLIB_LIBRARY='") + NORVAK_LIBRARY_PATH + "' NORVAKSIM_LIBRARY='" +
        NORVAK_SIM_LIBRARY_PATH + "' PYTHONPATH='" + NORVAK_PYTHON_PACKAGE_DIR + "' '" +
        NORVAK_PYTHON + "' '" + NORVAK_PYTHON_BENCH_SCRIPT + "' " + std::to_string(kRecords);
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
        c = CReaderRate();
        python = PythonRate();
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

}  // namespace

BENCHMARK_MAIN();
