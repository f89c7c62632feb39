// The seeded randomized concurrency test: in thread-safe mode, two to four threads make
// random calls (online start, stop and reads on several slots, identification, series,
// memory, filters, actual values, a firmware update start, cancel and status, the error
// texts, and connects and disconnects beside the library's running work) over six virtual
// instruments, while the instruments fall silent, stall, cut their replies short or are unplugged
// at random.
//
// The seed decides everything that is not the scheduler's: the number of threads, each
// thread's calls and arguments, the faults and when they strike. A failing run prints its
// seed; NORVAK_RANDOM_SEED=<seed> NORVAK_RANDOM_RUNS=1 runs it again. NORVAK_RANDOM_RUNS
// and NORVAK_RANDOM_CALLS (per thread) set the size (`make soak` runs it long).
//
// Every other seed runs under a capture (NorvakLib_SetCapture), whose file must hold every
// call whole and every command the instruments received.
//
// What must hold: no call hangs (a watchdog ends the process with the seed), every result
// is a code the library defines, every text is its code's text cut to the length asked
// for, a running update reports one of its phases, the sanitizer builds see no fault, and at the
// end the session is whole: every slot stops, online mode is off, the update ends, the session
// closes, and no driver request broke the request table.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "firmware_file_util.h"
#include "fixture.h"
#include "reliability_util.h"
#include "sim/firmware_model.h"
#include "sim/memory_model.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

using Rng = std::mt19937_64;

// A lock that one caller takes alone or any number take beside each other; one that waits
// to be alone keeps newcomers out, so it is not starved. On std::mutex and
// std::condition_variable only: MinGW's std::shared_mutex (winpthreads' rwlock) has let a
// caller in beside one holding it alone under Wine.
class HoldOff {
public:
    void lock() {
        std::unique_lock<std::mutex> l(mu_);
        ++waitingAlone_;
        cv_.wait(l, [&] { return !alone_ && beside_ == 0; });
        --waitingAlone_;
        alone_ = true;
    }
    void unlock() {
        {
            const std::lock_guard<std::mutex> l(mu_);
            alone_ = false;
        }
        cv_.notify_all();
    }
    void lock_shared() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !alone_ && waitingAlone_ == 0; });
        ++beside_;
    }
    void unlock_shared() {
        bool last = false;
        {
            const std::lock_guard<std::mutex> l(mu_);
            last = --beside_ == 0;
        }
        if (last) cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned beside_ = 0;
    unsigned waitingAlone_ = 0;
    bool alone_ = false;
};

// Holds a HoldOff shared for its scope.
class Beside {
public:
    explicit Beside(HoldOff& h) : h_(h) { h_.lock_shared(); }
    ~Beside() { h_.unlock_shared(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

private:
    HoldOff& h_;
};

// What the run's threads share.
struct RunContext {
    std::vector<sim::SimInstrument*> instruments;
    const FirmwareFile* firmware = nullptr;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint32_t> unknownResults{0};
    std::mutex reportMu;
    std::string firstUnknown;
    // The lifecycle calls are not serialised by the library: while one runs, the other
    // callers hold off (they take this shared, the lifecycle call alone).
    HoldOff lifecycle;
    std::atomic<uint32_t> lifecycleFailures{0};
    std::string firstLifecycleFailure;
    // Texts that came out other than their code's text cut to the length asked for, and
    // status queries that said an update runs beside a status that is no phase of one.
    std::atomic<uint32_t> wrongTexts{0};
    std::string firstWrongText;
    std::atomic<uint32_t> wrongReports{0};
    std::string firstWrongReport;
};

// Counts a wrong answer and keeps the first one's description.
void Report(RunContext& ctx, std::atomic<uint32_t>& count, std::string& first,
            const std::string& what) {
    if (++count != 1) return;
    std::lock_guard<std::mutex> lock(ctx.reportMu);
    first = what;
}

unsigned Pick(Rng& rng, unsigned n) {
    return static_cast<unsigned>(rng() % n);
}
uint16_t Slot(Rng& rng) {
    return static_cast<uint16_t>(Pick(rng, 6));
}

// A handler that reads nothing itself (the library hands it the decoded values).
void NORVAKLIB_CALL IgnoreValues(uint16_t, const float*) {}

// The calls of the mix. Each returns the library's result.
using Op = uint32_t (*)(RunContext& ctx, Rng& rng);

uint32_t StartNormal(RunContext&, Rng& rng) {
    const uint64_t mask = 1 + Pick(rng, 3);
    const uint32_t rate = 10 * (1 + Pick(rng, 5));
    return NorvakLib_StartOnlineMode(Slot(rng), mask, rate, nullptr,
                                     Pick(rng, 3) == 0 ? IgnoreValues : nullptr);
}
uint32_t StartHighSpeed(RunContext&, Rng& rng) {
    const uint64_t mask = 1 + Pick(rng, 7);
    const uint32_t records = Pick(rng, 2) == 0 ? 0 : 1 + Pick(rng, 400);
    return NorvakLib_StartOnlineModeEx(Slot(rng), mask, 1 + Pick(rng, 9), records, nullptr,
                                       nullptr);
}
uint32_t StartRaw(RunContext&, Rng& rng) {
    return NorvakLib_StartRawOnlineMode(Slot(rng), 4, 16, 0, nullptr, nullptr);
}
uint32_t Stop(RunContext&, Rng& rng) {
    return NorvakLib_StopOnlineMode(Slot(rng));
}
uint32_t ReadValues(RunContext&, Rng& rng) {
    float values[1000];
    uint16_t count = 0;
    // Now and then a buffer that cannot take a whole transfer.
    const uint16_t bytes = Pick(rng, 4) == 0 ? 12 : sizeof values;
    uint32_t r = 0;
    for (unsigned i = 0; i < 1 + Pick(rng, 8); ++i)
        r = NorvakLib_GetOnlineValues(Slot(rng), values, bytes, &count);
    return r;
}
uint32_t ReadRaw(RunContext&, Rng& rng) {
    uint8_t buffer[4002];
    uint16_t count = 0;
    return NorvakLib_GetRawOnlineValues(Slot(rng), buffer, sizeof buffer, &count);
}
uint32_t Identify(RunContext&, Rng& rng) {
    DeviceParameterRecord r;
    return NorvakLib_GetDeviceParameter(Slot(rng), &r);
}
uint32_t Checks(RunContext&, Rng& rng) {
    // The calls that read the device record and the channel list without the guard.
    float takt = 0;
    uint32_t records = 0;
    uint32_t r = NorvakLib_GetDeviceTakt(Slot(rng), &takt);
    r |= NorvakLib_GetMaxOnlineRecords(Slot(rng), 0xF, 1 + Pick(rng, 3), &records);
    NorvakLib_GetDeviceMemorySize();
    return r == 0 ? 0 : NorvakLib_GetMaxOnlineRecords(Slot(rng), 0x3, 1, &records);
}
uint32_t ChannelList(RunContext&, Rng& rng) {
    OnlineChannelConfiguration c;
    return NorvakLib_GetOnlineChannelConfiguration(Slot(rng), &c);
}
uint32_t ActualValues(RunContext&, Rng& rng) {
    float values[4];
    return NorvakLib_GetActualValues(Slot(rng), 1 + Pick(rng, 3), values, sizeof values);
}
uint32_t SeriesNames(RunContext&, Rng& rng) {
    char names[13 * 8];
    return NorvakLib_GetNamesOfSeries(Slot(rng), names, sizeof names);
}
uint32_t SeriesParameters(RunContext&, Rng& rng) {
    SeriesParameterRecord p;
    return NorvakLib_GetParameterOfSeries(Slot(rng), 0, &p);
}
uint32_t SeriesRecords(RunContext&, Rng& rng) {
    float values[64];
    return NorvakLib_GetRecordsOfSeries(Slot(rng), 0, values, sizeof values, 1 + Pick(rng, 4),
                                        static_cast<uint16_t>(1 + Pick(rng, 4)));
}
uint32_t Memory(RunContext&, Rng& rng) {
    const uint16_t slot = Slot(rng);
    switch (Pick(rng, 4)) {
        case 0: {
            MemoryParameters m;
            return NorvakLib_GetMemoryParameter(slot, &m);
        }
        case 1: {
            uint16_t status = 0;
            return NorvakLib_GetMemoryStatus(slot, &status);
        }
        case 2:
            return NorvakLib_StartMemory(slot);
        default:
            return NorvakLib_StopMemory(slot);
    }
}
uint32_t Filters(RunContext&, Rng& rng) {
    const uint16_t slot = Slot(rng);
    FilterParameters f;
    const uint32_t r = NorvakLib_GetFilterParameter(slot, &f);
    // Written back unchanged now and then.
    if (r == NORVAKLIB_OK && Pick(rng, 3) == 0) return NorvakLib_SetFilterParameter(slot, &f);
    return r;
}
uint32_t Channel(RunContext&, Rng& rng) {
    ChannelParameters p;
    return NorvakLib_GetChannelParameter2(Slot(rng), static_cast<uint16_t>(Pick(rng, 4)), &p);
}
uint32_t Update(RunContext& ctx, Rng& rng) {
    // The 0x7140 is in slot 0; now and then another slot, which refuses.
    const uint16_t slot = Pick(rng, 4) == 0 ? Slot(rng) : 0;
    switch (Pick(rng, 3)) {
        case 0:
            return NorvakLib_StartFirmwareUpdate(slot, ctx.firmware->Path(), 1);
        case 1:
            return NorvakLib_CancelFirmwareUpdate(slot);
        default: {
            uint32_t status = 0;
            uint16_t percent = 0;
            const uint32_t r = NorvakLib_GetFirmwareUpdateStatus(slot, &status, &percent);
            // While an update runs its status is one of its phases, never an outcome.
            if (r == NORVAKLIB_OK &&
                (status < NORVAKLIB_UPDATE_TRANSFER || status > NORVAKLIB_UPDATE_RESET))
                Report(ctx, ctx.wrongReports, ctx.firstWrongReport,
                       "running update with status " + std::to_string(status) + " at " +
                           std::to_string(percent) + " %");
            return r;
        }
    }
}
// The error texts, cut and whole, in both forms: each thread's cuts stay its own.
uint32_t ErrorTexts(RunContext& ctx, Rng& rng) {
    static constexpr uint32_t kCodes[] = {0x00000000, 0x00000002, 0xE0000013,
                                          0xE0000017, 0xE0000041, 0xE0000045,
                                          0xE000008F, 0xE00000A8, 0xE00000AA};
    uint32_t result = NORVAKLIB_OK;
    for (unsigned i = 0; i < 1 + Pick(rng, 6); ++i) {
        const uint32_t code = kCodes[Pick(rng, sizeof kCodes / sizeof kCodes[0])];
        const std::string whole = NorvakLib_GetErrorText(code, 199);
        const uint16_t length = static_cast<uint16_t>(Pick(rng, 80));
        const std::string expected = whole.substr(0, length);
        std::string got;
        if (Pick(rng, 2) == 0) {
            got = NorvakLib_GetErrorText(code, length);
        } else {
            char text[100];
            const uint16_t size = static_cast<uint16_t>(length + 1);
            result = NorvakLib_GetErrorTextE(code, text, size);
            got = text;
            const uint32_t fits = whole.size() < size ? NORVAKLIB_OK : NORVAKLIB_E_BUFFER_SIZE;
            if (result != fits)
                Report(ctx, ctx.wrongTexts, ctx.firstWrongText,
                       "GetErrorTextE gave " + std::to_string(result) + " for " +
                           std::to_string(code));
        }
        if (got != expected)
            Report(ctx, ctx.wrongTexts, ctx.firstWrongText,
                   "text of " + std::to_string(code) + " cut to " + std::to_string(length) +
                       ": \"" + got + "\", not \"" + expected + "\"");
    }
    return result;
}
// A fault that strikes one instrument, or the end of the faults on it. An unplugged
// instrument stays away until the end of the run.
uint32_t Fault(RunContext& ctx, Rng& rng) {
    sim::SimInstrument& inst = *ctx.instruments[Pick(rng, 6)];
    switch (Pick(rng, 8)) {
        case 0: {
            sim::Faults f = inst.faults();
            f.silent = !f.silent;
            inst.SetFaults(f);
            break;
        }
        case 1:
            inst.StallReplyPipe();
            break;
        case 2: {
            sim::Faults f = inst.faults();
            f.shortenRepliesTo = f.shortenRepliesTo == 0xFFFFFFFF ? 1 + Pick(rng, 6) : 0xFFFFFFFF;
            inst.SetFaults(f);
            break;
        }
        case 3:
            // Unplugged only rarely, so most of a run has instruments to talk to.
            if (Pick(rng, 6) == 0) inst.SetPlugged(false);
            break;
        default:
            inst.SetFaults(sim::Faults{});
            break;
    }
    return NORVAKLIB_OK;
}

// Connect or Disconnect beside the library's own work (an acquisition thread, an
// update), with the other callers held off. Afterwards online mode runs nowhere: the
// close that follows may be refused only because an update runs; a closed session is
// opened and connected again.
uint32_t Lifecycle(RunContext& ctx, Rng& rng) {
    uint32_t r = 0;
    switch (Pick(rng, 3)) {
        case 0:
            r = NorvakLib_Connect(0);
            break;
        case 1:
            r = NorvakLib_Connect(1);
            break;
        default:
            r = NorvakLib_Disconnect();
            break;
    }
    const uint32_t closed = NorvakLib_Close();
    if (closed != NORVAKLIB_OK && closed != NORVAKLIB_E_UPDATE_RUNNING &&
        ++ctx.lifecycleFailures == 1) {
        std::lock_guard<std::mutex> lock(ctx.reportMu);
        ctx.firstLifecycleFailure =
            "close after a connect or disconnect gave " + std::to_string(closed);
    }
    if (closed == NORVAKLIB_OK) {
        NorvakLib_OpenThreadSafe();
        NorvakLib_Connect(0);
    }
    return r;
}

struct WeightedOp {
    const char* name;
    Op op;
    unsigned weight;
    bool alone = false;  // made while no other caller is inside the library
};

constexpr WeightedOp kOps[] = {
    {"StartNormal", StartNormal, 6},
    {"StartHighSpeed", StartHighSpeed, 4},
    {"StartRaw", StartRaw, 2},
    {"Stop", Stop, 8},
    {"ReadValues", ReadValues, 10},
    {"ReadRaw", ReadRaw, 3},
    {"Identify", Identify, 4},
    {"Checks", Checks, 4},
    {"ChannelList", ChannelList, 3},
    {"ActualValues", ActualValues, 3},
    {"SeriesNames", SeriesNames, 2},
    {"SeriesParameters", SeriesParameters, 2},
    {"SeriesRecords", SeriesRecords, 2},
    {"Memory", Memory, 3},
    {"Filters", Filters, 3},
    {"Channel", Channel, 3},
    {"Update", Update, 2},
    {"Fault", Fault, 2},
    {"ErrorTexts", ErrorTexts, 3},
    {"Lifecycle", Lifecycle, 2, true},
};

const WeightedOp& PickOp(Rng& rng) {
    unsigned total = 0;
    for (const WeightedOp& o : kOps) total += o.weight;
    unsigned r = Pick(rng, total);
    for (const WeightedOp& o : kOps) {
        if (r < o.weight) return o;
        r -= o.weight;
    }
    return kOps[0];
}

// A result the library defines: success, an update phase, or a code with its own text.
bool KnownResult(uint32_t r) {
    if (r <= 4) return true;
    const char* unknown = NorvakLib_GetErrorText(0xE0FFFFFFu, 200);
    const char* text = NorvakLib_GetErrorText(r, 200);
    return text != nullptr && unknown != nullptr && std::strcmp(text, unknown) != 0;
}

// Ends the process with the seed when a run does not finish in time: a hung call.
class Watchdog {
public:
    Watchdog(uint64_t seed, std::chrono::seconds limit) : seed_(seed) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mu_);
            if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                std::fprintf(stderr, "random concurrency run with seed %llu hangs\n",
                             static_cast<unsigned long long>(seed_));
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    uint64_t seed_;
    std::mutex mu_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

uint64_t SeedFromEnvironment() {
    const char* text = std::getenv("NORVAK_RANDOM_SEED");
    if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 10);
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) | rd();
}

class RandomConcurrencyTest : public LibraryTest {
protected:
    // One run: a fresh session on six instruments of a driver of its own, the threads,
    // the end checks. Returns the calls made.
    uint64_t Run(uint64_t seed, uint32_t callsPerThread) {
        Rng rng(seed);
        sim::SimDriver driver;
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_SetPlatform(&driver.Platform()), NORVAKLIB_OK);
        // Every other seed runs under a capture: the records of all threads go to one file.
        const bool captured = seed % 2 == 0;
        const std::string capture = CapturePath(seed);
        if (captured) {
            EXPECT_EQ(NorvakLib_SetCapture(capture.c_str()), NORVAKLIB_OK);
        }
        EXPECT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
        RunContext ctx;
        for (uint16_t type : kFamilies) ctx.instruments.push_back(&driver.Attach(type));
        EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
        for (uint16_t slot = 0; slot < 6; ++slot) {
            DeviceParameterRecord r;
            EXPECT_EQ(NorvakLib_GetDeviceParameter(slot, &r), NORVAKLIB_OK);
            OnlineChannelConfiguration c;
            EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(slot, &c), NORVAKLIB_OK);
        }
        // The guard's waits, an update's programming wait and the instruments' timeouts
        // pass faster than real time.
        driver.SetClockScale(20);
        const FirmwareFile firmware(600);
        ctx.firmware = &firmware;

        const unsigned threads = 2 + Pick(rng, 3);
        std::vector<uint64_t> seeds;
        for (unsigned t = 0; t < threads; ++t) seeds.push_back(rng());
        {
            const Watchdog watchdog(seed, std::chrono::seconds(300));
            std::vector<std::thread> workers;
            for (unsigned t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    Rng own(seeds[t]);
                    for (uint32_t i = 0; i < callsPerThread; ++i) {
                        const WeightedOp& o = PickOp(own);
                        uint32_t r = 0;
                        if (o.alone) {
                            const std::lock_guard<HoldOff> alone(ctx.lifecycle);
                            r = o.op(ctx, own);
                        } else {
                            const Beside beside(ctx.lifecycle);
                            r = o.op(ctx, own);
                        }
                        ++ctx.calls;
                        if (!KnownResult(r) && ++ctx.unknownResults == 1) {
                            std::lock_guard<std::mutex> lock(ctx.reportMu);
                            ctx.firstUnknown = std::string(o.name) + " gave " + std::to_string(r);
                        }
                    }
                });
            }
            for (std::thread& w : workers) w.join();
            EndOfRun(ctx);
        }
        EXPECT_EQ(ctx.unknownResults.load(), 0u) << ctx.firstUnknown;
        EXPECT_EQ(ctx.lifecycleFailures.load(), 0u) << ctx.firstLifecycleFailure;
        EXPECT_EQ(ctx.wrongTexts.load(), 0u) << ctx.firstWrongText;
        EXPECT_EQ(ctx.wrongReports.load(), 0u) << ctx.firstWrongReport;
        if (captured) {
            EXPECT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
            CheckCapture(capture, driver);
        }
        EXPECT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
        EXPECT_THAT(driver.Violations(), ::testing::IsEmpty());
        EXPECT_EQ(driver.OpenHandleCount(), 0u);
        // No work went on with a handle that a connect or disconnect had closed.
        EXPECT_EQ(driver.ClosedHandleRequests(), 0u);
        EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        return ctx.calls.load();
    }

    static std::string CapturePath(uint64_t seed) {
        return (std::filesystem::temp_directory_path() /
                ("norvak-random-" + std::to_string(seed) + "-" +
                 std::to_string(std::random_device{}()) + ".pcapng"))
            .string();
    }

    // The capture of a run holds every call whole, and the commands the instruments got
    // are the bytes the library wrote.
    static void CheckCapture(const std::string& path, sim::SimDriver& driver) {
        const capture::Contents file = capture::ReadFile(path);
        EXPECT_EQ(file.error, "");
        EXPECT_FALSE(file.truncated);
        size_t written = 0;
        for (const capture::Call& c : file.calls) {
            EXPECT_TRUE(c.complete) << "record " << c.requestRecord;
            const bool command =
                c.kind == capture::CallKind::kWriteFile ||
                (c.kind == capture::CallKind::kDeviceIoControl && c.code == kIoctlVendorOutRequest);
            written += command && c.result != 0;
        }
        size_t commands = 0;
        for (size_t i = 0; i < driver.InstrumentCount(); ++i)
            commands += driver.Instrument(i).Commands().size();
        EXPECT_EQ(written, commands);
        // The capture's own descriptor requests, among threads that open, unplug and
        // reconnect: what it holds of a device is what the device gave, once.
        const sim::Bytes device = sim::UsbDeviceDescriptor(),
                         config = sim::UsbConfigurationDescriptor();
        std::map<std::string, size_t> described;
        for (const capture::Descriptor& d : file.descriptors) {
            const sim::Bytes& whole = d.type == capture::kDeviceDescriptor ? device : config;
            EXPECT_EQ(d.data, sim::Bytes(whole.begin(),
                                         whole.begin() + std::min<size_t>(d.length, whole.size())));
            EXPECT_LE(++described[d.path], 3u) << d.path;
        }
        std::remove(path.c_str());
    }

    // Everything that runs ends, and the session closes.
    static void EndOfRun(RunContext& ctx) {
        for (sim::SimInstrument* inst : ctx.instruments) inst->SetFaults(sim::Faults{});
        NorvakLib_CancelFirmwareUpdate(0);
        uint32_t status = 0;
        uint16_t percent = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent) == NORVAKLIB_OK) {
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "the update does not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (uint16_t slot = 0; slot < 6; ++slot) NorvakLib_StopOnlineMode(slot);
        EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    }
};

TEST_F(RandomConcurrencyTest, RandomCallsOfSeveralThreadsOverFaultyInstruments) {
    const uint64_t first = SeedFromEnvironment();
    const uint32_t runs = SizeFromEnvironment("NORVAK_RANDOM_RUNS", 2);
    const uint32_t calls = SizeFromEnvironment("NORVAK_RANDOM_CALLS", 60);
    uint64_t total = 0;
    for (uint32_t k = 0; k < runs && !HasFailure(); ++k) {
        const uint64_t seed = first + k;
        total += Run(seed, calls);
        if (HasFailure())
            std::printf(
                "failed: replay with NORVAK_RANDOM_SEED=%llu NORVAK_RANDOM_RUNS=1 "
                "NORVAK_RANDOM_CALLS=%u\n",
                static_cast<unsigned long long>(seed), calls);
    }
    std::printf("random concurrency: seeds %llu and on, %u runs, %llu calls\n",
                static_cast<unsigned long long>(first), runs,
                static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace norvak::test
