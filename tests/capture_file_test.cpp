// The capture file on its own and under the library: a path in use gets a file of its
// own beside it and nothing is overwritten, every packet carries the wall clock in
// microseconds on the virtual platform too, the host's capture wins over the
// environment's, the files the replay cannot use are refused with the reason, and a long
// capture replays in a window of a few calls.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "capture_file.h"
#include "online_support.h"
#include "scratch_file.h"
#include "sim/replay.h"

namespace norvak::test {
namespace {

using capture::Call;
using capture::CallKind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// A scratch folder of this test alone, removed with all it holds.
class ScratchDir {
public:
    ScratchDir() : path_(TempPath("capture")) { fs::create_directories(path_); }
    ~ScratchDir() { RemoveScratch({path_.string()}); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The names of the files in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Call WholeCall(uint32_t index) {
    Call c;
    c.kind = CallKind::kInterfacePath;
    c.code = index;
    c.outSize = 256;
    c.result = 1;
    c.data = Text("\\\\?\\usb#" + std::to_string(index));
    c.requestMicros = 1000 + index;
    c.completionMicros = 1001 + index;
    return c;
}

Call Write(uint32_t handle, const std::string& bytes) {
    Call c;
    c.kind = CallKind::kWriteFile;
    c.handle = handle;
    c.outSize = static_cast<uint32_t>(bytes.size());
    c.data = Text(bytes);
    c.result = 1;
    c.count = c.outSize;
    return c;
}

// The blocks of a pcapng file: type and offset.
struct Block {
    uint32_t type;
    size_t at;
};
std::vector<Block> Blocks(const Bytes& b) {
    std::vector<Block> blocks;
    for (size_t at = 0; at + 12 <= b.size();) {
        blocks.push_back({U32At(&b[at]), at});
        const uint32_t total = U32At(&b[at + 4]);
        if (total < 12) break;
        at += total;
    }
    return blocks;
}

// The value of option `code` of an interface description at `at`; empty when it has none.
Bytes InterfaceOption(const Bytes& b, size_t at, uint16_t code) {
    const size_t end = at + U32At(&b[at + 4]) - 4;
    for (size_t o = at + 16; o + 4 <= end;) {
        const uint16_t c = static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
        const uint16_t len = static_cast<uint16_t>(b[o + 2] | (b[o + 3] << 8));
        if (c == 0) break;
        if (c == code)
            return Bytes(b.begin() + static_cast<long>(o + 4),
                         b.begin() + static_cast<long>(o + 4 + len));
        o += 4 + ((len + 3u) & ~3u);
    }
    return {};
}

TEST(CaptureWriterTest, PathInUseGetsANameBesideItAndNothingIsOverwritten) {
    struct Case {
        std::string asked;   // relative to the scratch folder
        std::string second;  // the name the second writer gets
        std::string third;   // and the third, while both others still write
    };
    const Case cases[] = {
        {"run.pcapng", "run-20270102T030405Z.pcapng", "run-20270102T030405Z-2.pcapng"},
        {"run", "run-20270102T030405Z", "run-20270102T030405Z-2"},
        {"a.b/run", "a.b/run-20270102T030405Z", "a.b/run-20270102T030405Z-2"},
        {"a.b/.hidden", "a.b/.hidden-20270102T030405Z", "a.b/.hidden-20270102T030405Z-2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.asked);
        ScratchDir dir;
        fs::create_directories(fs::path(dir / k.asked).parent_path());
        capture::Writer first, second, third;
        ASSERT_TRUE(first.Open(dir / k.asked, "20270102T030405Z")) << first.Error();
        EXPECT_EQ(first.Path(), dir / k.asked);
        ASSERT_TRUE(second.Open(dir / k.asked, "20270102T030405Z")) << second.Error();
        EXPECT_EQ(second.Path(), dir / k.second);
        ASSERT_TRUE(third.Open(dir / k.asked, "20270102T030405Z")) << third.Error();
        EXPECT_EQ(third.Path(), dir / k.third);
        // Records of all three interleave in time; each file holds its own, whole.
        capture::Writer* writers[] = {&first, &second, &third};
        for (uint32_t i = 0; i < 30; ++i) writers[i % 3]->WriteWhole(WholeCall(i));
        for (capture::Writer* w : writers) {
            w->Close();
            EXPECT_FALSE(w->Failed()) << w->Error();
        }
        for (size_t n = 0; n < 3; ++n) {
            const capture::Contents file = capture::ReadFile(writers[n]->Path());
            EXPECT_THAT(file.error, IsEmpty());
            EXPECT_FALSE(file.truncated);
            ASSERT_EQ(file.calls.size(), 10u);
            for (size_t i = 0; i < 10; ++i) EXPECT_EQ(file.calls[i].code, 3 * i + n);
        }
    }
}

TEST(CaptureWriterTest, ExistingFileIsKeptAndAFailedCreateSaysWhy) {
    ScratchDir dir;
    const Bytes earlier = Text("an earlier capture the engineer still needs");
    WriteBytes(dir / "x.pcapng", earlier);
    capture::Writer w;
    ASSERT_TRUE(w.Open(dir / "x.pcapng", "20270102T030405Z"));
    EXPECT_EQ(w.Path(), dir / "x-20270102T030405Z.pcapng");
    w.Close();
    EXPECT_EQ(FileBytes(dir / "x.pcapng"), earlier);

    capture::Writer bad;
    EXPECT_FALSE(bad.Open(dir / "no-such-folder/x.pcapng", "20270102T030405Z"));
    EXPECT_TRUE(bad.Failed());
    EXPECT_EQ(bad.Error(),
              "cannot create " + (dir / "no-such-folder/x.pcapng") + ": No such file or directory");
}

// The files the replay cannot use are refused at the load, with what is missing.
TEST(CaptureReaderTest, FilesThatCannotBeReplayedAreRefusedWithTheReason) {
    ScratchDir dir;
    // A capture with one whole call that is not a connect, and one with a connect.
    Bytes noConnect, connect;
    {
        capture::Writer w;
        ASSERT_TRUE(w.Open(dir / "no-connect.pcapng", "T"));
        const uint32_t iface = w.Interface("\\\\?\\usb#dev");
        Call c = Write(1, "V");
        const uint64_t irp = w.WriteRequest(c, iface, 0x01);
        w.WriteCompletion(irp, c, iface, 0x01);
        w.Close();
        noConnect = FileBytes(w.Path());
        capture::Writer v;
        ASSERT_TRUE(v.Open(dir / "connect.pcapng", "T"));
        Call list;
        list.kind = CallKind::kInterfaceList;
        list.result = 1;
        v.WriteWhole(list);
        v.Close();
        connect = FileBytes(v.Path());
    }
    const std::vector<Block> blocks = Blocks(connect);
    ASSERT_EQ(blocks.size(), 3u);  // section header, calls interface, the call
    Bytes oversized = Bytes(connect.begin(), connect.begin() + static_cast<long>(blocks[2].at));
    for (uint8_t b : {0x06, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0x7F}) oversized.push_back(b);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"empty", {}, "the file is empty"},
        {"zeros", Bytes(65536, 0), "not a pcapng file"},
        {"text", Text("not a capture file at all"), "not a pcapng file"},
        {"cut in the section header", Bytes(connect.begin(), connect.begin() + 10),
         "the file ends inside its section header"},
        {"section header only",
         Bytes(connect.begin(), connect.begin() + static_cast<long>(blocks[1].at)),
         "no records of NorvakLib"},
        {"no call", Bytes(connect.begin(), connect.begin() + static_cast<long>(blocks[2].at)),
         "no call of NorvakLib"},
        {"no connect", noConnect,
         "it holds no connect: the capture began after the instruments "
         "were connected (its first call, record 1, is WriteFile on handle 1"},
        {"a block of 2 GB", oversized, "record 1: a block of 2147483632 bytes, longer than any"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WriteBytes(dir / "file.pcapng", k.bytes);
        std::string error;
        EXPECT_EQ(sim::Replay::Load(dir / "file.pcapng", &error), nullptr);
        EXPECT_THAT(error, HasSubstr(k.reason));
    }
    std::string error;
    EXPECT_EQ(sim::Replay::Load(dir / "missing.pcapng", &error), nullptr);
    EXPECT_EQ(error, "cannot open " + (dir / "missing.pcapng") + ": No such file or directory");
    WriteBytes(dir / "file.pcapng", connect);
    EXPECT_NE(sim::Replay::Load(dir / "file.pcapng", &error), nullptr) << error;
#if defined(__linux__)
    // An endless file is read no further than its first block.
    EXPECT_EQ(sim::Replay::Load("/dev/zero", &error), nullptr);
    EXPECT_THAT(error, HasSubstr("not a pcapng file"));
#endif
}

class CaptureSessionTest : public OnlineTest {
protected:
    void TearDown() override {
        OnlineTest::TearDown();
        NorvakLib_SetCapture(nullptr);
        static char clear[] = "NORVAKLIB_CAPTURE=";
        putenv(clear);
    }
    // Connect, `exchanges` raw command round trips on slot 0, disconnect.
    static void Session(int exchanges) {
        ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
        for (int i = 0; i < exchanges; ++i) {
            const uint8_t v = 'V';
            ASSERT_EQ(NorvakLib_IoWrite(0, &v, 1), NORVAKLIB_OK);
            uint8_t reply[100];
            uint16_t got = 0;
            ASSERT_EQ(NorvakLib_IoRead(0, reply, &got, sizeof reply), NORVAKLIB_OK);
        }
        ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    }
    ScratchDir dir_;
};

TEST_F(CaptureSessionTest, SecondSessionOnAPathKeepsTheFirstAndBothReplay) {
    Attach(0x7140);
    const std::string path = dir_ / "session.pcapng";
    for (int run = 0; run < 2; ++run) {
        sim_.ClearTrace();
        ASSERT_EQ(NorvakLib_SetCapture(path.c_str()), NORVAKLIB_OK);
        Session(2 + run);
        ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
        const std::vector<std::string> trace = sim_.TraceLines();
        ASSERT_FALSE(trace.empty());
        EXPECT_THAT(trace[0], HasSubstr("NorvakLib capture: writing "));
    }
    const std::vector<std::string> names = dir_.Names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "session.pcapng");
    EXPECT_EQ(names[0].rfind("session-", 0), 0u);
    // Each file holds its own session: 2 and 3 commands written.
    for (size_t n = 0; n < 2; ++n) {
        const capture::Contents file = capture::ReadFile(dir_ / names[n]);
        EXPECT_THAT(file.error, IsEmpty());
        size_t writes = 0;
        for (const Call& c : file.calls)
            writes += c.kind == CallKind::kWriteFile && c.data == Text("V");
        EXPECT_EQ(writes, n == 1 ? 2u : 3u);
    }
}

TEST_F(CaptureSessionTest, PacketsCarryTheWallClockInMicrosecondsOnTheVirtualPlatform) {
    Attach(0x7140);
    const auto micros = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    // The virtual driver's tick counts from its start, far from the time of day.
    ASSERT_LT(sim_.Platform().GetTickCount(sim_.Platform().context), 100'000'000u);
    const uint64_t before = micros();
    ASSERT_EQ(NorvakLib_SetCapture((dir_ / "t.pcapng").c_str()), NORVAKLIB_OK);
    Session(1);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    const uint64_t after = micros();
    const Bytes bytes = FileBytes(dir_ / "t.pcapng");
    const std::vector<Block> blocks = Blocks(bytes);
    ASSERT_GT(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].type, capture::kSectionHeaderBlock);
    size_t packets = 0, interfaces = 0;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.type == capture::kInterfaceBlock) {
            ++interfaces;
            EXPECT_EQ(InterfaceOption(bytes, b.at, 9), Bytes{6})
                << "if_tsresol of interface " << interfaces;
            continue;
        }
        // Nothing but packets, each with its time: Wireshark's relative times hold.
        ASSERT_EQ(b.type, capture::kEnhancedPacketBlock) << "block " << i;
        const uint64_t ts =
            (static_cast<uint64_t>(U32At(&bytes[b.at + 12])) << 32) | U32At(&bytes[b.at + 16]);
        EXPECT_GE(ts + 1'000'000, before) << "block " << i;
        EXPECT_LE(ts, after + 1'000'000) << "block " << i;
        ++packets;
    }
    EXPECT_EQ(interfaces, 2u);  // the calls, the instrument
    EXPECT_GT(packets, 10u);
    // The reader gives the same times.
    const capture::Contents file = capture::ReadFile(dir_ / "t.pcapng");
    ASSERT_FALSE(file.calls.empty());
    EXPECT_GE(file.calls.front().requestMicros + 1'000'000, before);
    EXPECT_LE(file.calls.back().completionMicros, after + 1'000'000);
}

TEST_F(CaptureSessionTest, HostCaptureWinsOverTheEnvironment) {
    Attach(0x7140);
    static std::string setting;
    setting = "NORVAKLIB_CAPTURE=" + (dir_ / "env.pcapng");
    putenv(setting.data());
    ASSERT_EQ(NorvakLib_SetCapture((dir_ / "host.pcapng").c_str()), NORVAKLIB_OK);
    NorvakLib_Close();
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    Session(1);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"host.pcapng"});
    // Without a capture of the host's, the variable's runs through every open.
    NorvakLib_Close();
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    NorvakLib_Close();
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    Session(1);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"env.pcapng", "host.pcapng"}));
    const capture::Contents env = capture::ReadFile(dir_ / "env.pcapng");
    EXPECT_THAT(env.error, IsEmpty());
    ASSERT_FALSE(env.calls.empty());
    EXPECT_EQ(env.calls.front().kind, CallKind::kInterfaceList);
}

// What a host's session got: each call's result and the bytes it read.
std::vector<std::string> ResultsOf(int exchanges) {
    std::vector<std::string> log;
    log.push_back("connect " + std::to_string(NorvakLib_Connect(0)));
    DeviceParameterRecord record{};
    const uint32_t identified = NorvakLib_GetDeviceParameter(0, &record);
    std::string bytes;
    for (size_t i = 0; i < sizeof record; ++i)
        bytes += std::to_string(reinterpret_cast<const uint8_t*>(&record)[i]) + ",";
    log.push_back("identify " + std::to_string(identified) + " " + bytes);
    for (int i = 0; i < exchanges; ++i) {
        const uint8_t v = 'V';
        log.push_back("write " + std::to_string(NorvakLib_IoWrite(0, &v, 1)));
        uint8_t reply[100] = {};
        uint16_t got = 0;
        log.push_back("read " + std::to_string(NorvakLib_IoRead(0, reply, &got, sizeof reply)) +
                      " " + std::string(reinterpret_cast<const char*>(reply), got));
    }
    log.push_back("disconnect " + std::to_string(NorvakLib_Disconnect()));
    return log;
}

TEST_F(CaptureSessionTest, EnvironmentReplaysTheFileForAnUnchangedHost) {
    Attach(0x7140);
    const std::string path = dir_ / "host.pcapng";
    ASSERT_EQ(NorvakLib_SetCapture(path.c_str()), NORVAKLIB_OK);
    const std::vector<std::string> recorded = ResultsOf(2);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    ASSERT_EQ(recorded.front(), "connect 0");
    ASSERT_THAT(recorded[1], HasSubstr("identify 0 "));

    // The host as it ships: the built-in platform, which finds no instrument here.
    ASSERT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
    static std::string setting;
    setting = "NORVAKLIB_REPLAY=" + path;
    putenv(setting.data());
    NorvakLib_Close();
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(ResultsOf(2), recorded);
    // The replay goes on through the next open, as the variable's capture does; past the
    // end of the recorded run the instrument is gone.
    NorvakLib_Close();
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    // A platform the host installs wins over the variable.
    ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    NorvakLib_Close();
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    sim_.ClearRequests();
    EXPECT_EQ(ResultsOf(1).front(), "connect 0");
    EXPECT_FALSE(RequestCodes().empty());
    static char clear[] = "NORVAKLIB_REPLAY=";
    putenv(clear);
}

TEST_F(CaptureSessionTest,
       SizeLimitKeepsTheNewestSessionsInTwoFilesThatReplayFromTheirFirstConnect) {
    Attach(0x7140);
    static std::string setting;
    setting = "NORVAKLIB_CAPTURE_LIMIT=0.1";  // 100 kB: two files of 50 kB, a few sessions each
    putenv(setting.data());
    ASSERT_EQ(NorvakLib_SetCapture((dir_ / "ring.pcapng").c_str()), NORVAKLIB_OK);
    static char clear[] = "NORVAKLIB_CAPTURE_LIMIT=";
    putenv(clear);
    constexpr int kSessions = 24;
    for (int i = 0; i < kSessions; ++i) Session(3);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    // The newest two files are left; each came to its limit at most a record past it.
    std::vector<std::string> names = dir_.Names();
    ASSERT_EQ(names.size(), 2u);
    // Older first (by the time of its first packet).
    const auto firstTime = [&](const std::string& name) {
        const capture::Contents file = capture::ReadFile(dir_ / name);
        return file.calls.empty() ? 0 : file.calls.front().requestMicros;
    };
    if (firstTime(names[0]) > firstTime(names[1])) std::swap(names[0], names[1]);
    std::vector<size_t> connects;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_LT(fs::file_size(dir_ / name), 50'000u + 2'000u);
        const capture::Contents file = capture::ReadFile(dir_ / name);
        EXPECT_THAT(file.error, IsEmpty());
        EXPECT_FALSE(file.truncated);
        size_t n = 0;
        for (const Call& c : file.calls) n += c.kind == CallKind::kInterfaceList;
        connects.push_back(n);
    }
    // Each replays from its first connect: the sessions it holds from there on.
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(names[k]);
        ASSERT_GE(connects[k], 1u);
        std::string error;
        std::unique_ptr<sim::Replay> replay = sim::Replay::Load(dir_ / names[k], &error);
        ASSERT_NE(replay, nullptr) << error;
        replay->SetPace(0);
        ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
        // The last session of the older file may go on in the newer one.
        const size_t whole = k == 0 ? connects[k] - 1 : connects[k];
        for (size_t i = 0; i < whole; ++i) Session(3);
        ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
        EXPECT_EQ(replay->Mismatch(), "");
    }
}

TEST_F(CaptureSessionTest, LongCaptureReplaysInAWindowOfAFewCalls) {
    Attach(0x7140);
    constexpr int kExchanges = 400;
    ASSERT_EQ(NorvakLib_SetCapture((dir_ / "long.pcapng").c_str()), NORVAKLIB_OK);
    Session(kExchanges);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    const capture::Contents file = capture::ReadFile(dir_ / "long.pcapng");
    ASSERT_GT(file.calls.size(), static_cast<size_t>(2 * kExchanges));

    std::string error;
    std::unique_ptr<sim::Replay> replay = sim::Replay::Load(dir_ / "long.pcapng", &error);
    ASSERT_NE(replay, nullptr) << error;
    replay->SetPace(0);
    ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
    Session(kExchanges);
    ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    EXPECT_EQ(replay->Mismatch(), "");
    EXPECT_EQ(replay->Remaining(), 0u);
    // The connect's calls and a few ahead: far fewer than the file holds.
    EXPECT_LT(replay->PeakWindowCalls(), 64u);
    EXPECT_LT(replay->PeakWindowBytes(), 64u * 1024);
}

}  // namespace
}  // namespace norvak::test
