// memory: parameters, recording and deletion on the virtual recording memory.
#include <fstream>

#include "sim/memory_model.h"
#include "tool_fixture.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;

template <class F>
auto WithMemory(sim::SimInstrument& inst, F&& f) {
    return inst.Locked([&] { return f(*inst.Feature<sim::MemoryModel>()); });
}

MemoryParameters LibraryMemory(uint16_t slot) {
    MemoryParameters p{};
    EXPECT_EQ(NorvakLib_GetMemoryParameter(slot, &p), NORVAKLIB_OK);
    return p;
}

TEST_F(ToolTest, MemorySetWritesWhatTheLibraryReadsBack) {
    sim_.Attach(0xA4D0);  // its layout carries both triggers and their link
    const ToolResult r =
        Tool({"memory", "0", "set", "channels=0,2-3", "interval=250ms", "time=2min",
              "pretrigger=10", "trigger1=channel:2:1:0x41200000", "trigger2=key", "link=1"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    lib.Identify(0);
    const MemoryParameters p = LibraryMemory(0);
    // Copies: the record is packed, and the checks take references.
    const uint64_t mask = p.MemoryChannelMask;
    const uint32_t interval = p.ScanInterval, time = p.MemoryTime;
    const uint16_t pretrigger = p.Pretrigger, link = p.TriggerLink;
    const MemoryTrigger t1 = p.Trigger1, t2 = p.Trigger2;
    const uint16_t t1Channel = t1.Channel;
    const uint32_t t1Value = t1.Value;
    EXPECT_EQ(mask, 0xDu);
    EXPECT_EQ(interval, 250000u);
    EXPECT_EQ(time, 120u);
    EXPECT_EQ(pretrigger, 10u);
    EXPECT_EQ(link, 1u);
    EXPECT_EQ(t1.Status, 1u);
    EXPECT_EQ(t1Channel, 2u);
    EXPECT_EQ(t1.Condition, 1u);
    EXPECT_EQ(t1Value, 0x41200000u);
    EXPECT_EQ(t2.Status, 3u);
    // What the tool printed after the write is what the instrument holds.
    EXPECT_THAT(r.out, HasSubstr("channels      0,2-3\n"));
    EXPECT_THAT(r.out, HasSubstr("interval      250 ms\n"));
    EXPECT_THAT(r.out, HasSubstr("time          120 s\n"));
    EXPECT_THAT(r.out, HasSubstr("trigger 1     channel 2, below 10 (bits 0x41200000)\n"));
    EXPECT_THAT(r.out, HasSubstr("trigger 2     trigger key\n"));
}

// "memory set" reads the parameters, changes what it is given and writes them back: what
// it does not change stays as the instrument had it, on every family, and what it prints
// afterwards is what the instrument records with.
struct KeepCase {
    const char* name;
    uint16_t type;
    std::vector<std::string> first;    // a "memory 0 set" before, if any
    std::vector<std::string> change;   // the "memory 0 set" under test
    std::vector<std::string> printed;  // lines the second set prints
    size_t blockAt;                    // bytes of its parameter block
    sim::Bytes blockBytes;
    uint64_t intervalUs, timeS, mask;  // what the instrument then holds
};

class MemoryKeepTest : public ToolTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(MemoryKeepTest, SetChangesOnlyWhatItIsGiven) {
    const KeepCase& c = GetParam();
    sim::SimInstrument& inst = sim_.Attach(c.type);
    auto run = [&](const std::vector<std::string>& settings) {
        std::vector<std::string> args{"memory", "0", "set"};
        args.insert(args.end(), settings.begin(), settings.end());
        const ToolResult r = Tool(args);
        EXPECT_EQ(r.exit, cli::kExitOk) << r.err;
        return r;
    };
    if (!c.first.empty()) run(c.first);
    inst.ClearCommands();
    const ToolResult r = run(c.change);
    for (const std::string& line : c.printed) EXPECT_THAT(Lines(r.out), ::testing::Contains(line));
    const std::vector<sim::CommandRecord> writes = inst.Commands("PSW");
    ASSERT_EQ(writes.size(), 1u);
    const sim::Bytes& sent = writes[0].bytes;
    ASSERT_GE(sent.size(), 3 + c.blockAt + c.blockBytes.size());
    EXPECT_EQ(
        sim::Bytes(sent.begin() + 3 + static_cast<std::ptrdiff_t>(c.blockAt),
                   sent.begin() + 3 + static_cast<std::ptrdiff_t>(c.blockAt + c.blockBytes.size())),
        c.blockBytes);
    const sim::RecordingParameters held =
        WithMemory(inst, [](sim::MemoryModel& m) { return m.Parameters(); });
    EXPECT_EQ(held.scanIntervalUs, c.intervalUs);
    EXPECT_EQ(held.memoryTimeS, c.timeS);
    EXPECT_EQ(held.channelMask, c.mask);
}

INSTANTIATE_TEST_SUITE_P(
    Families, MemoryKeepTest,
    ::testing::Values(
        // Out of the box the instruments record channels 0 and 1 every second for an hour.
        // The 0x93B0: header 1, time 1 h (value 1, code 5), interval 100 ms (100, code 2).
        KeepCase{"93B0Interval",
                 0x93B0,
                 {},
                 {"interval=100ms"},
                 {"header        1", "channels      0-1", "interval      100 ms",
                  "time          3600 s"},
                 12,
                 {1, 0, 5, 0, 100, 0, 2},
                 100000,
                 3600,
                 0x3},
        KeepCase{"93B0Time",
                 0x93B0,
                 {"interval=250ms"},
                 {"time=2min"},
                 {"interval      250 ms", "time          120 s"},
                 12,
                 {2, 0, 4, 0, 250, 0, 2},
                 250000,
                 120,
                 0x3},
        // The 0xA4D0 keeps its channels from 32 up.
        KeepCase{"A4D0UpperChannels",
                 0xA4D0,
                 {"channels=0,33-35"},
                 {"interval=2s"},
                 {"channels      0,33-35", "interval      2 s", "time          3600 s"},
                 4,
                 {0x01, 0, 0, 0, 0x0E, 0, 0, 0},
                 2000000,
                 3600,
                 0x0000000E00000001ull},
        KeepCase{"7140Interval",
                 0x7140,
                 {},
                 {"interval=2s"},
                 {"header        1", "interval      2 s", "time          3600 s"},
                 4,
                 {1, 0, 3, 0, 2, 0, 1},
                 2000000,
                 3600,
                 0x3}),
    [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

// A trigger on a channel value: the condition by name and the threshold in the
// channel's unit, or the numeric form with the record's own numbers; what reaches the
// instrument and what the tool prints of it afterwards.
struct TriggerCase {
    const char* name;
    const char* setting;
    uint8_t condition;
    uint16_t channel;
    uint32_t bits;
    const char* printed;
};

class MemoryTriggerTest : public ToolTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(MemoryTriggerTest, SetTakesTheConditionByNameAndTheValueInTheChannelsUnit) {
    const TriggerCase& c = GetParam();
    sim::SimInstrument& inst = sim_.Attach(0xA4D0);
    const ToolResult r = Tool({"memory", "0", "set", std::string("trigger1=") + c.setting});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_THAT(Lines(r.out), ::testing::Contains(std::string("trigger 1     ") + c.printed));
    const sim::RecordingTrigger held =
        WithMemory(inst, [](sim::MemoryModel& m) { return m.Parameters().triggers[0]; });
    EXPECT_EQ(held.status, 1u);
    EXPECT_EQ(held.condition, c.condition);
    EXPECT_EQ(held.channel, c.channel);
    EXPECT_EQ(held.value, c.bits);
    // Layout B: trigger 1 at byte 160 of the block, the condition one above.
    const std::vector<sim::CommandRecord> writes = inst.Commands("PSW");
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_GE(writes[0].bytes.size(), 3u + 168u);
    EXPECT_EQ(sim::Bytes(writes[0].bytes.begin() + 3 + 160, writes[0].bytes.begin() + 3 + 168),
              (sim::Bytes{1, static_cast<uint8_t>(c.condition + 1), static_cast<uint8_t>(c.channel),
                          0, static_cast<uint8_t>(c.bits), static_cast<uint8_t>(c.bits >> 8),
                          static_cast<uint8_t>(c.bits >> 16), static_cast<uint8_t>(c.bits >> 24)}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MemoryTriggerTest,
    ::testing::Values(TriggerCase{"Above", "channel:2:above:25.5", 0, 2, 0x41CC0000,
                                  "channel 2, above 25.5 (bits 0x41CC0000)"},
                      TriggerCase{"BelowNegative", "channel:5:below:-3", 1, 5, 0xC0400000,
                                  "channel 5, below -3 (bits 0xC0400000)"},
                      TriggerCase{"NearestFloat", "channel:0:above:0.1", 0, 0, 0x3DCCCCCD,
                                  "channel 0, above 0.1 (bits 0x3DCCCCCD)"},
                      TriggerCase{"Exponent", "channel:7:below:1e3", 1, 7, 0x447A0000,
                                  "channel 7, below 1000 (bits 0x447A0000)"},
                      // The numeric form: condition 0 or 1, the 32 bits as given.
                      TriggerCase{"NumericHex", "channel:3:0:0x41200000", 0, 3, 0x41200000,
                                  "channel 3, above 10 (bits 0x41200000)"},
                      TriggerCase{"NumericDecimal", "channel:4:1:1092616192", 1, 4, 0x41200000,
                                  "channel 4, below 10 (bits 0x41200000)"}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

TEST_F(ToolTest, MemoryTriggerThatCannotBeReadIsRefusedBeforeTheInstrumentIsAsked) {
    sim::SimInstrument& inst = sim_.Attach(0xA4D0);
    const struct {
        const char* setting;
        const char* message;
    } cases[] = {
        {"channel:2:over:5", "unknown trigger condition 'over' (above or below)\n"},
        {"channel:2:2:5", "invalid trigger condition '2'"},
        {"channel:2:above:hot", "invalid trigger value 'hot'"},
        {"channel:2:below:", "invalid trigger value ''"},
        {"channel:2:above:1e39", "trigger value '1e39' is beyond a single-precision float\n"},
        {"channel:2:above:nan", "invalid trigger value 'nan'"},
        {"channel:2:0:0x100000000", "invalid trigger value '0x100000000'"},
        {"channel:2:above", "trigger 'channel:2:above' needs channel:CH:above|below:VALUE\n"},
        {"channel:64:above:1", "invalid trigger channel '64'"},
    };
    for (const auto& c : cases) {
        const ToolResult r = Tool({"memory", "0", "set", std::string("trigger1=") + c.setting});
        EXPECT_EQ(r.exit, cli::kExitUsage) << c.setting;
        EXPECT_THAT(r.err, HasSubstr(std::string("norvak memory: ") + c.message)) << c.setting;
    }
    EXPECT_TRUE(inst.Commands().empty());
}

TEST_F(ToolTest, MemorySetRefusedByTheLibraryChangesNothing) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const ToolResult r = Tool({"memory", "0", "set", "channels=0", "interval=1s", "time=0"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(
        r.err, HasSubstr("norvak: write memory parameters: " + ErrorText(NORVAKLIB_E_MEMORY_TIME)));
    EXPECT_TRUE(inst.Commands("PSW").empty());
}

TEST_F(ToolTest, MemoryRecordingStartsRunsAndStops) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    ASSERT_EQ(
        Tool({"memory", "0", "set", "channels=0-1", "interval=100ms", "time=60s", "trigger1=off"})
            .exit,
        cli::kExitOk);
    // A new tool run knows no parameters yet; start reads them first.
    const ToolResult start = Tool({"memory", "0", "start"});
    ASSERT_EQ(start.exit, cli::kExitOk) << start.err;
    EXPECT_EQ(start.out, "recording started\n");
    EXPECT_EQ(inst.Commands("PSS").size(), 1u);
    WithMemory(inst, [](sim::MemoryModel& m) { m.AdvanceTime(1500000); });
    const ToolResult status = Tool({"memory", "0", "status"});
    ASSERT_EQ(status.exit, cli::kExitOk) << status.err;
    EXPECT_THAT(status.out, HasSubstr("recording    running, status 0x"));
    const ToolResult stop = Tool({"memory", "0", "stop"});
    ASSERT_EQ(stop.exit, cli::kExitOk) << stop.err;
    EXPECT_EQ(Tool({"memory", "0", "status"}).out, "recording    none\n");
    const size_t records = WithMemory(inst, [](sim::MemoryModel& m) {
        EXPECT_EQ(m.Series().size(), 1u);
        return m.Series().empty() ? size_t{0} : m.Series().back().RecordCount();
    });
    EXPECT_EQ(records, 15u);
}

TEST_F(ToolTest, MemoryTriggerWithoutATriggerKeyFails) {
    sim_.Attach(0x7140);
    ASSERT_EQ(Tool({"memory", "0", "set", "channels=0", "trigger1=off", "link=0"}).exit,
              cli::kExitOk);
    const ToolResult r = Tool({"memory", "0", "trigger"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.err, "norvak: trigger recording: " + ErrorText(NORVAKLIB_E_TRIGGER_KEY) +
                         " (0xE0000092)\n");
}

TEST_F(ToolTest, MemoryDeleteOneAndAll) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    ASSERT_EQ(
        Tool({"memory", "0", "set", "channels=0", "interval=1s", "time=60s", "trigger1=off"}).exit,
        cli::kExitOk);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Tool({"memory", "0", "start"}).exit, cli::kExitOk);
        WithMemory(inst, [](sim::MemoryModel& m) { m.AdvanceTime(3000000); });
        ASSERT_EQ(Tool({"memory", "0", "stop"}).exit, cli::kExitOk);
    }
    ASSERT_EQ(WithMemory(inst, [](sim::MemoryModel& m) { return m.Series().size(); }), 3u);
    const ToolResult one = Tool({"memory", "0", "delete", "1"});
    ASSERT_EQ(one.exit, cli::kExitOk) << one.err;
    EXPECT_EQ(one.out, "recording 1 deleted\n");
    ASSERT_EQ(inst.Commands("PSD").size(), 1u);
    EXPECT_EQ(inst.Commands("PSD")[0].bytes, (sim::Bytes{'P', 'S', 'D', 2}));
    EXPECT_EQ(WithMemory(inst, [](sim::MemoryModel& m) { return m.Series().size(); }), 2u);
    const ToolResult all = Tool({"memory", "0", "delete", "all"});
    ASSERT_EQ(all.exit, cli::kExitOk) << all.err;
    EXPECT_EQ(all.out, "all recordings deleted\n");
    EXPECT_EQ(WithMemory(inst, [](sim::MemoryModel& m) { return m.Series().size(); }), 0u);
}

TEST_F(ToolTest, MemoryOfAnInstrumentWithoutSeriesFails) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    sim::Identity id = inst.identity();
    id.seriesSupport = 0;
    inst.SetIdentity(id);
    const ToolResult r = Tool({"memory", "0", "start"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(r.err, HasSubstr(ErrorText(NORVAKLIB_E_NO_SERIES_SUPPORT)));
}

TEST_F(ToolTest, ScriptKeepsTheVirtualInstrumentBetweenLines) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string path = ScratchPath("norvak_script_test.nvk");
    {
        std::ofstream script(path);
        script << "# a recording\n"
                  "norvak memory 0 set channels=0 interval=10ms time=60s trigger1=off\n"
                  "\n"
                  "memory 0 start   # starts\n"
                  "sleep 0.2\n"
                  "memory 0 stop\n";
    }
    const ToolResult r = Tool({"run", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("$ norvak memory 0 start\nrecording started\n$ norvak sleep 0.2\n"
                                 "$ norvak memory 0 stop\nrecording stopped\n"));
    EXPECT_EQ(inst.Commands("PSS").size(), 1u);
    EXPECT_EQ(WithMemory(inst, [](sim::MemoryModel& m) { return m.Series().size(); }), 1u);
}

TEST_F(ToolTest, ScriptStopsAtTheFirstFailingLine) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string path = ScratchPath("norvak_script_fail.nvk");
    {
        std::ofstream script(path);
        script << "info 0\ninfo 4\nrefresh 0\n";
    }
    const ToolResult r = Tool({"run", path});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(r.err, HasSubstr(ErrorText(NORVAKLIB_E_NO_SUCH_SLOT)));
    EXPECT_THAT(r.err, HasSubstr(path + ":2 failed"));
    EXPECT_TRUE(inst.Commands("PIA").empty());
}

}  // namespace
}  // namespace norvak::test
