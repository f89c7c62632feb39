// The devices' descriptors in a capture: the capture asks each instrument for its device
// and configuration descriptors at its first open and writes them as the GET_DESCRIPTOR
// transfers of a bus; they are never calls of the host (not in the file's calls, not in
// the instrument's command log, not compared by a replay). A platform that does not
// answer them leaves them out and the capture goes on; a replay answers them from the
// file when a capture runs over it; a file that continues another repeats them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "capture_file.h"
#include "fixture.h"
#include "scratch_file.h"
#include "sim/forwarding_port.h"
#include "sim/replay.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

using capture::Call;
using capture::CallKind;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

std::string Hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        s += buf;
    }
    return s;
}

// A device's descriptors as the file holds them: "type/length asked: bytes".
std::vector<std::string> DescriptorsOf(const capture::Contents& file, const std::string& path) {
    std::vector<std::string> out;
    for (const capture::Descriptor& d : file.descriptors)
        if (d.path == path)
            out.push_back(std::to_string(d.type) + "/" + std::to_string(d.length) + ": " +
                          Hex(d.data));
    return out;
}

// What the virtual instrument gives: the device descriptor, the configuration's first
// 9 bytes, the whole configuration.
std::vector<std::string> VirtualDescriptors() {
    const Bytes device = sim::UsbDeviceDescriptor(), config = sim::UsbConfigurationDescriptor();
    return {"1/18: " + Hex(device), "2/9: " + Hex(Bytes(config.begin(), config.begin() + 9)),
            "2/" + std::to_string(config.size()) + ": " + Hex(config)};
}

// The device paths of the file's first handles, in the order they were opened.
std::vector<std::string> Paths(const capture::Contents& file) {
    std::vector<std::string> paths;
    for (const Call& c : file.calls) {
        const std::string path(c.input.begin(), c.input.end());
        if (c.kind == CallKind::kCreateFile && c.result &&
            std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }
    return paths;
}

class CaptureDescriptorsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir_ = TempPath("descriptors");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        NorvakLib_SetCapture(nullptr);
        ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
        LibraryTest::TearDown();
        RemoveScratch({dir_.string()});
    }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }

    // Connect, identify every slot, disconnect: the results, one line each.
    static std::vector<std::string> Session() {
        std::vector<std::string> log;
        log.push_back("connect " + std::to_string(NorvakLib_Connect(0)));
        uint16_t count = 0;
        NorvakLib_GetNumberOfDevices(&count);
        for (uint16_t slot = 0; slot < count; ++slot) {
            DeviceParameterRecord record{};
            log.push_back("identify " +
                          std::to_string(NorvakLib_GetDeviceParameter(slot, &record)) + " " +
                          record.DeviceName);
        }
        log.push_back("disconnect " + std::to_string(NorvakLib_Disconnect()));
        return log;
    }

    // The commands each instrument received, in order.
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        for (size_t i = 0; i < sim_.InstrumentCount(); ++i)
            for (const sim::CommandRecord& r : sim_.Instrument(i).Commands())
                out.push_back(std::to_string(i) + " " + Hex(r.bytes));
        return out;
    }

    fs::path dir_;
};

TEST_F(CaptureDescriptorsTest, EachInstrumentsDescriptorsAreInTheFileOnceAfterItsFirstOpen) {
    Attach(0x7140);
    Attach(0x93B0);
    // The same sessions without a capture: the commands the instruments get.
    const std::vector<std::string> plain = Session();
    const std::vector<std::string> plainCommands = Commands();
    for (size_t i = 0; i < 2; ++i) sim_.Instrument(i).ClearCommands();

    ASSERT_EQ(NorvakLib_SetCapture(File("two.pcapng").c_str()), NORVAKLIB_OK);
    EXPECT_EQ(Session(), plain);
    EXPECT_EQ(Session(), plain);  // a second connect: the devices are known already
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    // The capture's own requests never reach an instrument as commands.
    std::vector<std::string> twice = plainCommands;
    twice.insert(twice.end(), plainCommands.begin(), plainCommands.end());
    std::vector<std::string> captured = Commands();
    std::stable_sort(twice.begin(), twice.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    EXPECT_EQ(captured, twice);

    const capture::Contents file = capture::ReadFile(File("two.pcapng"));
    ASSERT_THAT(file.error, IsEmpty());
    const std::vector<std::string> paths = Paths(file);
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DescriptorsOf(file, path), VirtualDescriptors());
    }
    // Each device's right after its first handle was opened, before any later call.
    for (const capture::Descriptor& d : file.descriptors) {
        const Call* before = nullptr;
        const Call* after = nullptr;
        for (const Call& c : file.calls) {
            if (c.requestRecord < d.record) before = &c;
            if (c.requestRecord > d.record && after == nullptr) after = &c;
        }
        ASSERT_NE(before, nullptr);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(before->kind, CallKind::kCreateFile) << "record " << d.record;
        EXPECT_EQ(std::string(before->input.begin(), before->input.end()), d.path);
    }
    // No call of the file is one of them.
    for (const Call& c : file.calls) {
        if (c.kind == CallKind::kDeviceIoControl && c.code == kIoctlGetDescriptor) {
            EXPECT_EQ(c.input[4], 3) << "record " << c.requestRecord;
        }
    }
}

// A platform that answers the capture's descriptor requests as `answer` says.
struct DescriptorPort : sim::ForwardingPort {
    enum class Answer { kRefused, kAnotherType, kNothing };
    DescriptorPort(const NorvakPlatform& inner, Answer a) : ForwardingPort(inner), answer(a) {}
    NorvakPlatform Table() {
        NorvakPlatform t = ForwardingPort::Table();
        t.DeviceIoControl = [](void* c, NorvakHandle h, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
            DescriptorPort& self = Self<DescriptorPort>(c);
            const auto* b = static_cast<const uint8_t*>(in);
            self.refused = false;
            if (code != kIoctlGetDescriptor || inSize != 8 || b[4] == 3)
                return self.inner.DeviceIoControl(self.inner.context, h, code, in, inSize, out,
                                                  outSize, returned);
            ++self.asked;
            *returned = 0;
            switch (self.answer) {
                case Answer::kRefused:
                    self.refused = true;
                    return 0;
                case Answer::kAnotherType: {
                    const uint8_t string[] = {4, 3, 'N', 0};
                    std::memcpy(out, string, std::min<size_t>(outSize, sizeof string));
                    *returned = std::min<uint32_t>(outSize, sizeof string);
                    return 1;
                }
                case Answer::kNothing:
                    return 1;
            }
            return 0;
        };
        t.GetLastError = [](void* c) -> uint32_t {
            DescriptorPort& self = Self<DescriptorPort>(c);
            if (self.refused) return 87;  // what a driver says of a request it does not know
            return self.inner.GetLastError(self.inner.context);
        };
        return t;
    }
    Answer answer;
    int asked = 0;
    bool refused = false;
};

TEST_F(CaptureDescriptorsTest, PlatformThatDoesNotAnswerThemLeavesThemOutAndTheCaptureGoesOn) {
    Attach(0x7140);
    const std::vector<std::string> plain = Session();
    for (const auto answer :
         {DescriptorPort::Answer::kRefused, DescriptorPort::Answer::kAnotherType,
          DescriptorPort::Answer::kNothing}) {
        SCOPED_TRACE(static_cast<int>(answer));
        DescriptorPort port(sim_.Platform(), answer);
        const NorvakPlatform table = port.Table();
        ASSERT_EQ(NorvakLib_SetPlatform(&table), NORVAKLIB_OK);
        const std::string path = File("refused-" + std::to_string(static_cast<int>(answer)));
        sim_.ClearTrace();
        ASSERT_EQ(NorvakLib_SetCapture(path.c_str()), NORVAKLIB_OK);
        EXPECT_EQ(Session(), plain);
        EXPECT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
        // Asked for the device descriptor and the configuration's head; nothing said.
        EXPECT_EQ(port.asked, 2);
        std::string said;
        for (const std::string& line : sim_.TraceLines())
            said += line.substr(line.rfind("NorvakLib capture+ ", 0) == 0 ? 19 : 0);
        EXPECT_EQ(said, "NorvakLib capture: writing " + path);
        const capture::Contents file = capture::ReadFile(path);
        EXPECT_THAT(file.error, IsEmpty());
        EXPECT_THAT(file.descriptors, IsEmpty());
        // The file replays as any other.
        std::string error;
        std::unique_ptr<sim::Replay> replay = sim::Replay::Load(path, &error);
        ASSERT_NE(replay, nullptr) << error;
        replay->SetPace(0);
        ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
        EXPECT_EQ(Session(), plain);
        EXPECT_EQ(replay->Mismatch(), "");
        ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    }
}

TEST_F(CaptureDescriptorsTest, ReplayUnderACaptureAnswersTheCapturesOwnRequestsFromTheFile) {
    Attach(0x7140);
    Attach(0x93B0);
    ASSERT_EQ(NorvakLib_SetCapture(File("recorded.pcapng").c_str()), NORVAKLIB_OK);
    const std::vector<std::string> recorded = Session();
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    const capture::Contents original = capture::ReadFile(File("recorded.pcapng"));
    ASSERT_EQ(original.descriptors.size(), 6u);

    // The replayed run captured again: the same results, no mismatch, every recorded call
    // made, and the new file holds the same descriptors of the same devices.
    {
        std::string error;
        std::unique_ptr<sim::Replay> replay = sim::Replay::Load(File("recorded.pcapng"), &error);
        ASSERT_NE(replay, nullptr) << error;
        replay->SetPace(0);
        ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_SetCapture(File("again.pcapng").c_str()), NORVAKLIB_OK);
        EXPECT_EQ(Session(), recorded);
        ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
        EXPECT_EQ(replay->Mismatch(), "");
        EXPECT_EQ(replay->Notes(), "");
        EXPECT_EQ(replay->Remaining(), 0u);
        ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    }
    const capture::Contents again = capture::ReadFile(File("again.pcapng"));
    ASSERT_THAT(again.error, IsEmpty());
    for (const std::string& path : Paths(original))
        EXPECT_EQ(DescriptorsOf(again, path), DescriptorsOf(original, path)) << path;
    // That file replays in turn.
    {
        std::string error;
        std::unique_ptr<sim::Replay> replay = sim::Replay::Load(File("again.pcapng"), &error);
        ASSERT_NE(replay, nullptr) << error;
        replay->SetPace(0);
        ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
        EXPECT_EQ(Session(), recorded);
        EXPECT_EQ(replay->Mismatch(), "");
        ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    }

    // A file without descriptors (its platform did not answer them) under a capture: the
    // replay refuses them, the run is the recorded one, the new file has none either.
    DescriptorPort port(sim_.Platform(), DescriptorPort::Answer::kRefused);
    const NorvakPlatform table = port.Table();
    ASSERT_EQ(NorvakLib_SetPlatform(&table), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetCapture(File("bare.pcapng").c_str()), NORVAKLIB_OK);
    EXPECT_EQ(Session(), recorded);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    {
        std::string error;
        std::unique_ptr<sim::Replay> replay = sim::Replay::Load(File("bare.pcapng"), &error);
        ASSERT_NE(replay, nullptr) << error;
        replay->SetPace(0);
        ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_SetCapture(File("bare-again.pcapng").c_str()), NORVAKLIB_OK);
        EXPECT_EQ(Session(), recorded);
        ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
        EXPECT_EQ(replay->Mismatch(), "");
        EXPECT_EQ(replay->Remaining(), 0u);
        ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    }
    EXPECT_THAT(capture::ReadFile(File("bare-again.pcapng")).descriptors, IsEmpty());
}

TEST_F(CaptureDescriptorsTest, EveryFileOfASizeLimitHoldsTheDescriptors) {
    Attach(0x7140);
    static std::string setting;
    setting = "NORVAKLIB_CAPTURE_LIMIT=0.02";  // files of 10 kB
    putenv(setting.data());
    ASSERT_EQ(NorvakLib_SetCapture(File("ring.pcapng").c_str()), NORVAKLIB_OK);
    static char clear[] = "NORVAKLIB_CAPTURE_LIMIT=";
    putenv(clear);
    // Sessions of more than 10 kB each: the first file is continued and removed.
    const std::vector<std::string> first = Session();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Session(), first);
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        SCOPED_TRACE(e.path().string());
        capture::Reader reader(e.path().string());
        const capture::Contents file = capture::ReadAll(reader);
        ASSERT_THAT(file.error, IsEmpty());
        EXPECT_TRUE(reader.Continued());
        ASSERT_EQ(file.interfaces.size(), 1u);
        EXPECT_EQ(DescriptorsOf(file, file.interfaces[0]), VirtualDescriptors());
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace norvak::test
