// The part of Google Benchmark's interface that the decoding and series benchmarks use,
// for the Windows build: Debian ships Google Benchmark for the build machine only. It
// runs each benchmark for at least half a second of its timer, prints one line per
// benchmark, and writes --benchmark_out=FILE in Google Benchmark's JSON layout
// (--benchmark_out_format=json), so that `make bench` lists its figures beside the
// native ones. --benchmark_filter=TEXT runs the benchmarks whose name contains TEXT.
// Every time is wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class Counter {
public:
    enum Flags { kDefaults = 0, kIsRate = 1 };
    Counter(double v = 0.0, Flags f = kDefaults) : value(v), flags(f) {}
    double value;
    Flags flags;
};

template <class T>
inline void DoNotOptimize(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
template <class T>
inline void DoNotOptimize(T& value) {
    asm volatile("" : "+r,m"(value) : : "memory");
}
inline void ClobberMemory() {
    asm volatile("" : : : "memory");
}

class State {
public:
    using Clock = std::chrono::steady_clock;
    State(std::vector<int64_t> args, int64_t iterations)
        : args_(std::move(args)), iterations_(iterations) {}

    // What `for (auto _ : state)` names: a class, so that the unused name is no warning.
    struct Value {
        ~Value() {}
    };
    struct Iterator {
        State* state;
        int64_t left;
        bool operator!=(const Iterator&) const {
            if (left > 0) return true;
            state->PauseTiming();
            return false;
        }
        Iterator& operator++() {
            --left;
            return *this;
        }
        Value operator*() const { return {}; }
    };
    Iterator begin() {
        ResumeTiming();
        return Iterator{this, iterations_};
    }
    Iterator end() { return Iterator{this, 0}; }

    int64_t range(size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
    int64_t iterations() const { return iterations_; }
    void PauseTiming() {
        if (running_) seconds_ += std::chrono::duration<double>(Clock::now() - start_).count();
        running_ = false;
    }
    void ResumeTiming() {
        start_ = Clock::now();
        running_ = true;
    }
    void SetBytesProcessed(int64_t bytes) { bytes_ = bytes; }
    void SetIterationTime(double seconds) { manualSeconds_ += seconds; }
    void SkipWithError(const char* message) {
        error_ = message;
        iterations_ = 0;
    }

    std::map<std::string, Counter> counters;

    // For the runner.
    double seconds(bool manual) const { return manual ? manualSeconds_ : seconds_; }
    int64_t bytes() const { return bytes_; }
    const std::string& error() const { return error_; }

private:
    std::vector<int64_t> args_;
    int64_t iterations_;
    Clock::time_point start_{};
    bool running_ = false;
    double seconds_ = 0.0;
    double manualSeconds_ = 0.0;
    int64_t bytes_ = 0;
    std::string error_;
};

namespace internal {

class Benchmark {
public:
    Benchmark(std::string name, void (*fn)(State&)) : name_(std::move(name)), fn_(fn) {}
    Benchmark* Arg(int64_t a) {
        args_.push_back(a);
        return this;
    }
    Benchmark* UseRealTime() {
        suffix_ = "/real_time";
        return this;
    }
    Benchmark* UseManualTime() {
        manual_ = true;
        suffix_ = "/manual_time";
        return this;
    }
    Benchmark* Unit(TimeUnit unit) {
        unit_ = unit;
        return this;
    }
    Benchmark* Iterations(int64_t n) {
        fixedIterations_ = n;
        return this;
    }

    std::string name_;
    void (*fn_)(State&);
    std::vector<int64_t> args_;
    std::string suffix_;
    bool manual_ = false;
    TimeUnit unit_ = kNanosecond;
    int64_t fixedIterations_ = 0;
};

inline std::vector<std::unique_ptr<Benchmark>>& Registry() {
    static std::vector<std::unique_ptr<Benchmark>> registry;
    return registry;
}

inline Benchmark* Register(const char* name, void (*fn)(State&)) {
    Registry().push_back(std::make_unique<Benchmark>(name, fn));
    return Registry().back().get();
}

inline const char* UnitName(TimeUnit u) {
    return u == kSecond ? "s" : u == kMillisecond ? "ms" : u == kMicrosecond ? "us" : "ns";
}
inline double UnitScale(TimeUnit u) {
    return u == kSecond ? 1.0 : u == kMillisecond ? 1e3 : u == kMicrosecond ? 1e6 : 1e9;
}

struct Result {
    std::string name;
    std::string error;
    int64_t iterations = 0;
    double time = 0.0;  // per iteration, in `unit`
    TimeUnit unit = kNanosecond;
    std::vector<std::pair<std::string, double>> counters;
};

inline Result Run(const Benchmark& b, const std::vector<int64_t>& args, const std::string& name) {
    constexpr double kMinSeconds = 0.5;
    int64_t n = b.fixedIterations_ > 0 ? b.fixedIterations_ : 1;
    for (;;) {
        State state(args, n);
        b.fn_(state);
        const double seconds = state.seconds(b.manual_);
        const bool enough = b.fixedIterations_ > 0 || seconds >= kMinSeconds || n >= 1000000000;
        if (!state.error().empty() || enough) {
            Result r;
            r.name = name;
            r.error = state.error();
            r.iterations = n;
            r.unit = b.unit_;
            if (seconds > 0.0 && n > 0) {
                r.time = seconds / static_cast<double>(n) * UnitScale(b.unit_);
                if (state.bytes() > 0)
                    r.counters.emplace_back("bytes_per_second",
                                            static_cast<double>(state.bytes()) / seconds);
                for (const auto& [key, c] : state.counters)
                    r.counters.emplace_back(
                        key, c.flags == Counter::kIsRate ? c.value / seconds : c.value);
            }
            return r;
        }
        // The next try aims at 1.4 times the minimum time, growing at most tenfold.
        const double target = seconds > 0.0 ? kMinSeconds * 1.4 / seconds * n : 10.0 * n;
        n = static_cast<int64_t>(target > 10.0 * n ? 10.0 * n : target < n + 1 ? n + 1 : target);
    }
}

inline std::string Json(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

inline int Main(int argc, char** argv) {
    std::string outFile, filter;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark_out=", 0) == 0) {
            outFile = a.substr(16);
        } else if (a.rfind("--benchmark_filter=", 0) == 0) {
            filter = a.substr(19);
        } else if (a != "--benchmark_out_format=json") {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], a.c_str());
            return 1;
        }
    }
    std::vector<Result> results;
    for (const auto& b : Registry()) {
        std::vector<std::vector<int64_t>> runs;
        if (b->args_.empty()) runs.push_back({});
        for (int64_t a : b->args_) runs.push_back({a});
        for (const auto& args : runs) {
            std::string name = b->name_;
            for (int64_t a : args) name += "/" + std::to_string(a);
            if (b->fixedIterations_ > 0)
                name += "/iterations:" + std::to_string(b->fixedIterations_);
            name += b->suffix_;
            if (!filter.empty() && name.find(filter) == std::string::npos) continue;
            results.push_back(Run(*b, args, name));
            const Result& r = results.back();
            std::printf("%-50s %12.4g %s %12lld", r.name.c_str(), r.time, UnitName(r.unit),
                        static_cast<long long>(r.iterations));
            for (const auto& [key, v] : r.counters) std::printf(" %s=%.4g", key.c_str(), v);
            if (!r.error.empty()) std::printf(" ERROR: %s", r.error.c_str());
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    if (!outFile.empty()) {
        FILE* f = std::fopen(outFile.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], outFile.c_str());
            return 1;
        }
        std::fprintf(f, "{\n  \"context\": {\"executable\": \"%s\"},\n  \"benchmarks\": [",
                     Json(argv[0]).c_str());
        for (size_t i = 0; i < results.size(); ++i) {
            const Result& r = results[i];
            std::fprintf(f,
                         "%s\n    {\"name\": \"%s\", \"run_name\": \"%s\", \"run_type\": "
                         "\"iteration\", \"iterations\": %lld, \"real_time\": %.17g, "
                         "\"cpu_time\": %.17g, \"time_unit\": \"%s\"",
                         i == 0 ? "" : ",", Json(r.name).c_str(), Json(r.name).c_str(),
                         static_cast<long long>(r.iterations), r.time, r.time, UnitName(r.unit));
            if (!r.error.empty())
                std::fprintf(f, ", \"error_occurred\": true, \"error_message\": \"%s\"",
                             Json(r.error).c_str());
            for (const auto& [key, v] : r.counters)
                std::fprintf(f, ", \"%s\": %.17g", Json(key).c_str(), v);
            std::fprintf(f, "}");
        }
        std::fprintf(f, "\n  ]\n}\n");
        std::fclose(f);
    }
    for (const Result& r : results)
        if (!r.error.empty()) return 1;
    return 0;
}

}  // namespace internal
}  // namespace benchmark

#define NORVAK_BENCHMARK_CAT2(a, b) a##b
#define NORVAK_BENCHMARK_CAT(a, b) NORVAK_BENCHMARK_CAT2(a, b)
#define BENCHMARK(fn)                                                               \
    [[maybe_unused]] static ::benchmark::internal::Benchmark* NORVAK_BENCHMARK_CAT( \
        norvakBenchmark, __LINE__) = ::benchmark::internal::Register(#fn, fn)
#define BENCHMARK_MAIN()                                \
    int main(int argc, char** argv) {                   \
        return ::benchmark::internal::Main(argc, argv); \
    }
