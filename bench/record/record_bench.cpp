// The recorder's figures, each beside its reference in the same run:
//  (a) the store: a high-speed stream of one instrument (4 and 16 channels, as fast as
//      the virtual instrument sends) with every record added to a store on disk, beside
//      the same stream read alone and beside the USB bus rate in records of as many
//      channels; lost = values missing, repeated or out of order in the store;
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
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/record/loopback.h"
#include "NorvakLib.h"
#include "record/publisher.h"
#include "record/store.h"
#include "reference_rates.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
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
    uint64_t lost = 0;    // values missing, repeated or out of order, in the store or read
};

// `records` records of the high-speed stream of `channels` channels of a 0x93B0 (every
// value the instrument's sequence counter), each record added to a store at `path`
// when `store` is set, as the recorder adds them: one transfer's records at a time.
StoreRun StreamInto(uint32_t records, unsigned channels, const std::string& path, bool store) {
    StoreRun run;
    sim::SimDriver driver;
    NorvakLib_SetPlatform(&driver.Platform());
    NorvakLib_Open();
    sim::SimInstrument& inst = driver.Attach(0x93B0);
    // The instrument sends one reading for channels 8 and 9 together: they are left out,
    // so that every value is a reading of its own.
    uint64_t mask = 0;
    for (unsigned ch = 0, n = 0; n < channels; ++ch)
        if (ch != 8 && ch != 9) mask |= uint64_t{1} << ch, ++n;
    inst.Locked([&] {
        auto* model = inst.Feature<sim::ChannelsModel>();
        for (auto& ch : model->channels) ch.sensorType = 0;
        auto* online = inst.Feature<sim::OnlineFeature>();
        online->signals.assign(std::size(model->channels), sim::Signal::Sequence());
        online->fast = true;
        online->maxTransferBytes = kStreamTransferBytes;
        return 0;
    });
    DeviceParameterRecord rec;
    OnlineChannelConfiguration config;
    Remove(path);
    std::unique_ptr<record::Store> s;
    int64_t stream = 0;
    if (store) {
        s = std::make_unique<record::Store>(path);
        s->BeginRun("bench", 0);
        record::InstrumentIdentity id;
        id.typeCode = 0x93B0;
        id.name = "bench";
        const int64_t instrument = s->Instrument(id, 0, 0);
        std::vector<record::ChannelInfo> infos;
        for (unsigned ch = 0; ch < channels; ++ch)
            infos.push_back({ch, "C" + std::to_string(ch), ""});
        const int64_t layout = s->Layout(instrument, infos);
        stream = s->Stream(instrument, 0, layout, 0, record::StreamMode::kOnline, 5000);
    }
    uint32_t expected = 0;
    if (NorvakLib_Connect(0) == NORVAKLIB_OK &&
        NorvakLib_GetDeviceParameter(0, &rec) == NORVAKLIB_OK &&
        NorvakLib_GetOnlineChannelConfiguration(0, &config) == NORVAKLIB_OK &&
        NorvakLib_StartOnlineModeEx(0, mask, 5, records, nullptr, nullptr) == NORVAKLIB_OK) {
        // Room for a transfer of readings of 4 bytes, whatever the channels.
        std::vector<float> values(kStreamTransferBytes);
        const auto start = std::chrono::steady_clock::now();
        const auto giveUp = start + std::chrono::minutes(2);
        uint16_t count = 0;
        int64_t t = 0;
        while (run.read < records && std::chrono::steady_clock::now() < giveUp) {
            if (NorvakLib_GetOnlineValues(0, values.data(),
                                          static_cast<uint16_t>(values.size() * sizeof(float)),
                                          &count) != NORVAKLIB_OK)
                continue;
            for (uint16_t k = 0; k < count; ++k, t += 5000)
                if (s) s->Add(stream, t, values.data() + size_t{k} * channels, channels);
            if (!s) {
                // The raw stream checks its sequence as it goes; the store's is checked
                // in the store below.
                for (size_t i = 0; i < size_t{count} * channels; ++i) {
                    uint32_t bits;
                    std::memcpy(&bits, &values[i], sizeof bits);
                    run.lost += bits != expected;
                    expected = bits + 1;
                }
            }
            run.read += count;
            if (s) s->CommitIfDue();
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
        for (int64_t after = 0;;) {
            const auto chunk = reader.Records(after, INT64_MAX, 100000);
            if (chunk.empty()) break;
            after = chunk.back().id;
            for (const auto& r : chunk) {
                ++run.stored;
                run.lost += r.values.size() != channels;
                for (float v : r.values) {
                    uint32_t bits;
                    std::memcpy(&bits, &v, sizeof bits);
                    run.lost += bits != expected;
                    expected = bits + 1;
                }
            }
        }
    }
    if (run.read < records) run.lost += uint64_t{records - run.read} * channels;
    return run;
}

// Store beside the raw stream of the same run, and beside the bus rate in records of
// this many channels.
void BM_StoreBesideTheHighSpeedStream(benchmark::State& state) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    const unsigned channels = static_cast<unsigned>(state.range(1));
    const std::string dir = ScratchDir();
    const std::string path = dir + "/stream.db";
    double storeSeconds = 0, rawSeconds = 0;
    uint64_t stored = 0, lost = 0, read = 0;
    for (auto _ : state) {
        const StoreRun raw = StreamInto(records, channels, path, false);
        const StoreRun withStore = StreamInto(records, channels, path, true);
        state.SetIterationTime(withStore.seconds);
        rawSeconds += raw.seconds;
        storeSeconds += withStore.seconds;
        stored += withStore.stored;
        read += raw.read;
        lost += raw.lost + withStore.lost + (records - withStore.stored);
    }
    Remove(path);
    rmdir(dir.c_str());
    const double rate = static_cast<double>(stored) / storeSeconds;
    const double rawRate = static_cast<double>(read) / rawSeconds;
    // The bus carries the high-speed readings as 4 bytes per channel.
    const double busRate = kBusLimit / (4.0 * channels);
    state.counters["channels"] = channels;
    state.counters["records_per_second"] = rate;
    state.counters["raw_stream_records_per_second"] = rawRate;
    state.counters["x_raw_stream"] = rate / rawRate;
    state.counters["bus_records_per_second"] = busRate;
    state.counters["x_bus"] = rate / busRate;
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_StoreBesideTheHighSpeedStream)
    ->Args({2000000, 4})
    ->Args({500000, 16})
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
        std::vector<int64_t> streams;
        for (unsigned i = 0; i < kInstruments; ++i)
            streams.push_back(store.Stream(ids[i], static_cast<uint16_t>(i), layouts[i], 0,
                                           record::StreamMode::kActualValues, 10000));
        for (unsigned k = 0; k < perInstrument; ++k)
            for (unsigned i = 0; i < kInstruments; ++i)
                store.Add(streams[i], k * 10000, std::vector<float>(kChannels, 0.5f * k));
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
    const StoreRun raw = StreamInto(200000, kStreamChannels, dir + "/raw.db", false);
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
