// --capture and --replay: a session of the tool's commands on virtual instruments
// captured, and the same command lines replayed from the capture print what the
// recorded run printed; a changed command line is reported at the record that differs.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "capture_file.h"
#include "scratch_file.h"
#include "sim/virtual_bench.h"
#include "tool_fixture.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A firmware file for the 0x7140 with version text `version`.
std::string FirmwareFile(const std::string& path, const std::string& version) {
    std::string image;
    for (size_t i = 0; i < 16; ++i) image += static_cast<char>(3 + 7 * i);
    image += "_QV_DeviceKennung:KR7140";
    image += std::string(8, '\x0B');
    image += "_QV_Version:" + version + '\0';
    for (size_t i = 0; image.size() < 2000; ++i) image += static_cast<char>(29 + 7 * i);
    std::ofstream(path, std::ios::binary) << image;
    return path;
}

class CaptureToolTest : public ToolTest {
protected:
    void SetUp() override {
        capture_ = TempPath("session.pcapng");
        script_ = TempPath("session.nvk");
        firmware_ = FirmwareFile(TempPath("firmware.bin"), "2.10");
        sim_.Attach(0x7140);
        sim_.Attach(0x93B0);
    }
    void TearDown() override {
        ToolTest::TearDown();
        RemoveScratch({capture_, script_, firmware_});
    }
    void Script(const std::string& text) { std::ofstream(script_) << text; }

    // The tool with no instruments of the test's own: those of the replay answer.
    ToolResult Replayed(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        cli::Io io{out, err, false};
        ToolResult r;
        r.exit = cli::Run(args, io, nullptr);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    std::string capture_, script_, firmware_;
};

// Connect and identify, the channels, a short stream in normal and in high-speed mode,
// the actual values, a series recorded and downloaded, and a firmware update.
constexpr char kSession[] =
    "list\n"
    "info 1\n"
    "channels 0\n"
    "stream 0 --channels all --interval 10 --samples 25\n"
    "stream 1 --interval 1 --samples 2000\n"
    "actual 0\n"
    "memory 0 set channels=0,1 interval=100ms time=600s trigger1=off\n"
    "memory 0 start\n"
    "sleep 1.1\n"
    "memory 0 stop\n"
    "series 0\n"
    "download 0 0\n"
    "firmware 0 FIRMWARE\n"
    "info 0\n";

TEST_F(CaptureToolTest, ReplayOfASessionPrintsWhatTheRecordedRunPrinted) {
    std::string session = kSession;
    session.replace(session.find("FIRMWARE"), 8, firmware_);
    Script(session);
    // Instruments whose memories record on the wall clock, as the tool's own do.
    sim::VirtualBench bench(sim::VirtualBench::DefaultTypes());
    // The firmware's programming wait and restart pass 10 times faster; the replay keeps
    // the recorded pace.
    bench.Driver().SetClockScale(10);
    ToolResult recorded;
    {
        std::ostringstream out, err;
        cli::Io io{out, err, false};
        recorded.exit = cli::Run({"--capture", capture_, "run", script_}, io, &bench.Driver());
        recorded.out = out.str();
        recorded.err = err.str();
    }
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    // The tool names the file it captures into; the rest of what it said is the run's.
    const std::string named = "norvak: capturing into " + capture_ + "\n";
    ASSERT_EQ(recorded.err.substr(0, named.size()), named);
    recorded.err.erase(0, named.size());
    ASSERT_THAT(recorded.out, HasSubstr("updated: NORVAK DL 7140, firmware 2.10"));
    ASSERT_THAT(recorded.out, HasSubstr("$ norvak download 0 0"));

    // The capture holds the whole run, every call with its completion.
    const capture::Contents file = capture::ReadFile(capture_);
    ASSERT_THAT(file.error, IsEmpty());
    ASSERT_FALSE(file.truncated);
    size_t writes = 0;
    for (const capture::Call& c : file.calls) {
        EXPECT_TRUE(c.complete) << "record " << c.requestRecord;
        writes += c.kind == capture::CallKind::kWriteFile;
    }
    const size_t commands = bench.Driver().Instrument(0).Commands().size() +
                            bench.Driver().Instrument(1).Commands().size();
    EXPECT_EQ(writes, commands);

    const ToolResult replayed = Replayed({"--replay", capture_, "run", script_});
    EXPECT_EQ(replayed.exit, cli::kExitOk) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err);
}

TEST_F(CaptureToolTest, ChangedCommandLineIsReportedAtTheRecordThatDiffers) {
    const ToolResult recorded =
        Tool({"--capture", capture_, "stream", "0", "--interval", "10", "--samples", "10"});
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    // The start command "S" carries the interval: 10 ms recorded, 20 ms asked for now.
    uint32_t record = 0;
    for (const capture::Call& c : capture::ReadFile(capture_).calls)
        if (c.kind == capture::CallKind::kWriteFile && !c.data.empty() && c.data[0] == 'S')
            record = c.requestRecord;
    ASSERT_NE(record, 0u);
    const ToolResult replayed =
        Replayed({"--replay", capture_, "stream", "0", "--interval", "20", "--samples", "10"});
    EXPECT_EQ(replayed.exit, cli::kExitFailure);
    EXPECT_THAT(replayed.err,
                HasSubstr("norvak: replay: the run differs from the capture at record " +
                          std::to_string(record) + ": expected WriteFile"));
    EXPECT_THAT(replayed.err, HasSubstr("first differing byte: 5 (expected 0x0A, came 0x14)"));
    // The stream ends where the replay stopped: the instrument did not fall silent.
    EXPECT_THAT(replayed.err, Not(HasSubstr("no values from the instrument")));
}

// A replay that leaves the recording prints none of the command's output: what came
// before the difference would read as the recorded run's. One that matches prints it all.
TEST_F(CaptureToolTest, OutputOfAReplayThatDiffersIsNotPrinted) {
    const ToolResult recorded = Tool({"--capture", capture_, "list"});
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    // info 0 opens and connects as list did, and then asks what list never asked.
    const ToolResult other = Replayed({"--replay", capture_, "info", "0"});
    EXPECT_EQ(other.exit, cli::kExitFailure);
    EXPECT_EQ(other.out, "");
    EXPECT_THAT(other.err,
                HasSubstr("norvak: replay: the run differs from the capture at record "));
    EXPECT_THAT(other.err, HasSubstr("norvak: replay: the command's output is not printed: it is "
                                     "not the recorded run's\n"));
    const ToolResult same = Replayed({"--replay", capture_, "list"});
    EXPECT_EQ(same.exit, cli::kExitOk) << same.err;
    EXPECT_EQ(same.out, recorded.out);
    EXPECT_THAT(same.err, Not(HasSubstr("not printed")));
}

TEST_F(CaptureToolTest, EnvironmentReplayGivesAnUnchangedToolTheRecordedInstruments) {
    const ToolResult recorded = Tool({"--capture", capture_, "list"});
    ASSERT_EQ(recorded.exit, cli::kExitOk) << recorded.err;
    ASSERT_THAT(recorded.out, HasSubstr("NORVAK DL 7140"));
    static std::string setting;
    setting = "NORVAKLIB_REPLAY=" + capture_;
    putenv(setting.data());
    const ToolResult replayed = Replayed({"--usb", "list"});
    static char clear[] = "NORVAKLIB_REPLAY=";
    putenv(clear);
    EXPECT_EQ(replayed.exit, cli::kExitOk) << replayed.err;
    EXPECT_EQ(replayed.out, recorded.out);
}

TEST_F(CaptureToolTest, CaptureLimitKeepsTwoFilesAndIsCheckedAsASize) {
    const std::string dir = TempPath("ring");
    std::filesystem::create_directories(dir);
    Script([] {
        std::string lines;
        for (int i = 0; i < 24; ++i) lines += "list\n";
        return lines;
    }());
    const ToolResult run =
        Tool({"--capture-limit", "0.1", "--capture", dir + "/ring.pcapng", "run", script_});
    EXPECT_EQ(run.exit, cli::kExitOk) << run.err;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        ++files;
        EXPECT_LT(std::filesystem::file_size(e.path()), 52'000u) << e.path();
        const capture::Contents file = capture::ReadFile(e.path().string());
        EXPECT_THAT(file.error, IsEmpty()) << e.path();
    }
    EXPECT_EQ(files, 2u);
    RemoveScratch({dir});
    static char clear[] = "NORVAKLIB_CAPTURE_LIMIT=";
    putenv(clear);
    // Read as every other number of the tool: the same "invalid ..." error, and the range.
    const struct {
        const char* bad;
        const char* error;
    } cases[] = {
        {"0", "invalid capture limit in MB '0' (above 0, below 1000000000)"},
        {"-1", "invalid capture limit in MB '-1' (above 0, below 1000000000)"},
        {"1e9", "invalid capture limit in MB '1e9' (above 0, below 1000000000)"},
        {"ten", "invalid capture limit in MB 'ten'"},
        {"5MB", "invalid capture limit in MB '5MB'"},
        {"nan", "invalid capture limit in MB 'nan'"},
        {"inf", "invalid capture limit in MB 'inf'"},
        {"", "invalid capture limit in MB ''"},
    };
    for (const auto& c : cases) {
        const ToolResult usage = Tool({"--capture-limit", c.bad, "--capture", capture_, "list"});
        EXPECT_EQ(usage.exit, cli::kExitUsage) << c.bad;
        EXPECT_THAT(usage.err, HasSubstr("norvak: " + std::string(c.error) + "\n")) << c.bad;
    }
    const ToolResult joined = Tool({"list", "--capture-limit=0.0"});
    EXPECT_EQ(joined.exit, cli::kExitUsage);
    EXPECT_THAT(joined.err, HasSubstr("invalid capture limit in MB '0.0'"));
    const ToolResult missing = Tool({"list", "--capture-limit"});
    EXPECT_EQ(missing.exit, cli::kExitUsage);
    EXPECT_THAT(missing.err, HasSubstr("--capture-limit needs a size in MB"));
}

TEST_F(CaptureToolTest, UnreadableCaptureAndMissingFileAreRefused) {
    const ToolResult missing = Replayed({"--replay", TempPath("no-such.pcapng"), "list"});
    EXPECT_EQ(missing.exit, cli::kExitFailure);
    EXPECT_THAT(missing.err, HasSubstr("norvak: cannot replay "));
    EXPECT_THAT(missing.err, HasSubstr("cannot open"));
    std::ofstream(capture_) << "not a capture file at all";
    const ToolResult bad = Replayed({"--replay", capture_, "list"});
    EXPECT_EQ(bad.exit, cli::kExitFailure);
    EXPECT_THAT(bad.err, HasSubstr("not a pcapng file"));
    const ToolResult usage = Tool({"list", "--capture"});
    EXPECT_EQ(usage.exit, cli::kExitUsage);
    EXPECT_THAT(usage.err, HasSubstr("--capture needs a FILE"));
}

}  // namespace
}  // namespace norvak::test
