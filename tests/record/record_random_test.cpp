// The recorder's parts that start and stop work, run against each other in a seeded
// random order: the acquisition on its thread, instruments unplugged and plugged back
// from another, the broker stopped and started under the publisher, the run stopped at a
// random moment. Whatever the order, the store is sound and gapless and the subscriber
// ends up with every record. NORVAK_RANDOM_SEED=<seed> repeats a run's choices.
#include <cstdlib>
#include <random>

#include "record/acquisition.h"
#include "record/publisher.h"
#include "record_support.h"
#include "sim/sim_driver.h"

namespace norvak::test {
namespace {

unsigned Seed() {
    if (const char* s = std::getenv("NORVAK_RANDOM_SEED"))
        return static_cast<unsigned>(std::stoul(s));
    return std::random_device{}();
}

TEST(RecordRandom, StartsStopsUnplugsAndOutagesInAnyOrderLoseNothing) {
    const unsigned seed = Seed();
    std::printf("record random seed %u\n", seed);
    SCOPED_TRACE("NORVAK_RANDOM_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Broker broker;
    ASSERT_TRUE(broker.Start());
    Subscriber sub(broker.port(), "sub-random");
    ASSERT_TRUE(sub.WaitSubscribed());
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string path = ScratchPath("random_" + std::to_string(run) + ".db");
        const std::string host = "rnd" + std::to_string(run);
        sim::SimDriver sim;
        const uint16_t types[] = {0x7140, 0x93B0, 0xA4D0};
        // Polled instruments, or (one run in three) the high-speed stream of one.
        const bool highSpeed = pick(0, 2) == 0;
        const int instruments = highSpeed ? 1 : pick(1, 3);
        for (int i = 0; i < instruments; ++i) sim.Attach(types[pick(0, 2)]);
        // (High-speed: a slower clock, so that a run's messages stay some thousands.)
        sim.SetClockScale(static_cast<uint32_t>(highSpeed ? pick(1, 5) : pick(1, 50)));
        ASSERT_EQ(NorvakLib_SetPlatform(&sim.Platform()), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        record::AcquisitionResult result;
        {
            record::Store store(path);
            auto clock = record::VirtualClock(sim);
            store.BeginRun(host, clock->UtcAt(0));
            record::Publisher publisher(record::ParseMqttUrl(broker.Url()), host, store);
            record::AcquisitionOptions options;
            // Three channels: a continuous high-speed run takes them from 1 ms on.
            options.intervalMs = static_cast<uint32_t>(highSpeed ? pick(3, 9) : pick(10, 200));
            if (highSpeed) options.channels = "A1,A2,A3";
            std::atomic<bool> stop{false};
            // The instruments there at the start are found before anything is unplugged
            // (a run that finds none at all refuses to start, which is another test's).
            std::atomic<bool> firstRound{false};
            options.afterRound = [&](uint64_t) { firstRound.store(true); };
            std::ostringstream out, err;
            cli::Io io{out, err, false};
            std::thread acquisition([&] {
                try {
                    record::Acquire(io, store, *clock, options, stop, result);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
            EXPECT_TRUE(WaitUntil([&] { return firstRound.load(); }));
            bool brokerUp = true;
            const int actions = pick(4, 10);
            for (int a = 0; a < actions; ++a) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 40)));
                switch (pick(0, 2)) {
                    case 0: {
                        sim::SimInstrument& inst =
                            sim.Instrument(static_cast<size_t>(pick(0, instruments - 1)));
                        inst.SetPlugged(!inst.Plugged());
                        break;
                    }
                    case 1:
                        if (brokerUp)
                            broker.Stop();
                        else
                            EXPECT_TRUE(broker.Start());  // no return: the thread runs
                        brokerUp = !brokerUp;
                        break;
                    default:
                        break;  // let it run
                }
            }
            stop.store(true);
            acquisition.join();
            for (size_t i = 0; i < sim.InstrumentCount(); ++i) sim.Instrument(i).SetPlugged(true);
            if (!brokerUp) {
                EXPECT_TRUE(broker.Start());
            }
            store.Commit();
            EXPECT_EQ(publisher.Stop(60000), 0) << err.str();
        }
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        NorvakLib_SetPlatform(nullptr);
        EXPECT_THAT(sim.Violations(), ::testing::IsEmpty());
        record::StoreReader reader(path);
        EXPECT_EQ(reader.IntegrityCheck(), "ok");
        const auto records = reader.Records(0, INT64_MAX, 10000000);
        for (size_t i = 0; i < records.size(); ++i)
            ASSERT_EQ(records[i].id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(static_cast<uint64_t>(records.size()), result.records);
        EXPECT_EQ(reader.PublishedMark(), reader.LastRecord());
        const std::string base = "norvak/" + host + "/";
        const std::multiset<std::string> expected = ExpectedMessages(path, base);
        size_t missing = 0;
        EXPECT_TRUE(WaitUntil([&] {
            const std::set<std::string> got = ReceivedRecords(sub.Messages());
            missing = 0;
            for (const std::string& e : expected) missing += !got.count(e);
            return missing == 0;
        })) << missing
            << " of " << expected.size() << " messages not received";
    }
}

}  // namespace
}  // namespace norvak::test
