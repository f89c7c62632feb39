// stream and actual: live values, as a table and as CSV, compared with what the library
// returns for the same run; Ctrl-C during a stream.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "output.h"
#include "sim/channels_model.h"
#include "sim/lifelike.h"
#include "sim/online_model.h"
#include "tool_fixture.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;

// Every channel a ramp of its own, produced as fast as the host reads.
void RampSignals(sim::SimInstrument& inst) {
    inst.Locked([&] {
        sim::OnlineFeature* online = inst.Feature<sim::OnlineFeature>();
        online->fast = true;
        online->signals.clear();
        for (unsigned c = 0; c < 32; ++c)
            online->signals.push_back(sim::Signal::Ramp(10.0 * c, 0.25 + c));
    });
}

// The records a run of the library itself delivers for the same selection.
std::vector<std::vector<float>> LibraryRun(uint16_t slot, uint64_t mask, uint32_t rate,
                                           uint32_t records) {
    OnlineChannelConfiguration config{};
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(slot, &config), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartOnlineModeEx(slot, mask, rate, records, nullptr, nullptr),
              NORVAKLIB_OK);
    size_t perRecord = 0;
    for (uint64_t m = mask; m; m &= m - 1) ++perRecord;
    std::vector<std::vector<float>> out;
    std::vector<float> values(4096);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < records && std::chrono::steady_clock::now() < deadline) {
        uint16_t count = 0;
        const uint32_t r =
            NorvakLib_GetOnlineValues(slot, values.data(), values.size() * sizeof(float), &count);
        if (r == NORVAKLIB_E_NO_ONLINE_VALUES) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        EXPECT_EQ(r, NORVAKLIB_OK);
        for (uint16_t k = 0; k < count && out.size() < records; ++k)
            out.emplace_back(values.begin() + k * perRecord, values.begin() + (k + 1) * perRecord);
    }
    EXPECT_EQ(NorvakLib_StopOnlineMode(slot), NORVAKLIB_OK);
    return out;
}

std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(text)) rows.push_back(cli::SplitCsvRow(line));
    return rows;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct StreamCase {
    const char* name;
    uint16_t type;
    const char* channels;
    uint64_t mask;
    uint32_t interval;
    uint32_t samples;
};

class StreamCsvTest : public ToolTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamCsvTest, CsvHoldsTheValuesTheLibraryDelivers) {
    const StreamCase& c = GetParam();
    sim::SimInstrument& inst = sim_.Attach(c.type);
    RampSignals(inst);
    const std::string path = ScratchPath(std::string("stream_") + c.name + ".csv");
    const ToolResult r =
        Tool({"stream", "0", "--channels", c.channels, "--interval", std::to_string(c.interval),
              "--samples", std::to_string(c.samples), "--csv", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::vector<std::string>> rows = ReadCsv(FileText(path));
    ASSERT_EQ(rows.size(), 1u + c.samples);

    Library lib(sim_);
    lib.Identify(0);
    RampSignals(inst);  // the ramps start again
    inst.Locked([&] { inst.Feature<sim::OnlineFeature>()->sequence = 0; });
    const std::vector<std::vector<float>> expected = LibraryRun(0, c.mask, c.interval, c.samples);
    ASSERT_EQ(expected.size(), c.samples);
    OnlineChannelConfiguration config{};
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    std::vector<std::string> header{"time [s]"};
    for (unsigned i = 0; i < 32; ++i)
        if (c.mask >> i & 1) {
            const std::string unit =
                cli::InstrumentText(config.Channels[i].Unit, sizeof config.Channels[i].Unit);
            header.push_back(std::string(config.Channels[i].Name) +
                             (unit.empty() ? "" : " [" + unit + "]"));
        }
    EXPECT_EQ(rows[0], header);
    for (uint32_t k = 0; k < c.samples; ++k) {
        const std::vector<std::string>& row = rows[k + 1];
        ASSERT_EQ(row.size(), header.size()) << k;
        EXPECT_DOUBLE_EQ(std::strtod(row[0].c_str(), nullptr), k * c.interval / 1000.0) << k;
        for (size_t i = 1; i < row.size(); ++i)
            EXPECT_EQ(std::strtof(row[i].c_str(), nullptr), expected[k][i - 1])
                << "record " << k << " column " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamCsvTest,
    ::testing::Values(StreamCase{"Normal", 0x7140, "A1,A3,F2", 0x205, 100, 40},
                      StreamCase{"AllChannels", 0x7140, "all", 0x3FFFF, 50, 12},
                      StreamCase{"HighSpeed", 0x93B0, "a2,A4", 0xA, 2, 300}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(ToolTest, StreamTablePrintsTimestampedRowsWithNamesAndUnits) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    RampSignals(inst);
    const ToolResult r =
        Tool({"stream", "0", "--channels", "A1,A3", "--interval", "200", "--time", "1"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(Words(lines[0]), (std::vector<std::string>{"time", "[s]", "A1", "[mA]", "A3",
                                                         "[\xC2\xB0"
                                                         "C]"}));
    EXPECT_EQ(Words(lines[1])[0], "0.000");
    EXPECT_EQ(Words(lines[5])[0], "0.800");
    EXPECT_FALSE(inst.Commands("B").empty());  // online mode stopped at the end
}

TEST_F(ToolTest, StreamWithAnUnknownChannelStartsNothing) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const ToolResult r = Tool({"stream", "0", "--channels", "A1,X9"});
    EXPECT_EQ(r.exit, cli::kExitUsage);
    EXPECT_THAT(r.err, HasSubstr("no online channel 'X9' (the instrument has A1,A2,"));
    EXPECT_TRUE(inst.Commands("S").empty());
}

// A start the library refuses: its text, for a record count it refuses the limit and
// what to change, and neither a table header nor a CSV file (a file of that name from
// before stays as it was).
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;  // after "stream 0"
    const char* err;                // after the library's error line
    uint32_t code;
};

class StreamRefusedTest : public ToolTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StreamRefusedTest, FailsWithTheLibrarysTextBeforeAnyHeader) {
    const RefusedCase& c = GetParam();
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", c.code);
    const std::string expected =
        "norvak: start online mode: " + ErrorText(c.code) + " (" + code + ")\n" + c.err;
    for (const bool csv : {false, true}) {
        SCOPED_TRACE(csv ? "csv" : "table");
        const std::string path = ScratchPath(std::string("refused_") + c.name + ".csv");
        std::vector<std::string> args{"stream", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (csv) {
            std::ofstream(path, std::ios::binary) << "before\n";
            args.insert(args.end(), {"--csv", path});
        }
        inst.ClearCommands();
        const ToolResult r = Tool(args);
        EXPECT_EQ(r.exit, cli::kExitFailure);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        if (csv) {
            EXPECT_EQ(FileText(path), "before\n");
        }
        // Refused before the instrument was told to start, and nothing left running.
        EXPECT_TRUE(inst.Commands("S").empty());
        EXPECT_TRUE(inst.Commands("O").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StreamRefusedTest,
    ::testing::Values(
        RefusedCase{"Rate", {"--interval", "15"}, "", NORVAKLIB_E_ONLINE_RATE},
        RefusedCase{"ContinuousAt1ms",
                    {"--interval", "1", "--continuous", "--channels", "A1,A2,A3,A4"},
                    "norvak: a continuous run every 1 ms takes at most 3 channels (4 given): "
                    "fewer channels or a longer interval, or --samples of at most 500000\n",
                    NORVAKLIB_E_ONLINE_RECORDS},
        RefusedCase{"ContinuousAt3ms",
                    {"--interval", "3", "--continuous"},
                    "norvak: a continuous run every 3 ms takes at most 9 channels (18 given): "
                    "fewer channels or a longer interval, or --samples of at most 111111\n",
                    NORVAKLIB_E_ONLINE_RECORDS},
        RefusedCase{
            "TooManySamples",
            {"--interval", "2", "--samples", "285715", "--channels", "A1,A2,A3,A4,A5,A6,A7"},
            "norvak: a run every 2 ms with 7 channels takes at most 285714 records: "
            "fewer samples, fewer channels or a longer interval\n",
            NORVAKLIB_E_ONLINE_RECORDS}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(ToolTest, StreamArgumentsAreChecked) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"stream", "0", "--samples", "5", "--time", "2"},
                                               {"stream", "0", "--time", "1", "--continuous"},
                                               {"stream", "0", "--samples", "0"},
                                               {"stream", "0", "--interval"},
                                               {"stream", "0", "--interval", "0"},
                                               {"stream", "0", "--time", "-1"},
                                               {"stream", "0", "--rate", "10"}}) {
        const ToolResult r = Tool(args);
        EXPECT_EQ(r.exit, cli::kExitUsage) << args.back();
        EXPECT_THAT(r.err, HasSubstr("usage: norvak stream SLOT")) << args.back();
    }
    EXPECT_TRUE(inst.Commands().empty());
}

TEST_F(ToolTest, CtrlCDuringAStreamStopsOnlineModeAndDisconnects) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    std::thread interrupter([&] {
        // Once the stream runs, as a user would press Ctrl-C.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inst.Commands("S").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::raise(SIGINT);
    });
    const ToolResult r =
        Tool({"stream", "0", "--channels", "A1", "--interval", "50", "--continuous"});
    interrupter.join();
    EXPECT_EQ(r.exit, cli::kExitInterrupted);
    EXPECT_THAT(r.err, HasSubstr("norvak: stopped after "));
    EXPECT_GE(Lines(r.out).size(), 2u);  // the header and at least one record
    ASSERT_EQ(inst.Commands("S").size(), 1u);
    ASSERT_FALSE(inst.Commands("B").empty());
    EXPECT_GT(inst.Commands("B").back().timeUs, inst.Commands("S").back().timeUs);
    // TearDown: the library is closed and every handle is closed, so no acquisition
    // thread can run; online mode can start again at once.
    Library lib(sim_);
    lib.Identify(0);
    OnlineChannelConfiguration config{};
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 100, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
}

TEST_F(ToolTest, ActualPrintsTheCurrentValuesTheLibraryReads) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    inst.Locked([&] {
        sim::OnlineFeature* online = inst.Feature<sim::OnlineFeature>();
        online->signals.clear();
        for (unsigned c = 0; c < 32; ++c)
            online->signals.push_back(sim::Signal::Constant(1.5 * c + 0.25));
    });
    const ToolResult r = Tool({"actual", "0", "--channels", "A2,F1,C2"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    lib.Identify(0);
    OnlineChannelConfiguration config{};
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    float values[3] = {};
    ASSERT_EQ(
        NorvakLib_GetActualValues(0, (1u << 1) | (1u << 8) | (1u << 17), values, sizeof values),
        NORVAKLIB_OK);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"A2", cli::FloatText(values[0]), "V"}));
    EXPECT_EQ(Words(lines[2]), (std::vector<std::string>{"F1", cli::FloatText(values[1]), "Hz"}));
    EXPECT_EQ(Words(lines[3]),
              (std::vector<std::string>{"C2", cli::FloatText(values[2]), "1/min"}));
}

TEST_F(ToolTest, ActualOnAFamilyInstrumentConvertsWithItsSettingsAndLeavesTheRestBlank) {
    // The family answers with the counts of its first four inputs, converted with the
    // settings of the very instrument; a fresh library has read none yet.
    sim::SimInstrument& inst = sim_.Attach(sim::MakeLifelikeInstrument(0x72A1));
    const ToolResult r = Tool({"actual", "0", "--channels", "I1,T1,P1,I2,U1"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<sim::CommandRecord> query = inst.Commands("YRA");
    ASSERT_EQ(query.size(), 1u);
    // The settings were read before the query.
    const std::vector<sim::CommandRecord> reads = inst.Commands("PKR");
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_LT(reads.back().timeUs, query[0].timeUs);
    const auto sensors = inst.Locked([&] { return inst.Feature<sim::OnlineFeature>()->sensors; });
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    const char* units[] = {"mA",
                           "\xC2\xB0"
                           "C",
                           "bar", "mA"};
    for (unsigned ch = 0; ch < 4; ++ch) {
        const std::vector<std::string> w = Words(lines[1 + ch]);
        ASSERT_EQ(w.size(), 3u) << lines[1 + ch];
        EXPECT_EQ(w[2], units[ch]);
        const double gain =
            inst.Locked([&] { return inst.Feature<sim::ChannelsModel>()->channels[ch].gain; });
        // Within one count of what the input measured then.
        EXPECT_NEAR(std::strtod(w[1].c_str(), nullptr), sensors->Value(ch, query[0].timeUs),
                    std::fabs(gain) + 0.01)
            << lines[1 + ch];
    }
    EXPECT_EQ(Words(lines[5]), (std::vector<std::string>{"U1", "-", "V"}));
}

TEST_F(ToolTest, ChannelsListsTheOnlineChannelsWithUnits) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"channels", "0", "0"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    Library lib(sim_);
    lib.Identify(0);
    OnlineChannelConfiguration config{};
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "online channels");
    size_t entries = 0;
    while (config.Channels[entries].ChannelMask != 0) ++entries;
    ASSERT_GT(entries, 2u);
    for (size_t i = 0; i < entries; ++i) {
        std::vector<std::string> want{std::to_string(i), config.Channels[i].Name};
        const std::string unit =
            cli::InstrumentText(config.Channels[i].Unit, sizeof config.Channels[i].Unit);
        if (!unit.empty()) want.push_back(unit);
        EXPECT_EQ(Words(lines[2 + i]), want);
    }
    EXPECT_EQ(lines[2 + entries], "");
    EXPECT_EQ(lines[3 + entries], "channel settings");
}

}  // namespace
}  // namespace norvak::test
