// USB capture and replay: a session on the virtual instruments written to a capture
// file, the file read back and held against the virtual driver's own request and
// command logs, the same session replayed from the file with identical results and
// trace lines, a changed command reported at its record, a file cut off mid-record,
// and the capture's refusals.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "capture_file.h"
#include "online_support.h"
#include "scratch_file.h"
#include "sim/replay.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

using capture::Call;
using capture::CallKind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Entry, error and driver request lines: every one comes from the caller's thread.
constexpr uint32_t kSessionTraceMask = 0x000E;
constexpr size_t kStreamValues = 40;  // 20 records of two channels

std::string Hex(const void* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<const uint8_t*>(p)[i]);
        s += buf;
    }
    return s;
}

std::string Line(const char* what, uint32_t result, const std::string& detail = "") {
    char buf[32];
    std::snprintf(buf, sizeof buf, " 0x%08X ", result);
    return what + std::string(buf) + detail;
}

Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The offset of each block of a pcapng file.
std::vector<size_t> BlockOffsets(const Bytes& b) {
    std::vector<size_t> offsets;
    for (size_t at = 0; at + 12 <= b.size();) {
        offsets.push_back(at);
        at += U32At(&b[at + 4]);
    }
    return offsets;
}

// The capture's lines about itself, a long text's continuation lines joined to it.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        if (l.rfind("NorvakLib capture+ ", 0) == 0)
            text += l.substr(19);
        else
            text += (text.empty() ? "" : "\n") + l;
    }
    return text;
}

// The stop's line about waiting for the acquisition thread tells only whether the thread
// had ended a moment before; it is not part of what a session does.
std::vector<std::string> WithoutThreadWaits(std::vector<std::string> lines) {
    lines.erase(std::remove(lines.begin(), lines.end(), "Wait on End of Thread"), lines.end());
    return lines;
}

class CaptureTest : public OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        path_ = TempPath("session.pcapng");
    }
    void TearDown() override {
        OnlineTest::TearDown();
        NorvakLib_SetCapture(nullptr);
        RemoveScratch({path_});
    }

    void Attach2() {
        Attach(0x7140);
        Attach(0x93B0);
        Model(sim_.Instrument(0), [](sim::OnlineFeature& f) {
            f.signals = {sim::Signal::Ramp(1.25, 0.5), sim::Signal::Constant(-42.0)};
        });
    }

    // A session of the kind a host runs; everything the library returned, one line per
    // call. `raw` is sent to slot 1 with NorvakLib_IoWrite; the stream is given up after
    // `streamSeconds`.
    std::vector<std::string> RunSession(const Bytes& raw = Text("V"), double streamSeconds = 10) {
        std::vector<std::string> log;
        NorvakLib_SetDebugMask(kSessionTraceMask);
        log.push_back(Line("connect", NorvakLib_Connect(0)));
        uint16_t count = 0;
        log.push_back(Line("count", NorvakLib_GetNumberOfDevices(&count), std::to_string(count)));
        for (uint16_t slot = 0; slot < count; ++slot) {
            DeviceParameterRecord record{};
            log.push_back(Line("identify", NorvakLib_GetDeviceParameter(slot, &record),
                               Hex(&record, sizeof record)));
            OnlineChannelConfiguration config{};
            log.push_back(Line("channels", NorvakLib_GetOnlineChannelConfiguration(slot, &config),
                               Hex(&config, sizeof config)));
        }
        log.push_back(
            Line("io write", NorvakLib_IoWrite(1, raw.data(), static_cast<uint16_t>(raw.size()))));
        uint8_t reply[100] = {};
        uint16_t got = 0;
        log.push_back(Line("io read", NorvakLib_IoRead(1, reply, &got, sizeof reply),
                           std::to_string(got) + " " + Hex(reply, got < 100 ? got : 100)));
        // A short stream: the values of the first transfers that hold 20 records.
        uint32_t flag = 0;
        const uint32_t start = NorvakLib_StartOnlineModeEx(0, 0x3, 10, 0, &flag, nullptr);
        log.push_back(Line("start", start));
        std::vector<float> values;
        const bool streamed =
            start == NORVAKLIB_OK &&
            WaitFor(
                [&] {
                    if (std::atomic_ref<uint32_t>(flag).exchange(0) == 0) return false;
                    float v[200];
                    uint16_t records = 0;
                    while (values.size() < kStreamValues &&
                           NorvakLib_GetOnlineValues(0, v, sizeof v, &records) == NORVAKLIB_OK)
                        values.insert(values.end(), v, v + 2 * records);
                    return values.size() >= kStreamValues;
                },
                streamSeconds);
        log.push_back(Line("stream", streamed ? 0 : 1, Hex(values.data(), values.size() * 4)));
        log.push_back(Line("stop", NorvakLib_StopOnlineMode(0)));
        log.push_back(Line("disconnect", NorvakLib_Disconnect()));
        NorvakLib_SetDebugMask(0);
        return log;
    }

    // Captures RunSession() into path_; returns its log.
    std::vector<std::string> CaptureSession() {
        Attach2();
        sim_.ClearTrace();
        EXPECT_EQ(NorvakLib_SetCapture(path_.c_str()), NORVAKLIB_OK);
        // The file written is named in the trace, whatever the trace mask.
        EXPECT_EQ(Joined(sim_.TraceLines()), "NorvakLib capture: writing " + path_);
        sim_.ClearTrace();
        std::vector<std::string> log = RunSession();
        EXPECT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
        return log;
    }

    // Installs a replay of `path`; it lives until the fixture has put the built-in
    // platform back.
    sim::Replay* Replay(const std::string& path) {
        std::string error;
        replay_ = sim::Replay::Load(path, &error);
        EXPECT_NE(replay_, nullptr) << error;
        if (replay_) {
            EXPECT_EQ(NorvakLib_SetPlatform(&replay_->Platform()), NORVAKLIB_OK);
        }
        return replay_.get();
    }

    std::string path_;
    std::unique_ptr<sim::Replay> replay_;
};

TEST_F(CaptureTest, FileHoldsEveryDriverRequestAndCommandAsTheDriverSawThem) {
    const std::vector<std::string> log = CaptureSession();
    ASSERT_EQ(log.front(), Line("connect", 0));
    const capture::Contents file = capture::ReadFile(path_);
    ASSERT_THAT(file.error, IsEmpty());
    ASSERT_FALSE(file.truncated);

    // One interface per device path, the paths the driver enumerated.
    ASSERT_EQ(file.interfaces.size(), 2u);
    std::vector<std::string> paths;
    for (const Call& c : file.calls) {
        ASSERT_TRUE(c.complete) << "record " << c.requestRecord;
        if (c.kind == CallKind::kInterfacePath && c.result == 1)
            paths.emplace_back(c.data.begin(), c.data.end());
    }
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(file.interfaces[0], paths[0]);
    EXPECT_EQ(file.interfaces[1], paths[1]);

    // The driver got the capture's own descriptor requests besides the library's: for each
    // instrument at its first open, the device descriptor, the configuration's first 9
    // bytes and the whole configuration. The file holds their answers as descriptors,
    // never as calls.
    std::vector<sim::RequestRecord> requests;
    std::vector<std::string> own;
    for (const sim::RequestRecord& r : sim_.Requests()) {
        if (r.code == kIoctlGetDescriptor && r.input.size() == 8 && r.input[4] != 3)
            own.push_back(std::to_string(r.instrument) + ": type " + std::to_string(r.input[4]) +
                          ", " + std::to_string(r.outSize) + " bytes");
        else
            requests.push_back(r);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"0: type 1, 18 bytes", "0: type 2, 9 bytes",
                                             "0: type 2, 39 bytes", "1: type 1, 18 bytes",
                                             "1: type 2, 9 bytes", "1: type 2, 39 bytes"}));
    const Bytes device = sim::UsbDeviceDescriptor(), config = sim::UsbConfigurationDescriptor();
    std::vector<std::string> described;
    for (const capture::Descriptor& d : file.descriptors)
        described.push_back(d.path + " " + Hex(d.data.data(), d.data.size()));
    const std::string config9 = Hex(config.data(), 9);
    EXPECT_EQ(described,
              (std::vector<std::string>{
                  paths[0] + " " + Hex(device.data(), device.size()), paths[0] + " " + config9,
                  paths[0] + " " + Hex(config.data(), config.size()),
                  paths[1] + " " + Hex(device.data(), device.size()), paths[1] + " " + config9,
                  paths[1] + " " + Hex(config.data(), config.size())}));

    // The library's I/O control requests, in order, with their input bytes and results.
    std::vector<const Call*> ioctls;
    for (const Call& c : file.calls)
        if (c.kind == CallKind::kDeviceIoControl) ioctls.push_back(&c);
    ASSERT_EQ(ioctls.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(ioctls[i]->code, requests[i].code) << "request " << i;
        EXPECT_EQ(ioctls[i]->input, requests[i].input) << "request " << i;
        EXPECT_EQ(ioctls[i]->outSize, requests[i].outSize) << "request " << i;
        EXPECT_EQ(ioctls[i]->result != 0, requests[i].ok) << "request " << i;
    }

    // Each instrument's commands are the bytes written on its handles, in order.
    std::map<uint32_t, size_t> instrumentOf;  // handle number -> instrument
    for (const Call& c : file.calls)
        if (c.kind == CallKind::kCreateFile && c.result)
            instrumentOf[c.handle] =
                std::string(c.input.begin(), c.input.end()) == paths[0] ? 0 : 1;
    std::vector<Bytes> written[2];
    for (const Call& c : file.calls) {
        if (c.kind == CallKind::kWriteFile ||
            (c.kind == CallKind::kDeviceIoControl && c.code == kIoctlVendorOutRequest)) {
            ASSERT_EQ(c.count, c.data.size());
            written[instrumentOf.at(c.handle)].push_back(c.data);
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        std::vector<Bytes> commands;
        for (const sim::CommandRecord& r : sim_.Instrument(i).Commands())
            commands.push_back(r.bytes);
        EXPECT_EQ(written[i], commands) << "instrument " << i;
    }
    // The stream came in on the reply pipe.
    size_t reads = 0;
    for (const Call& c : file.calls) reads += c.kind == CallKind::kReadFile && c.count > 0;
    EXPECT_GE(reads, 3u);
}

TEST_F(CaptureTest, ReplayGivesTheSameResultsAndTraceLines) {
    const std::vector<std::string> original = CaptureSession();
    const std::vector<std::string> originalTrace = sim_.TraceLines();
    ASSERT_FALSE(originalTrace.empty());
    sim::Replay* replay = Replay(path_);
    ASSERT_NE(replay, nullptr);
    const std::vector<std::string> again = RunSession();
    EXPECT_EQ(replay->Mismatch(), "");
    EXPECT_EQ(again, original);
    EXPECT_EQ(WithoutThreadWaits(replay->TraceLines()), WithoutThreadWaits(originalTrace));
    EXPECT_EQ(replay->Notes(), "");
    // Every recorded call was asked for (stream reads of the recorded run past the
    // stop aside, which are dropped).
    EXPECT_EQ(replay->Remaining(), 0u);
}

TEST_F(CaptureTest, ChangedCommandStopsTheReplayAtItsRecord) {
    CaptureSession();
    const capture::Contents file = capture::ReadFile(path_);
    uint32_t record = 0;
    for (const Call& c : file.calls)
        if (c.kind == CallKind::kWriteFile && c.data == Text("V")) record = c.requestRecord;
    ASSERT_NE(record, 0u);
    sim::Replay* replay = Replay(path_);
    ASSERT_NE(replay, nullptr);
    const std::vector<std::string> log = RunSession(Text("W"), 0.2);
    EXPECT_THAT(replay->Mismatch(),
                HasSubstr("record " + std::to_string(record) + ": expected WriteFile"));
    EXPECT_THAT(replay->Mismatch(), HasSubstr("(1 bytes: 56)"));
    EXPECT_THAT(replay->Mismatch(), HasSubstr("came WriteFile"));
    EXPECT_THAT(replay->Mismatch(), HasSubstr("(1 bytes: 57)"));
    EXPECT_THAT(replay->Mismatch(),
                HasSubstr("first differing byte: 0 (expected 0x56, came 0x57)"));
    // From there on the instrument is gone for the library.
    auto at = std::find_if(log.begin(), log.end(),
                           [](const std::string& l) { return l.rfind("io write", 0) == 0; });
    ASSERT_NE(at, log.end());
    EXPECT_EQ(*at, Line("io write", NORVAKLIB_E_USB_COMMUNICATION));
}

TEST_F(CaptureTest, FileCutMidRecordIsReadUpToItsLastWholeRecord) {
    const std::vector<std::string> original = CaptureSession();
    const Bytes bytes = FileBytes(path_);
    const capture::Contents whole = capture::Read(bytes.data(), bytes.size());
    ASSERT_FALSE(whole.truncated);
    // Cut inside the first record after the identification of both slots: the raw write.
    uint32_t lastOfIdentification = 0;
    for (const Call& c : whole.calls)
        if (c.kind == CallKind::kWriteFile && c.data == Text("V"))
            lastOfIdentification = c.requestRecord - 1;
    ASSERT_GT(lastOfIdentification, 0u);
    const std::vector<size_t> offsets = BlockOffsets(bytes);
    // Blocks that are no records: the section header and the two interfaces.
    size_t block = 0;
    for (uint32_t records = 0; block < offsets.size(); ++block) {
        const uint32_t type = U32At(&bytes[offsets[block]]);
        if (type == capture::kEnhancedPacketBlock) ++records;
        if (records == lastOfIdentification + 1) break;
    }
    ASSERT_LT(block, offsets.size());
    const size_t cut = offsets[block] + 13;
    const capture::Contents part = capture::Read(bytes.data(), cut);
    EXPECT_TRUE(part.truncated);
    EXPECT_THAT(part.error, IsEmpty());
    EXPECT_EQ(part.records, lastOfIdentification);

    // The replay runs the session up to there and says where the capture ended.
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(cut));
    }
    sim::Replay* replay = Replay(path_);
    ASSERT_NE(replay, nullptr);
    const std::vector<std::string> log = RunSession(Text("V"), 0.2);
    EXPECT_EQ(replay->Mismatch(), "");
    EXPECT_THAT(replay->Notes(),
                HasSubstr("the capture is cut off after record " +
                          std::to_string(lastOfIdentification) + ", its last whole record"));
    // Connect, count and the identification of both slots: as recorded.
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 6),
              std::vector<std::string>(original.begin(), original.begin() + 6));
    EXPECT_EQ(log[6], Line("io write", NORVAKLIB_E_USB_COMMUNICATION));
}

TEST_F(CaptureTest, UnwritableFileIsReportedOnceAndChangesNothing) {
    Attach2();
    const std::string bad =
        (std::filesystem::temp_directory_path() / "no-such-dir" / "x.pcapng").string();
    sim_.ClearTrace();
    EXPECT_EQ(NorvakLib_SetCapture(bad.c_str()), NORVAKLIB_E_PARAMETER);
    const std::vector<std::string> trace = sim_.TraceLines();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(
        trace[0],
        ("NorvakLib capture: cannot create " + bad + ": No such file or directory").substr(0, 99));
    // The same from the environment at the open: reported, and the open goes on.
    static std::string setting;
    setting = "NORVAKLIB_CAPTURE=" + bad;
    putenv(setting.data());
    NorvakLib_Close();
    sim_.ClearTrace();
    EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    static char clear[] = "NORVAKLIB_CAPTURE=";
    putenv(clear);
    EXPECT_EQ(sim_.TraceLines(), trace);
    sim_.ClearTrace();
    const std::vector<std::string> log = RunSession();
    EXPECT_EQ(log.front(), Line("connect", 0));
    EXPECT_EQ(log.back(), Line("disconnect", 0));
    for (const std::string& l : sim_.TraceLines())
        EXPECT_THAT(l, ::testing::Not(HasSubstr("capture")));
}

TEST_F(CaptureTest, EnvironmentStartsTheCaptureAtTheOpen) {
    Attach2();
    static std::string setting;
    setting = "NORVAKLIB_CAPTURE=" + path_;
    putenv(setting.data());
    NorvakLib_Close();
    EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    static char clear[] = "NORVAKLIB_CAPTURE=";
    putenv(clear);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    // The file is readable while the capture still runs: each record is flushed.
    const capture::Contents file = capture::ReadFile(path_);
    EXPECT_THAT(file.error, IsEmpty());
    EXPECT_FALSE(file.truncated);
    size_t creates = 0;
    for (const Call& c : file.calls) creates += c.kind == CallKind::kCreateFile;
    EXPECT_EQ(creates, 6u);  // three handles on each instrument
}

TEST_F(CaptureTest, RefusedWhileOnlineModeRunsAndPlatformChangesKeepItRunning) {
    Online(0x7140);
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x3, 10, 0, &flag, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetCapture(path_.c_str()), NORVAKLIB_E_ONLINE_ACTIVE);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetCapture(path_.c_str()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x3, 10, 0, &flag, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_E_ONLINE_ACTIVE);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    // A new platform goes in under the capture: closing the old handles is recorded.
    ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    const capture::Contents file = capture::ReadFile(path_);
    ASSERT_THAT(file.error, IsEmpty());
    size_t closes = 0;
    for (const Call& c : file.calls) closes += c.kind == CallKind::kCloseHandle && c.result;
    EXPECT_EQ(closes, 3u);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace norvak::test
