// A week's run at speed on the virtual clock (a record every five minutes per instrument): the
// recorder killed with SIGKILL early in the week and started again, an instrument
// unplugged for a day and plugged back, the broker down for a day; the store and a
// subscriber with a persistent session hold every record of the week.
#include <random>

#include "record/acquisition.h"
#include "record/publisher.h"
#include "record_support.h"
#include "sim/sim_driver.h"

namespace norvak::test {
namespace {

constexpr uint32_t kIntervalMs = 5 * 60000;
constexpr uint64_t kRoundsPerDay = 24 * 60 / 5;

TEST(RecordWeek, KillsUnplugsAndBrokerOutagesLoseNoRecord) {
    Broker broker;
    ASSERT_TRUE(broker.Start());
    Subscriber sub(broker.port(), "sub-week");
    ASSERT_TRUE(sub.WaitSubscribed());
    const std::string path = ScratchPath("week.db");
    const std::string errPath = ScratchPath("week.err");
    // Monday: the recorder runs as a program and is killed once it has recorded.
    {
        Child child({NORVAK_PROGRAM, "record", "--sim", "--store", path, "--mqtt", broker.Url(),
                     "--interval", std::to_string(kIntervalMs), "--for", "1d", "--clock-scale",
                     "400", "--host", "week"},
                    errPath);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(WaitUntil([&] { return ReceivedRecords(sub.Messages()).size() > 100; }))
            << ReadFile(errPath);
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait(), -SIGKILL);
    }
    const int64_t afterKill = record::StoreReader(path).LastRecord();
    ASSERT_GT(afterKill, 0);
    // The rest of the week in this process, on the same kind of instruments.
    sim::SimDriver sim;
    sim.Attach(0x7140);
    sim.Attach(0x93B0);
    sim.SetClockScale(1000000);
    ASSERT_EQ(NorvakLib_SetPlatform(&sim.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    record::AcquisitionResult result;
    bool restarted = false;
    {
        record::Store store(path);
        auto clock = record::VirtualClock(sim);
        store.BeginRun("week", clock->UtcAt(0));
        record::Publisher publisher(record::ParseMqttUrl(broker.Url()), "week", store);
        record::AcquisitionOptions options;
        options.intervalMs = kIntervalMs;
        options.durationUs = int64_t{6} * 24 * 3600 * 1000000;
        options.afterRound = [&](uint64_t round) {
            if (round == 1 * kRoundsPerDay) sim.Instrument(0).SetPlugged(false);  // Tuesday
            if (round == 2 * kRoundsPerDay) sim.Instrument(0).SetPlugged(true);   // Wednesday
            if (round == 3 * kRoundsPerDay) broker.Stop();                        // Thursday
            if (round == 4 * kRoundsPerDay) restarted = broker.Start();           // Friday
        };
        std::atomic<bool> stop{false};
        std::ostringstream out, err;
        cli::Io io{out, err, false};
        record::Acquire(io, store, *clock, options, stop, result);
        store.Commit();
        EXPECT_EQ(publisher.Stop(120000), 0);
        EXPECT_THAT(err.str(), ::testing::HasSubstr("NORVAK_DL_7140-00010040 is back in slot 0"));
    }
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    NorvakLib_SetPlatform(nullptr);
    EXPECT_TRUE(restarted);
    // Six days of minutes, fewer only for rounds that overran on a busy machine.
    EXPECT_LE(result.rounds, 6 * kRoundsPerDay);
    EXPECT_GE(result.rounds, 4 * kRoundsPerDay + 1);
    record::StoreReader reader(path);
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
    const auto records = reader.Records(0, INT64_MAX, 100000000);
    for (size_t i = 0; i < records.size(); ++i)
        ASSERT_EQ(records[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(static_cast<uint64_t>(records.size()),
              static_cast<uint64_t>(afterKill) + result.records);
    // The same two instruments all week, the unplugged one missing only its day away.
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 2u);
    uint64_t lost = 0, other = 0;
    for (const auto& r : records)
        if (r.run == 2) (r.instrument == instruments[0].id ? lost : other) += 1;
    EXPECT_EQ(other, result.rounds);
    EXPECT_LT(lost, other);
    EXPECT_GT(lost, other - kRoundsPerDay - 3);
    EXPECT_EQ(reader.PublishedMark(), reader.LastRecord());
    ASSERT_TRUE(WaitUntil([&] {
        const std::set<std::string> got = ReceivedRecords(sub.Messages());
        for (const std::string& e : ExpectedMessages(path, "norvak/week/"))
            if (!got.count(e)) return false;
        return true;
    }));
}

}  // namespace
}  // namespace norvak::test
