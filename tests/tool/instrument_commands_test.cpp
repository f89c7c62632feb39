// list, info, version, channels, filters, refresh, and what every command shares:
// usage errors, --help, library errors and --trace.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "sim/filters_model.h"
#include "tool_fixture.h"
#include "utf8.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(ToolTest, ListPrintsOneLinePerInstrumentAsTheLibraryIdentifiesIt) {
    sim_.Attach(0x7140);
    sim_.Attach(0x93B0);
    sim_.Attach(0xA4D0);
    const ToolResult r = Tool({"list"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(Words(lines[0]),
              (std::vector<std::string>{"slot", "name", "type", "firmware", "channels"}));
    Library lib(sim_);
    for (uint16_t slot = 0; slot < 3; ++slot) {
        const DeviceParameterRecord rec = lib.Identify(slot);
        char expected[160];
        std::snprintf(expected, sizeof expected, "%u %s 0x%04X %u.%02X A %u, B %u, C %u, D %u",
                      slot, rec.DeviceName, rec.TypeCode, rec.FirmwareVersion >> 8,
                      rec.FirmwareVersion & 0xFF, rec.ChannelCountA, rec.ChannelCountB,
                      rec.ChannelCountC, rec.ChannelCountD);
        std::string joined;
        for (const std::string& w : Words(lines[slot + 1]))
            joined += (joined.empty() ? "" : " ") + w;
        EXPECT_EQ(joined, expected);
    }
}

TEST_F(ToolTest, ListWithoutInstrumentsReportsTheConnectError) {
    const ToolResult r = Tool({"list"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(r.err,
                HasSubstr("connect: " + ErrorText(NORVAKLIB_E_NO_INSTRUMENT) + " (0xE0000012)"));
}

TEST_F(ToolTest, InfoPrintsTheRecordMemorySizeAndClock) {
    sim_.Attach(0x7140);
    sim_.Attach(0x93B0);
    const ToolResult r = Tool({"info", "1"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    const DeviceParameterRecord rec = lib.Identify(1);
    const uint32_t memory = NorvakLib_GetDeviceMemorySize();
    float takt = 0;
    ASSERT_EQ(NorvakLib_GetDeviceTakt(1, &takt), NORVAKLIB_OK);
    char version[64];
    ASSERT_EQ(NorvakLib_GetVersion(version, sizeof version), NORVAKLIB_OK);
    EXPECT_THAT(r.out, StartsWith(std::string("slot 1: ") + rec.DeviceName + "\n"));
    EXPECT_THAT(r.out, HasSubstr("memory size      " + std::to_string(memory) + " bytes\n"));
    EXPECT_THAT(r.out, HasSubstr("clock period     " + cli::FloatText(takt) + " s\n"));
    EXPECT_THAT(r.out, HasSubstr("library          " + std::string(version) + "\n"));
    EXPECT_THAT(r.out, HasSubstr("PGSR value       " + cli::Hex(rec.PgsrValue, 8) + "\n"));
    EXPECT_THAT(r.out,
                HasSubstr("send buffer      " + std::to_string(rec.SendBufferSize) + " bytes\n"));
    EXPECT_NE(memory, 0u);
}

TEST_F(ToolTest, InfoOfAnEmptySlotFailsWithTheLibraryText) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"info", "3"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.err, "norvak: identify slot 3: " + ErrorText(NORVAKLIB_E_NO_SUCH_SLOT) +
                         " (0xE0000013)\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolTest, VersionPrintsTheLibraryVersion) {
    const ToolResult r = Tool({"version"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out, "NorvakLibrary Version 3.11  Build 042\n");
}

// The lines of the settings table, from its header on.
std::vector<std::string> SettingsLines(const std::string& out) {
    std::vector<std::string> lines = Lines(out);
    auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("channel  type", 0) == 0;
    });
    return std::vector<std::string>(header, lines.end());
}

TEST_F(ToolTest, ChannelsPrintsEachChannelAsTheLibraryReadsIt) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"channels", "0", "0", "3", "5"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<std::string> lines = SettingsLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    Library lib(sim_);
    lib.Identify(0);
    const uint16_t channels[] = {0, 3, 5};
    for (size_t i = 0; i < 3; ++i) {
        ChannelParameters p{};
        ASSERT_EQ(NorvakLib_GetChannelParameter(0, channels[i], &p, nullptr), NORVAKLIB_OK);
        const std::vector<std::string> w = Words(lines[i + 1]);
        ASSERT_GE(w.size(), 8u) << lines[i + 1];
        EXPECT_EQ(w[0], std::to_string(channels[i]));
        EXPECT_EQ(w[1], std::to_string(p.ChannelType));
        EXPECT_EQ(w[2], p.Variable);
        EXPECT_EQ(w[3], p.Unit);
        // A frequency input holds its scale factor where an analogue input holds its range.
        const bool frequency = p.SensorType == 3 || p.ChannelType == 5;
        EXPECT_THAT(lines[i + 1], HasSubstr(frequency ? "scale " + cli::FloatText(p.RangeHigh)
                                                      : cli::FloatText(p.RangeLow) + " .. " +
                                                            cli::FloatText(p.RangeHigh)));
        if (frequency) {
            EXPECT_THAT(lines[i + 1], ::testing::Not(HasSubstr(" .. "))) << lines[i + 1];
        }
    }
    // Channel 3 of the 0x7140 is its frequency input F1.
    EXPECT_THAT(lines[2], HasSubstr(" scale ")) << r.out;
}

TEST_F(ToolTest, ChannelsWithoutAListReadsEveryCountedChannel) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"channels", "0"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    const DeviceParameterRecord rec = lib.Identify(0);
    EXPECT_EQ(SettingsLines(r.out).size(),
              1u + rec.ChannelCountA + rec.ChannelCountB + rec.ChannelCountC);
}

FilterParameters LibraryFilters(uint16_t slot) {
    FilterParameters f{};
    EXPECT_EQ(NorvakLib_GetFilterParameter(slot, &f), NORVAKLIB_OK);
    return f;
}

TEST_F(ToolTest, FiltersShowPrintsTheSettingsTheLibraryReads) {
    sim_.Attach(0x93B0);
    const ToolResult r = Tool({"filters", "0"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    lib.Identify(0);
    const FilterParameters f = LibraryFilters(0);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u + 1 + 6 + 1 + 2) << r.out;
    EXPECT_EQ(Words(lines[1]),
              (std::vector<std::string>{"hardware", "filter", std::to_string(f.HardwareFilter)}));
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(Words(lines[3 + i]),
                  (std::vector<std::string>{std::to_string(i), std::to_string(f.AverageFilter[i]),
                                            std::to_string(f.ChannelHardwareFilter[i])}));
    for (unsigned k = 0; k < 2; ++k)
        EXPECT_EQ(Words(lines[10 + k]),
                  (std::vector<std::string>{std::to_string(k), std::to_string(f.FrequencyMode[k]),
                                            std::to_string(f.GateTime[k])}));
}

TEST_F(ToolTest, FiltersSetChangesOnlyTheNamedSettings) {
    sim_.Attach(0xA4D0);
    FilterParameters before{};
    {
        Library lib(sim_);
        lib.Identify(0);
        before = LibraryFilters(0);
    }
    const ToolResult r =
        Tool({"filters", "0", "set", "average=7", "average:19=200", "mode:2=4", "gate:3=999"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    lib.Identify(0);
    const FilterParameters after = LibraryFilters(0);
    for (unsigned i = 0; i < 19; ++i) EXPECT_EQ(after.AverageFilter[i], 7u) << i;
    EXPECT_EQ(after.AverageFilter[19], 200u);
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_EQ(after.FrequencyMode[k], k == 2 ? 4u : before.FrequencyMode[k]) << k;
        EXPECT_EQ(after.GateTime[k], k == 3 ? 999u : before.GateTime[k]) << k;
    }
}

TEST_F(ToolTest, FiltersSetWithARefusedValueSendsNothing) {
    sim::SimInstrument& inst = sim_.Attach(0x93B0);
    const ToolResult r = Tool({"filters", "0", "set", "gate:1=10000"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.err, "norvak: write filters: " + ErrorText(NORVAKLIB_E_FILTER_GATE_TIME) +
                         " (0xE0000082)\n");
    EXPECT_TRUE(inst.Commands("PGW").empty());
}

TEST_F(ToolTest, FiltersOfAnInstrumentWithoutFiltersFail) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"filters", "0"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(r.err, HasSubstr(ErrorText(NORVAKLIB_E_NO_FILTER)));
}

TEST_F(ToolTest, RefreshPrintsTheInstrumentsValue) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    inst.Locked([&] { inst.Feature<sim::FiltersModel>()->state.refreshValue = 173; });
    const ToolResult r = Tool({"refresh", "0"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out, "refresh value 173\n");
    EXPECT_EQ(inst.Commands("PIA").size(), 2u);
}

TEST_F(ToolTest, RefreshRefusedFailsWithTheLibraryText) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    inst.Locked([&] { inst.Feature<sim::FiltersModel>()->state.refreshStatus = 1; });
    const ToolResult r = Tool({"refresh", "0"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.err, "norvak: refresh: " + ErrorText(NORVAKLIB_E_REJECTED) + " (0xE0000044)\n");
}

struct BadLine {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class ToolUsageTest : public ToolTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(ToolUsageTest, BadArgumentsGiveTheUsageAndTouchNoInstrument) {
    sim::SimInstrument& inst = sim_.Attach(0x93B0);
    const ToolResult r = Tool(GetParam().args);
    EXPECT_EQ(r.exit, cli::kExitUsage);
    EXPECT_THAT(r.err, HasSubstr(GetParam().message));
    EXPECT_THAT(r.err, HasSubstr("usage: norvak"));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(inst.Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ToolUsageTest,
    ::testing::Values(
        BadLine{"NoCommand", {}, "COMMAND"}, BadLine{"MissingSlot", {"info"}, "missing SLOT"},
        BadLine{"SlotTooHigh", {"info", "6"}, "invalid slot '6'"},
        BadLine{"SlotNotANumber", {"info", "x"}, "invalid slot 'x'"},
        BadLine{"ExtraArgument", {"list", "0"}, "unexpected argument 0"},
        BadLine{"UnknownOption", {"list", "--fast"}, "unknown option --fast"},
        BadLine{"TraceWithoutMask", {"--trace"}, "--trace needs a MASK"},
        BadLine{"TraceMaskNotANumber", {"--trace", "zz", "list"}, "invalid trace mask 'zz'"},
        BadLine{"UnknownSimType", {"--sim=7140,9999", "list"}, "unknown instrument type '9999'"},
        BadLine{"FilterSetWithoutSettings", {"filters", "0", "set"}, "at least one NAME=VALUE"},
        BadLine{
            "UnknownFilterAction", {"filters", "0", "toggle"}, "unknown filters action 'toggle'"},
        BadLine{"MemoryIntervalNotADuration",
                {"memory", "0", "set", "interval=fast"},
                "invalid interval 'fast'"},
        BadLine{
            "UnknownTrigger", {"memory", "0", "set", "trigger1=soon"}, "unknown trigger 'soon'"},
        BadLine{"DeleteWithoutSeries", {"memory", "0", "delete"}, "missing series number"},
        BadLine{
            "SeriesNumberTooHigh", {"memory", "0", "delete", "300"}, "invalid series number '300'"},
        BadLine{"SleepTooLong", {"sleep", "90000"}, "seconds must be 0 to 86400"},
        BadLine{"SleepNotANumber", {"sleep", "soon"}, "invalid seconds 'soon'"},
        BadLine{"RunWithoutFile", {"run"}, "missing FILE"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

// A word that is no command: its one line, the nearest command when one is close, and
// where the commands are listed; not the whole usage.
TEST_F(ToolTest, UnknownCommandPrintsOneLineAndWhereTheCommandsAre) {
    sim::SimInstrument& inst = sim_.Attach(0x93B0);
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"bogus"}, "norvak: unknown command 'bogus'\n"},
        {{"lsit"}, "norvak: unknown command 'lsit' (did you mean 'list'?)\n"},
        {{"stram", "0"}, "norvak: unknown command 'stram' (did you mean 'stream'?)\n"},
        {{"memroy", "0", "show"}, "norvak: unknown command 'memroy' (did you mean 'memory'?)\n"},
        {{"actuals", "0"}, "norvak: unknown command 'actuals' (did you mean 'actual'?)\n"},
        {{"inf"}, "norvak: unknown command 'inf' (did you mean 'info'?)\n"},
        {{"xyz"}, "norvak: unknown command 'xyz'\n"},
        // A word after --sim that is no list of type codes is the command.
        {{"--sim", "lst"}, "norvak: unknown command 'lst' (did you mean 'list'?)\n"},
    };
    for (const auto& c : cases) {
        const ToolResult r = Tool(c.args);
        EXPECT_EQ(r.exit, cli::kExitUsage) << c.args[0];
        EXPECT_EQ(r.err, std::string(c.line) + "(see norvak --help for the commands)\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(inst.Commands().empty());
}

TEST_F(ToolTest, UsageAfterTheInstrumentIsIdentifiedStillEndsTheSession) {
    sim::SimInstrument& inst = sim_.Attach(0x93B0);
    // Which filter settings exist depends on the instrument, so this one is refused late.
    const ToolResult r = Tool({"filters", "0", "set", "hardware:7=1"});
    EXPECT_EQ(r.exit, cli::kExitUsage);
    EXPECT_THAT(r.err, HasSubstr("must be below 6"));
    EXPECT_TRUE(inst.Commands("PGW").empty());
    // TearDown: library closed, no handle open.
}

TEST_F(ToolTest, EveryCommandHasItsHelp) {
    for (const cli::Command& c : cli::AllCommands()) {
        const ToolResult r = Tool({c.name, "--help"});
        EXPECT_EQ(r.exit, cli::kExitOk) << c.name;
        EXPECT_THAT(r.out, StartsWith(std::string("usage: norvak ") + c.name)) << c.name;
        EXPECT_GT(r.out.size(), std::string("usage: norvak ").size() + std::strlen(c.name) + 10)
            << c.name;
    }
    const ToolResult all = Tool({"--help"});
    EXPECT_EQ(all.exit, cli::kExitOk);
    for (const cli::Command& c : cli::AllCommands())
        EXPECT_THAT(all.out, HasSubstr(std::string("\n  ") + c.name));
}

TEST_F(ToolTest, TraceMaskReachesTheLibrary) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"list", "--trace", "0x0008"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<std::string> trace = sim_.TraceLines();
    EXPECT_THAT(trace, ::testing::Contains("NorvakLib_Connect()"));
    EXPECT_THAT(trace, ::testing::Contains("NorvakLib_GetDeviceParameter()"));
    sim_.ClearTrace();
    ASSERT_EQ(Tool({"list"}).exit, cli::kExitOk);
    EXPECT_THAT(sim_.TraceLines(), ::testing::Not(::testing::Contains("NorvakLib_Connect()")));
}

// Text for a console is passed on in whole UTF-8 characters: a character cut between two
// writes waits for its rest, and bytes that are no UTF-8 are not held back for ever.
TEST(ToolConsoleText, WholeUtf8CharactersOnly) {
    struct Case {
        std::string bytes;
        size_t whole;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"T1 [\xC2\xB0", 6},  // the degree sign whole
        {"T1 [\xC2", 4},      // its lead byte alone
        {"\xE2\x82\xAC", 3},  // the euro sign
        {"x\xE2\x82", 1},     // two of its three bytes
        {"x\xE2", 1},
        {"\xF0\x9F\x98\x80", 4},  // four bytes
        {"ab\xF0\x9F\x98", 2},
        {"\xB0", 1},  // a lone continuation byte (Latin-1 degree sign)
        {"\x80\x80\x80\x80\x80", 5},
        {"\xC2\xB0\x80", 3},  // a continuation byte too many
    };
    for (const Case& k : cases)
        EXPECT_EQ(cli::CompleteUtf8Length(k.bytes), k.whole) << testing::PrintToString(k.bytes);
}

TEST(ToolCsv, RowsReadBackAsWritten) {
    const std::vector<std::string> fields = {"t [s]", "a,b", "say \"hi\"", "", "line\nend", "°C"};
    EXPECT_EQ(cli::SplitCsvRow(cli::CsvRow(fields)), fields);
    EXPECT_EQ(cli::CsvRow({"1", "2.5"}), "1,2.5");
}

TEST(ToolText, InstrumentTextsBecomeUtf8AndStayInTheirField) {
    const char unit[4] = {'\xB0', 'C', 'x', 'y'};  // no terminator inside the field
    EXPECT_EQ(cli::InstrumentText(unit, 2),
              "\xC2\xB0"
              "C");
    EXPECT_EQ(cli::InstrumentText(unit, sizeof unit),
              "\xC2\xB0"
              "Cxy");
    EXPECT_EQ(cli::FirmwareText(0x0104), "1.04");
    EXPECT_EQ(cli::FirmwareText(0x2063), "32.63");
}

}  // namespace
}  // namespace norvak::test
