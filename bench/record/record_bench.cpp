// The recorder's figures, each beside its reference in the same run:
//  (a) the store: a high-speed stream of one instrument (four channels, as fast as the
//      virtual instrument sends) with every record added to a store on disk, beside the
//      same stream read alone and beside the USB bus rate in records; lost = records
//      read and not in the store;
//  (b) the broker: records of six instruments committed to a store, published through a
//      real mosquitto on 127.0.0.1 to a subscriber, beside what normal mode of six
//      instruments at its shortest interval (10 ms) needs and beside the raw stream;
//      lost = messages not received.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/record/loopback.h"
#include "NorvakLib.h"
#include "record/publisher.h"
#include "record/store.h"
#include "reference_rates.h"
#include "sim/sim_driver.h"
#include "stream_reader.h"

extern char** environ;

namespace norvak::bench {
namespace {

std::string ScratchDir() {
    const char* t = std::getenv("TMPDIR");
    std::string dir =
        std::string(t ? t : "/tmp") + "/norvak_record_bench_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    return dir;
}

void Remove(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

// (a) ------------------------------------------------------------------------------

struct StoreRun {
    double seconds = 0;
    uint64_t read = 0;    // records read from the library
    uint64_t stored = 0;  // records in the store afterwards
};

// `records` records of the high-speed stream, each added to a store at `path` when
// `store` is set.
StoreRun StreamInto(uint32_t records, const std::string& path, bool store) {
    StoreRun run;
    sim::SimDriver driver;
    NorvakLib_SetPlatform(&driver.Platform());
    NorvakLib_Open();
    PrepareStream(driver.Attach(0x93B0), false);
    DeviceParameterRecord rec;
    OnlineChannelConfiguration config;
    Remove(path);
    std::unique_ptr<record::Store> s;
    int64_t instrument = 0, layout = 0;
    if (store) {
        s = std::make_unique<record::Store>(path);
        s->BeginRun("bench", 0);
        record::InstrumentIdentity id;
        id.typeCode = 0x93B0;
        id.name = "bench";
        instrument = s->Instrument(id, 0, 0);
        layout =
            s->Layout(instrument, {{0, "A1", "V"}, {1, "A2", "V"}, {2, "A3", "V"}, {3, "A4", "V"}});
    }
    if (NorvakLib_Connect(0) == NORVAKLIB_OK &&
        NorvakLib_GetDeviceParameter(0, &rec) == NORVAKLIB_OK &&
        NorvakLib_GetOnlineChannelConfiguration(0, &config) == NORVAKLIB_OK &&
        NorvakLib_StartOnlineModeEx(0, (1u << kStreamChannels) - 1, 5, records, nullptr, nullptr) ==
            NORVAKLIB_OK) {
        std::vector<float> values(kStreamTransferBytes / sizeof(float));
        const auto start = std::chrono::steady_clock::now();
        const auto giveUp = start + std::chrono::minutes(2);
        uint16_t count = 0;
        int64_t t = 0;
        while (run.read < records && std::chrono::steady_clock::now() < giveUp) {
            if (NorvakLib_GetOnlineValues(0, values.data(), kStreamTransferBytes, &count) !=
                NORVAKLIB_OK)
                continue;
            for (uint16_t k = 0; k < count; ++k, ++t) {
                if (s)
                    s->Add({instrument, layout, 0, t, t,
                            std::vector<float>(values.begin() + k * kStreamChannels,
                                               values.begin() + (k + 1) * kStreamChannels)});
            }
            run.read += count;
        }
        if (s) s->Commit();
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        NorvakLib_StopOnlineMode(0);
    }
    NorvakLib_Disconnect();
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    if (s) {
        s.reset();
        record::StoreReader reader(path);
        run.stored = static_cast<uint64_t>(reader.LastRecord());
    }
    return run;
}

void BM_StoreBesideTheHighSpeedStream(benchmark::State& state) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    const std::string dir = ScratchDir();
    const std::string path = dir + "/stream.db";
    double storeSeconds = 0, rawSeconds = 0;
    uint64_t stored = 0, lost = 0, read = 0;
    for (auto _ : state) {
        const StoreRun raw = StreamInto(records, path, false);
        const StoreRun withStore = StreamInto(records, path, true);
        state.SetIterationTime(withStore.seconds);
        rawSeconds += raw.seconds;
        storeSeconds += withStore.seconds;
        stored += withStore.stored;
        read += withStore.read;
        lost += records - withStore.stored;
    }
    Remove(path);
    rmdir(dir.c_str());
    const double rate = static_cast<double>(stored) / storeSeconds;
    const double rawRate = static_cast<double>(read) / rawSeconds;
    // The bus carries the high-speed readings as 4 bytes per channel.
    const double busRate = kBusLimit / (4.0 * kStreamChannels);
    state.counters["records_per_second"] = rate;
    state.counters["raw_stream_records_per_second"] = rawRate;
    state.counters["x_raw_stream"] = rate / rawRate;
    state.counters["bus_records_per_second"] = busRate;
    state.counters["x_bus"] = rate / busRate;
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_StoreBesideTheHighSpeedStream)
    ->Arg(400000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// (b) ------------------------------------------------------------------------------

using test::Accepts;

constexpr unsigned kInstruments = 6;
constexpr unsigned kChannels = 20;

void BM_BrokerBesideSixInstrumentsInNormalMode(benchmark::State& state) {
    const unsigned perInstrument = static_cast<unsigned>(state.range(0));
    const std::string dir = ScratchDir();
    const int port = test::FreeLoopbackPort();
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n";
    }
    pid_t broker = -1;
    const std::string confPath = dir + "/mosquitto.conf";
    char* args[] = {const_cast<char*>("/usr/sbin/mosquitto"), const_cast<char*>("-c"),
                    const_cast<char*>(confPath.c_str()), nullptr};
    if (posix_spawn(&broker, args[0], nullptr, nullptr, args, environ) != 0) {
        state.SkipWithError("cannot start mosquitto");
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Accepts(port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    mosquitto_lib_init();
    std::atomic<uint64_t> received{0};
    mosquitto* sub = mosquitto_new("bench-sub", true, &received);
    mosquitto_message_callback_set(sub, [](mosquitto*, void* obj, const mosquitto_message* m) {
        if (std::string(m->topic).find("/status") == std::string::npos)
            static_cast<std::atomic<uint64_t>*>(obj)->fetch_add(1);
    });
    mosquitto_connect(sub, "127.0.0.1", port, 30);
    mosquitto_subscribe(sub, nullptr, "norvak/#", 1);
    mosquitto_loop_start(sub);

    const std::string path = dir + "/broker.db";
    double seconds = 0;
    uint64_t records = 0, lost = 0;
    for (auto _ : state) {
        Remove(path);
        record::Store store(path);
        store.BeginRun("bench", 0);
        std::vector<int64_t> ids, layouts;
        for (unsigned i = 0; i < kInstruments; ++i) {
            record::InstrumentIdentity id;
            id.typeCode = 0x7140;
            id.name = "bench";
            id.ordinal = i;
            ids.push_back(store.Instrument(id, static_cast<uint16_t>(i), 0));
            std::vector<record::ChannelInfo> channels;
            for (unsigned c = 0; c < kChannels; ++c)
                channels.push_back({c, "C" + std::to_string(c), "V"});
            layouts.push_back(store.Layout(ids.back(), channels));
        }
        for (unsigned k = 0; k < perInstrument; ++k)
            for (unsigned i = 0; i < kInstruments; ++i)
                store.Add({ids[i], layouts[i], static_cast<uint16_t>(i), k * 10000, k * 10,
                           std::vector<float>(kChannels, 0.5f * k)});
        store.Commit();
        const uint64_t before = received.load();
        const uint64_t expected = uint64_t{perInstrument} * kInstruments * kChannels;
        const auto start = std::chrono::steady_clock::now();
        record::MqttTarget target =
            record::ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(port));
        record::Publisher publisher(target, "bench", store);
        const auto giveUp = start + std::chrono::minutes(2);
        while (received.load() - before < expected && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        publisher.Stop(10000);
        state.SetIterationTime(s);
        seconds += s;
        records += uint64_t{perInstrument} * kInstruments;
        const uint64_t got = received.load() - before;
        lost += got < expected ? expected - got : 0;
    }
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    Remove(path);
    std::remove(confPath.c_str());
    rmdir(dir.c_str());
    const double rate = static_cast<double>(records) / seconds;
    // The raw stream of the same run, for the ratio beside it.
    const StoreRun raw = StreamInto(200000, dir + "/raw.db", false);
    const double rawRate = static_cast<double>(raw.read) / raw.seconds;
    state.counters["raw_stream_records_per_second"] = rawRate;
    state.counters["x_raw_stream"] = rate / rawRate;
    // Normal mode at its shortest interval: 100 records per second per instrument.
    const double need = kInstruments * 100.0;
    state.counters["records_per_second"] = rate;
    state.counters["messages_per_second"] = rate * kChannels;
    state.counters["six_instruments_10ms_records_per_second"] = need;
    state.counters["x_six_instruments_10ms"] = rate / need;
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_BrokerBesideSixInstrumentsInNormalMode)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvak::bench

BENCHMARK_MAIN();
