// The acquisition on virtual instruments: every instrument every round on one time base,
// instruments unplugged and plugged back (found again by identity in another slot), a
// full store, and record/export as the tool runs them.
#include <cstring>
#include <regex>
#include <sstream>

#include "record/acquisition.h"
#include "record_support.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
#include "sim/sim_driver.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;

// The library opened on the test's instruments for an acquisition run directly.
class AcquisitionTest : public ToolTest {
protected:
    void SetUp() override {
        sim_.Attach(0x7140);
        sim_.Attach(0x93B0);
        sim_.SetClockScale(50);
    }
    record::AcquisitionResult Acquire(record::Store& store, record::AcquisitionOptions options,
                                      std::atomic<bool>& stop) {
        EXPECT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        std::ostringstream out, err;
        cli::Io io{out, err, false};
        auto clock = record::VirtualClock(sim_);
        store.BeginRun("test", clock->UtcAt(0));
        record::AcquisitionResult r;
        try {
            record::Acquire(io, store, *clock, options, stop, r);
        } catch (...) {
            log_ = err.str();
            throw;
        }
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        NorvakLib_SetPlatform(nullptr);
        log_ = err.str();
        return r;
    }
    // The actual-value commands an instrument received.
    std::vector<sim::CommandRecord> Polls(size_t instrument) {
        std::vector<sim::CommandRecord> polls;
        for (const auto& c : sim_.Instrument(instrument).Commands())
            if (c.Mnemonic() == "S") polls.push_back(c);
        return polls;
    }
    std::string log_;
};

std::vector<record::StoredRecord> RecordsOf(const std::string& path, int64_t instrument) {
    record::StoreReader reader(path);
    std::vector<record::StoredRecord> out;
    for (auto& r : reader.Records(0, INT64_MAX, 10000000))
        if (r.instrument == instrument) out.push_back(std::move(r));
    return out;
}

struct Event {
    int64_t instrument;
    std::string kind, detail;
};

std::vector<Event> Events(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT instrument, kind, detail FROM events ORDER BY id", -1, &s,
                       nullptr);
    std::vector<Event> out;
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(s, 0),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 2))});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

TEST_F(AcquisitionTest, EveryInstrumentIsAskedEveryRoundOnOneTimeBase) {
    const std::string path = ScratchPath("acquire_rounds.db");
    record::Store store(path);
    record::AcquisitionOptions options;
    options.intervalMs = 100;
    options.durationUs = 2'000'000;
    std::atomic<bool> stop{false};
    const record::AcquisitionResult r = Acquire(store, options, stop);
    ASSERT_GT(r.rounds, 0u);
    ASSERT_LE(r.rounds, 20u);  // two seconds at 100 ms, fewer only when rounds overran
    EXPECT_EQ(r.records, 2 * r.rounds);
    record::StoreReader reader(path);
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[0].label, "NORVAK_DL_7140-00010040");
    EXPECT_EQ(instruments[1].label, "NORVAK_CAN_93B0-93B00001");
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto records = RecordsOf(path, instruments[i].id);
        ASSERT_EQ(records.size(), r.rounds);
        // One actual-value request per record, each at least an interval after the one
        // before but one.
        const auto polls = Polls(i);
        ASSERT_EQ(polls.size(), r.rounds);
        for (size_t k = 2; k < polls.size(); ++k)
            EXPECT_GE(polls[k].timeUs, polls[0].timeUs + (k - 1) * 100'000) << k;
        // The channels are the instrument's online channel list, in its order.
        const auto& channels = reader.LayoutChannels(records[0].layout);
        EXPECT_EQ(records[0].values.size(), channels.size());
        EXPECT_GE(channels.size(), 10u);
        for (size_t k = 1; k < records.size(); ++k)
            EXPECT_GE(records[k].instrumentMs, records[k - 1].instrumentMs + 1) << k;
    }
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
}

TEST_F(AcquisitionTest, AnUnpluggedInstrumentIsMarkedGoneAndFoundAgainByIdentity) {
    const std::string path = ScratchPath("acquire_unplug.db");
    record::Store store(path);
    record::AcquisitionOptions options;
    options.intervalMs = 100;
    std::atomic<bool> stop{false};
    // Gates on what the instruments were told: unplug after round 5; plug back in once
    // the other instrument has been identified again (the look for the lost one ran,
    // finding the other alone, in slot 0); stop 10 rounds after the lost one was
    // identified again.
    enum { kRunning, kUnplugged, kReplugged, kFound } phase = kRunning;
    size_t identifiedOther = 0, identifiedLost = 0;
    uint64_t foundRound = 0;
    options.afterRound = [&](uint64_t round) {
        const size_t otherV = sim_.Instrument(1).Commands("V").size();
        const size_t lostV = sim_.Instrument(0).Commands("V").size();
        if (phase == kRunning && round == 5) {
            sim_.Instrument(0).SetPlugged(false);
            identifiedOther = otherV;
            phase = kUnplugged;
        } else if (phase == kUnplugged && otherV > identifiedOther) {
            sim_.Instrument(0).SetPlugged(true);
            identifiedLost = lostV;
            phase = kReplugged;
        } else if (phase == kReplugged && lostV > identifiedLost) {
            phase = kFound;
            foundRound = round;
        } else if (phase == kFound && round >= foundRound + 10) {
            stop.store(true);
        }
        if (round >= 5000) stop.store(true);  // a gate that never opened: fails below
    };
    const record::AcquisitionResult r = Acquire(store, options, stop);
    ASSERT_EQ(phase, kFound) << log_;
    record::StoreReader reader(path);
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 2u);  // the one that came back is the same instrument
    EXPECT_TRUE(instruments[0].present);
    EXPECT_EQ(instruments[0].slot, 0);
    // The other one never missed a round, in slot 0 while it was alone and in slot 1 else.
    const auto other = RecordsOf(path, instruments[1].id);
    EXPECT_EQ(other.size(), r.rounds);
    std::set<int> slots;
    for (const auto& rec : other) slots.insert(rec.slot);
    EXPECT_EQ(slots, (std::set<int>{0, 1}));
    // The lost one: its 5 rounds, nothing while it was gone, and 10 or more since.
    const auto lost = RecordsOf(path, instruments[0].id);
    EXPECT_GE(lost.size(), 15u);
    EXPECT_LT(lost.size(), other.size());
    std::vector<std::string> kinds;
    for (const Event& e : Events(path))
        if (e.instrument == instruments[0].id) kinds.push_back(e.kind + " " + e.detail);
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_EQ(kinds[0], "found slot 0");
    EXPECT_THAT(kinds[1], HasSubstr("gone "));
    EXPECT_EQ(kinds[2], "back slot 0");
    // The other one's events: its moves only, however often the lost one was looked for.
    std::vector<std::string> moves;
    for (const Event& e : Events(path))
        if (e.instrument == instruments[1].id) moves.push_back(e.kind + " " + e.detail);
    EXPECT_EQ(moves,
              (std::vector<std::string>{"found slot 1", "present slot 0", "present slot 1"}));
    EXPECT_THAT(log_, HasSubstr("NORVAK_DL_7140-00010040 (slot 0) is gone"));
    EXPECT_THAT(log_, HasSubstr("NORVAK_DL_7140-00010040 is back in slot 0"));
    // Asked once per record: unplugged, it received nothing.
    EXPECT_EQ(Polls(0).size(), lost.size());
}

TEST_F(AcquisitionTest, AnInstrumentPluggedInForTheFirstTimeMidRunIsTakenUp) {
    const std::string path = ScratchPath("acquire_new.db");
    record::Store store(path);
    record::AcquisitionOptions options;
    options.intervalMs = 100;
    std::atomic<bool> stop{false};
    sim_.Instrument(1).SetPlugged(false);  // not there at the start
    // Gates: plug it in after round 3; stop once it has been asked for values 5 times.
    bool plugged = false;
    options.afterRound = [&](uint64_t round) {
        if (round == 3) {
            sim_.Instrument(1).SetPlugged(true);
            plugged = true;
        }
        if (plugged && Polls(1).size() >= 5) stop.store(true);
        if (round >= 5000) stop.store(true);  // a gate that never opened: fails below
    };
    const record::AcquisitionResult r = Acquire(store, options, stop);
    ASSERT_GE(Polls(1).size(), 5u) << log_;
    EXPECT_THAT(log_, HasSubstr("slot 1: NORVAK_CAN_93B0-93B00001, "));
    record::StoreReader reader(path);
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_TRUE(instruments[1].present);
    EXPECT_EQ(instruments[1].slot, 1);
    // The first one missed no round; the new one has a record for every poll.
    EXPECT_EQ(RecordsOf(path, instruments[0].id).size(), r.rounds);
    EXPECT_EQ(RecordsOf(path, instruments[1].id).size(), Polls(1).size());
    std::vector<std::string> kinds;
    for (const Event& e : Events(path)) kinds.push_back(e.kind + " " + e.detail);
    EXPECT_EQ(kinds, (std::vector<std::string>{"found slot 0", "found slot 1"}));
    // The search's cost is bounded: at most one per 10 s of the run.
    ASSERT_GE(r.searches, 1u);
    EXPECT_LE(r.searches, r.rounds * 100 / 10'000 + 1);
}

// The high-speed stream of the 0x93B0 (instrument 1): four channels whose every value is
// the instrument's sequence counter, as the bits of a float reading.
constexpr const char* k93B0 = "NORVAK_CAN_93B0-93B00001";
constexpr unsigned kStreamed = 4;

void StreamSequence(sim::SimInstrument& inst) {
    inst.Locked([&] {
        auto* model = inst.Feature<sim::ChannelsModel>();
        for (auto& ch : model->channels) ch.sensorType = 0;
        inst.Feature<sim::OnlineFeature>()->signals.assign(std::size(model->channels),
                                                           sim::Signal::Sequence());
        return 0;
    });
}

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::vector<std::string> StreamModes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT mode || ' ' || interval_us FROM streams ORDER BY id", -1, &s,
                       nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Every record of one stream: consecutive values of the sequence from `first`, record k
// at k intervals on the stream's clock.
void ExpectWholeStream(const std::vector<record::StoredRecord>& records, uint32_t first,
                       int64_t intervalUs, size_t channels = kStreamed) {
    uint32_t expected = first;
    for (size_t k = 0; k < records.size(); ++k) {
        ASSERT_EQ(records[k].values.size(), channels) << k;
        EXPECT_EQ(records[k].clockUs, static_cast<int64_t>(k) * intervalUs) << k;
        EXPECT_EQ(records[k].utcUs - records[k].clockUs, records[0].utcUs) << k;
        for (float v : records[k].values) ASSERT_EQ(Bits(v), expected++) << "record " << k;
    }
}

TEST_F(AcquisitionTest, BelowTenMillisecondsTheChosenInstrumentStreamsEveryRecord) {
    StreamSequence(sim_.Instrument(1));
    const std::string path = ScratchPath("acquire_online.db");
    record::Store store(path);
    record::AcquisitionOptions options;
    options.instrument = k93B0;
    options.channels = "A1,A2,A3,A4";
    options.intervalMs = 2;
    options.durationUs = 2'000'000;
    std::atomic<bool> stop{false};
    const record::AcquisitionResult r = Acquire(store, options, stop);
    EXPECT_TRUE(r.online);
    // Two seconds of records every 2 ms, each one stored, in order.
    EXPECT_EQ(r.records, 1000u) << log_;
    record::StoreReader reader(path);
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 1u);  // only the chosen one
    EXPECT_EQ(instruments[0].label, k93B0);
    const auto records = RecordsOf(path, instruments[0].id);
    ASSERT_EQ(records.size(), 1000u);
    ExpectWholeStream(records, 0, 2000);
    EXPECT_EQ(StreamModes(path), (std::vector<std::string>{"online 2000"}));
    // The instrument streamed: one high-speed start, no actual values asked for; the
    // other one was identified, neither streamed nor asked for values.
    EXPECT_EQ(sim_.Instrument(1).Commands("O").size(), 1u);
    EXPECT_TRUE(Polls(1).empty());
    EXPECT_EQ(sim_.Instrument(0).Commands("V").size(), 1u);
    EXPECT_TRUE(sim_.Instrument(0).Commands("O").empty());
    EXPECT_TRUE(Polls(0).empty());
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
}

TEST_F(AcquisitionTest, AStreamingInstrumentUnpluggedIsGoneAndStreamsAgainWhenBack) {
    StreamSequence(sim_.Instrument(1));
    const std::string path = ScratchPath("acquire_online_unplug.db");
    record::Store store(path);
    record::AcquisitionOptions options;
    options.instrument = k93B0;
    options.channels = "A1,A2,A3,A4";
    options.intervalMs = 1;
    // Three channels every ms is the most a continuous run takes.
    options.channels = "A1,A2,A3";
    std::atomic<bool> stop{false};
    // Gates: unplug after the 5th transfer stored; plug back in after a search that
    // found it gone; stop after 5 transfers of the new stream.
    enum { kStreaming, kUnplugged, kReplugged } phase = kStreaming;
    uint64_t again = 0;
    options.afterRound = [&](uint64_t transfer) {
        if (phase == kStreaming && transfer == 5) {
            sim_.Instrument(1).SetPlugged(false);
            phase = kUnplugged;
        } else if (phase == kReplugged && ++again == 5) {
            stop.store(true);
        }
    };
    uint64_t searches = 0;
    options.afterSearch = [&] {
        if (phase == kUnplugged) {
            sim_.Instrument(1).SetPlugged(true);
            phase = kReplugged;
        }
        if (++searches >= 50) stop.store(true);  // a gate that never opened: fails below
    };
    const record::AcquisitionResult r = Acquire(store, options, stop);
    ASSERT_EQ(phase, kReplugged) << log_;
    ASSERT_EQ(again, 5u) << log_;
    EXPECT_THAT(log_, HasSubstr(std::string(k93B0) + " (slot 1) is gone: no values for "));
    EXPECT_THAT(log_, HasSubstr(std::string(k93B0) + " is back in slot 1"));
    record::StoreReader reader(path);
    const auto instruments = reader.Instruments();
    ASSERT_EQ(instruments.size(), 1u);
    const auto records = RecordsOf(path, instruments[0].id);
    EXPECT_EQ(records.size(), r.records);
    // Two streams, each whole and in order; the second one's values come after the
    // first one's (what the instrument sent while unplugged never arrived).
    EXPECT_EQ(StreamModes(path), (std::vector<std::string>{"online 1000", "online 1000"}));
    std::vector<record::StoredRecord> first, second;
    for (const auto& rec : records)
        (rec.stream == records.front().stream ? first : second).push_back(rec);
    ASSERT_GE(first.size(), 5u);
    ASSERT_GE(second.size(), 5u);
    ExpectWholeStream(first, 0, 1000, 3);
    const uint32_t resumed = Bits(second.front().values.at(0));
    EXPECT_GT(resumed, Bits(first.back().values.back()));
    ExpectWholeStream(second, resumed, 1000, 3);
    std::vector<std::string> kinds;
    for (const Event& e : Events(path)) kinds.push_back(e.kind + " " + e.detail);
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_EQ(kinds[0], "found slot 1");
    EXPECT_THAT(kinds[1], HasSubstr("gone no values for "));
    EXPECT_EQ(kinds[2], "back slot 1");
    EXPECT_EQ(sim_.Instrument(1).Commands("O").size(), 2u);
}

TEST_F(AcquisitionTest, HighSpeedNeedsOneInstrumentAndOneThatExists) {
    const std::string path = ScratchPath("acquire_online_refused.db");
    record::Store store(path);
    std::atomic<bool> stop{false};
    struct Case {
        const char* instrument;
        const char* channels;
        uint32_t intervalMs;
        const char* message;
    };
    const Case cases[] = {
        {"", "all", 5,
         "an interval below 10 ms streams one instrument in high-speed mode: choose one with "
         "--instrument LABEL (NORVAK_DL_7140-00010040, NORVAK_CAN_93B0-93B00001)"},
        {"X", "all", 5,
         "no instrument X to record (attached: NORVAK_DL_7140-00010040, "
         "NORVAK_CAN_93B0-93B00001)"},
        {k93B0, "A1,A2,A3,A4", 1,
         "a continuous high-speed run takes at most 3 channels at 1 ms (4 chosen)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        record::AcquisitionOptions options;
        options.instrument = c.instrument;
        options.channels = c.channels;
        options.intervalMs = c.intervalMs;
        try {
            Acquire(store, options, stop);
            ADD_FAILURE() << "recorded";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << log_;
        }
        NorvakLib_Close();
        NorvakLib_SetPlatform(nullptr);
    }
    EXPECT_EQ(record::StoreReader(path).LastRecord(), 0);
}

class RecordCommandTest : public ToolTest {
protected:
    void SetUp() override {
        sim_.Attach(0x7140);
        sim_.Attach(0x93B0);
    }
};

TEST_F(RecordCommandTest, RecordThenExportGivesEveryRecordAsCsv) {
    const std::string path = ScratchPath("cli_record.db");
    const ToolResult rec = Tool({"record", "--store", path, "--interval", "100", "--for", "1s",
                                 "--clock-scale", "50", "--host", "bench"});
    ASSERT_EQ(rec.exit, 0) << rec.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m,
                                  std::regex("^recorded (\\d+) records in (\\d+) rounds into ")))
        << rec.out;
    const unsigned records = std::stoul(m[1]), rounds = std::stoul(m[2]);
    EXPECT_EQ(records, 2 * rounds);
    EXPECT_THAT(rec.err, HasSubstr("slot 1: NORVAK_CAN_93B0-93B00001, "));

    const std::string csvPath = ScratchPath("cli_record.csv");
    const ToolResult exp = Tool({"export", "--store", path, "--csv", csvPath});
    ASSERT_EQ(exp.exit, 0) << exp.err;
    const std::vector<std::string> lines = Lines(ReadFile(csvPath));
    ASSERT_EQ(lines.size(), records + 1);
    const std::vector<std::string> header = cli::SplitCsvRow(lines[0]);
    ASSERT_GT(header.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 5),
              (std::vector<std::string>{"record", "utc", "clock_ms", "instrument", "slot"}));
    EXPECT_EQ(header[5].rfind("NORVAK_DL_7140-00010040 ", 0), 0u) << header[5];
    record::StoreReader reader(path);
    const auto stored = reader.Records(0, INT64_MAX, 100000);
    ASSERT_EQ(stored.size(), records);
    for (size_t i = 0; i < stored.size(); ++i) {
        const std::vector<std::string> row = cli::SplitCsvRow(lines[i + 1]);
        ASSERT_EQ(row.size(), header.size()) << i;
        EXPECT_EQ(row[0], std::to_string(stored[i].id));
        EXPECT_EQ(row[1], record::UtcText(stored[i].utcUs));
        std::vector<std::string> values;
        for (size_t k = 5; k < row.size(); ++k)
            if (!row[k].empty()) values.push_back(row[k]);
        ASSERT_EQ(values.size(), stored[i].values.size()) << i;
        for (size_t k = 0; k < values.size(); ++k)
            EXPECT_EQ(values[k], cli::FloatText(stored[i].values[k]));
    }
    // The chart of one instrument; with several in the store it must be told which.
    const std::string svg = ScratchPath("cli_record.svg");
    const ToolResult several = Tool({"export", "--store", path, "--plot", svg});
    EXPECT_EQ(several.exit, 2);
    EXPECT_THAT(several.err, HasSubstr("--instrument LABEL"));
    const ToolResult one = Tool(
        {"export", "--store", path, "--plot", svg, "--instrument", "NORVAK_CAN_93B0-93B00001"});
    EXPECT_EQ(one.exit, 0) << one.err;
    EXPECT_THAT(ReadFile(svg), HasSubstr("<svg"));
    const ToolResult unknown = Tool({"export", "--store", path, "--csv", "-", "--instrument", "X"});
    EXPECT_EQ(unknown.exit, 2);
    EXPECT_THAT(unknown.err, HasSubstr("no instrument 'X' in the store (it has "
                                       "NORVAK_DL_7140-00010040, NORVAK_CAN_93B0-93B00001)"));
}

TEST_F(RecordCommandTest, MistakesAreUsageErrors) {
    const std::string path = ScratchPath("cli_usage.db");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"record"}, "missing --store FILE"},
        {{"record", "--store", path, "--interval", "0"}, "the interval must be at least 1 ms"},
        {{"record", "--store", path, "--instrument", ""}, "--instrument needs a LABEL"},
        {{"record", "--store", path, "--mqtt-payload", "xml"}, "--mqtt-payload is json or binary"},
        {{"record", "--store", path, "--mqtt-payload", "binary"},
         "--mqtt-payload needs --mqtt or --mqtt-config"},
        {{"record", "--store", path, "--for", "3x"}, "invalid duration '3x'"},
        {{"record", "--store", path, "--for", "0s"}, "the duration must be above 0"},
        {{"record", "--store", path, "--mqtt", "http://h"}, "must start with mqtt:// or mqtts://"},
        {{"record", "--store", path, "--store-limit", "0"}, "the size must be above 0"},
        {{"record", "--store", path, "--clock-scale", "0"}, "the clock scale must be at least 1"},
        {{"record", "--store", path, "stray"}, "stray"},
        {{"export", "--store", path}, "give --csv FILE and/or --plot FILE.svg"},
        {{"export", "--csv", "-"}, "missing --store FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolResult r = Tool(c.args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_THAT(r.err, HasSubstr("usage: norvak " + c.args[0] + " --store FILE"));
    }
    EXPECT_TRUE(sim_.Instrument(0).Commands().empty());  // nothing reached an instrument
}

TEST_F(RecordCommandTest, AFullDiskStopsTheRunWithEveryCommittedRecordKept) {
    const std::string path = ScratchPath("cli_full.db");
    const ToolResult r = Tool({"record", "--store", path, "--store-limit", "8M", "--interval", "10",
                               "--for", "1h", "--clock-scale", "1000"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_THAT(r.err, HasSubstr("the disk is full"));
    EXPECT_THAT(r.err, HasSubstr("the recording stops, every record committed before is kept"));
    record::StoreReader reader(path);
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
    const auto stored = reader.Records(0, INT64_MAX, 10000000);
    ASSERT_GT(stored.size(), 10u);
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_EQ(stored[i].id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(stored[i].values.size(), reader.LayoutChannels(stored[i].layout).size());
    }
    // What it printed of the records is what is there.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("recorded (\\d+) records")));
    EXPECT_EQ(std::stoul(m[1]), stored.size());
}

TEST_F(RecordCommandTest, AFullDiskStopsAHighSpeedStreamWithEveryCommittedRecordKept) {
    StreamSequence(sim_.Instrument(1));
    const std::string path = ScratchPath("cli_full_online.db");
    const ToolResult r =
        Tool({"record", "--store", path, "--store-limit", "16M", "--interval", "2", "--channels",
              "A1,A2,A3,A4", "--instrument", k93B0, "--for", "1h", "--clock-scale", "1000"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_THAT(r.err, HasSubstr("the disk is full"));
    record::StoreReader reader(path);
    EXPECT_EQ(reader.IntegrityCheck(), "ok");
    const auto stored = reader.Records(0, INT64_MAX, 10000000);
    ASSERT_GT(stored.size(), 10u);
    ExpectWholeStream(stored, 0, 2000);
    // The stream was stopped on the way out: a stop ("B") after its start ("O").
    const auto commands = sim_.Instrument(1).Commands();
    const auto start = std::find_if(commands.begin(), commands.end(),
                                    [](const auto& c) { return c.Mnemonic() == "O"; });
    ASSERT_NE(start, commands.end());
    EXPECT_NE(
        std::find_if(start, commands.end(), [](const auto& c) { return c.Mnemonic() == "B"; }),
        commands.end());
}

TEST_F(RecordCommandTest, AWeekAtSpeedHoldsEveryRoundOfEveryInstrument) {
    const std::string path = ScratchPath("cli_week.db");
    const ToolResult r = Tool({"record", "--store", path, "--interval", "60000", "--for", "7d",
                               "--clock-scale", "1000000"});
    ASSERT_EQ(r.exit, 0) << r.err;
    record::StoreReader reader(path);
    const auto stored = reader.Records(0, INT64_MAX, 10000000);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("recorded (\\d+) records in (\\d+) rounds")));
    EXPECT_EQ(stored.size(), std::stoul(m[1]));
    EXPECT_EQ(std::stoul(m[1]), 2 * std::stoul(m[2]));
    // A week of minutes, fewer only for rounds that overran on a busy machine.
    EXPECT_LE(std::stoul(m[2]), 7u * 24 * 60);
    EXPECT_GE(std::stoul(m[2]), 7u * 24 * 60 / 2);
    // The records span the week on the instruments' clock.
    ASSERT_FALSE(stored.empty());
    EXPECT_GE(stored.back().instrumentMs - stored.front().instrumentMs,
              (std::stoll(m[2]) - 1) * 60000 - 60000);
}

}  // namespace
}  // namespace norvak::test

namespace norvak::test {
namespace {

TEST_F(RecordCommandTest, NoInstrumentAtTheStartIsAFailureWithTheLibrarysText) {
    sim_.Instrument(0).SetPlugged(false);
    sim_.Instrument(1).SetPlugged(false);
    const ToolResult r = Tool({"record", "--store", ScratchPath("none.db"), "--for", "1s"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_THAT(r.err,
                HasSubstr("norvak record: connect: No instrument is connected (0xE0000012)"));
    EXPECT_THAT(r.out, HasSubstr("recorded 0 records in 0 rounds"));
}

}  // namespace
}  // namespace norvak::test
