// Instruments pulled out while the library works with them, on the USB platform against
// the emulated instruments behind usbfs: the acquisition thread stops reading once its
// instrument is gone (no busy loop, a few trace lines), an exchange and a firmware update
// end at once, and the stop, disconnect, close and a connect after the instrument is
// plugged back in work. The device's file polls POLLERR as a disconnected device's does,
// and libusb's own disconnect path runs: nothing reaps the gone device afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
#include "usbfs/usbfs_bed.h"
#include "usbfs/usbfs_program_path.h"

#include <time.h>
#include <unistd.h>

namespace norvak::usbfs {
namespace {

constexpr const char* kGoneLine = "Online Thread: the instrument is gone; waiting for the stop";

// The threads of this process.
std::set<int> Threads() {
    std::set<int> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(e.path().filename().string()));
    return ids;
}

// The processor time thread `tid` has used, in seconds (0 once it has ended).
double ThreadCpuSeconds(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // The fields after the command name, which is in parentheses: state is the third
    // field of the line, utime and stime the 14th and 15th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The paths of the devices the library would take, as its scan lists them.
std::vector<std::string> ListedDevices() {
    NorvakUsbDevice devices[8];
    uint32_t count = 0;
    std::vector<std::string> paths;
    if (NorvakLib_ScanUsbDevices(devices, 8, &count) != NORVAKLIB_OK) return paths;
    for (uint32_t i = 0; i < count && i < 8; ++i)
        if (devices[i].listed) paths.emplace_back(devices[i].path);
    return paths;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The lines after the first `line` (all of them when there is none).
std::vector<std::string> After(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? lines : std::vector<std::string>(it + 1, lines.end());
}

// libusb's own disconnect path has run for the gone device: its file polled POLLERR, libusb
// reaped what was left, ended the device's transfers and took the file off its poll set, so
// nothing reaps the device any more although its handle is still open. A loop that goes on
// polling and reaping a gone device makes hundreds of reaps in the window; the disconnect
// path at most the few transfers still in flight, when it lands in the window on a loaded
// machine.
void ExpectNoMoreReapsOfTheGoneDevice(const UsbfsBed& bed) {
    const uint64_t reaps0 = bed.ReapsOfGoneDevices();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(bed.ReapsOfGoneDevices() - reaps0, 32u) << "reaps of the gone device in 200 ms";
}

// Plugged back in after a session with the gone instrument has been closed: a new device on
// the bus (at the next address), listed at once, which a new session connects to and asks.
void PlugBackInAndConnect(UsbfsBed& bed, uint16_t type, const char* path) {
    bed.Attach(type);
    ASSERT_EQ(ListedDevices(), std::vector<std::string>{path});
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    DeviceParameterRecord record;
    OnlineChannelConfiguration config;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
}

class UsbfsUnplugTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbfsBed::InMockEnvironment()) << "run this under umockdev-wrapper";
    }
    void TearDown() override {
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_NOT_OPEN);
        NorvakLib_SetPlatform(nullptr);
    }
};

struct StreamCase {
    const char* name;
    uint16_t type;
    uint32_t rate;         // below 10: high-speed mode on the bulk pipe
    const char* readLine;  // traced by every read of the acquisition thread
    // false: a kernel that cannot reap after a disconnect, so libusb ends the transfers in
    // flight itself (those the device has ended and those it has not)
    bool reapAfterDisconnect = true;
};

TEST_F(UsbfsUnplugTest, StreamWhoseInstrumentIsPulledOutStopsReadingUntilTheStop) {
    const StreamCase cases[] = {
        {"high-speed, read ahead", 0x93B0, 5, "Send IN to EP5"},
        {"high-speed, read ahead, no reap after the unplug", 0x93B0, 5, "Send IN to EP5", false},
        {"normal mode", 0x7140, 10, "Send IN to EP1"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsbfsBed bed(kPath);
        // A failed assertion leaves the case early: the session ends before the bed goes,
        // so the failure is reported instead of the bed vanishing under a running stream.
        struct EndSession {
            ~EndSession() {
                NorvakLib_StopOnlineMode(0);
                NorvakLib_Disconnect();
                NorvakLib_Close();
            }
        } endSession;
        bed.ReapAfterDisconnect(c.reapAfterDisconnect);
        sim::SimInstrument& model = bed.Attach(c.type);
        model.Locked([&] {
            auto* online = model.Feature<sim::OnlineFeature>();
            online->signals.assign(4, sim::Signal::Ramp(100, 1));
            online->fast = true;
            return 0;
        });
        ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_SetDebugMask(0x8013), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
        DeviceParameterRecord record;
        OnlineChannelConfiguration config;
        ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
        const std::set<int> before = Threads();
        uint32_t flag = 0;
        ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, c.rate, &flag, nullptr), NORVAKLIB_OK);
        std::set<int> acquisition;
        for (int tid : Threads())
            if (!before.count(tid)) acquisition.insert(tid);
        ASSERT_EQ(acquisition.size(), 1u);
        const int thread = *acquisition.begin();
        ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<uint32_t>(flag).load() == 1; }));
        if (c.rate < 10) {
            // The stream pipe is read ahead: several transfers in flight when it goes. The
            // instrument stops sending, so the transfers the library keeps submitted wait
            // for data however fast this machine answers them.
            model.Locked([&] {
                auto* online = model.Feature<sim::OnlineFeature>();
                online->fast = false;
                online->stream.intervalUs = 3'600'000'000ull;
                return 0;
            });
            ASSERT_TRUE(WaitFor([&] { return bed.UrbsInFlight(0x85) > 1; }));
        }
        bed.Unplug(0);
        ASSERT_TRUE(WaitFor([&] { return Count(bed.TraceLines(), kGoneLine) == 1; }));

        // From here on the thread waits for the stop: over at least half a second it
        // reads nothing and uses (next to) no processor time.
        const uint64_t reaps0 = bed.ReapsOfGoneDevices();
        const double cpu0 = ThreadCpuSeconds(thread);
        const double process0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu = ThreadCpuSeconds(thread) - cpu0;
        const double process = ProcessCpuSeconds() - process0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        EXPECT_LT(cpu / wall, 0.05) << cpu << " s of processor time in " << wall << " s";
        std::printf("%s: after the unplug the thread used %.1f %%, the process %.1f %% of a core\n",
                    c.name, 100 * cpu / wall, 100 * process / wall);
        // The device's file polls POLLERR, and libusb's own disconnect path takes it off
        // its poll set: the whole process (libusb's event thread, the bed's threads) is
        // quiet too. The gone line can come before libusb has finished that path, so the
        // reaps of the transfers still in flight may land after it: a handful, where a loop
        // that goes on reaping a gone device makes thousands in the half second.
        EXPECT_LE(bed.ReapsOfGoneDevices() - reaps0, 32u);
        EXPECT_LT(process / wall, 0.10) << process << " s of processor time in " << wall << " s";
        ExpectNoMoreReapsOfTheGoneDevice(bed);
        const std::vector<std::string> lines = bed.TraceLines();
        const std::vector<std::string> afterGone = After(lines, kGoneLine);
        EXPECT_EQ(Count(afterGone, c.readLine), 0u);
        EXPECT_LE(Count(lines, "USBIO-ERROR: 0000048f"), 2u);
        EXPECT_EQ(Count(lines,
                        "USB /dev/bus/usb/001/002 (1d6b:4e56): gone: plug it in and connect again"),
                  1u);
        // The reader finds no values, as after any failed read.
        float values[1000];
        uint16_t count = 0;
        while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK) {
        }
        EXPECT_EQ(NorvakLib_GetOnlineValues(0, values, sizeof values, &count),
                  NORVAKLIB_E_NO_ONLINE_VALUES);

        // "B" cannot be written to an instrument that is gone.
        EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_E_USB_COMMUNICATION);
        EXPECT_EQ(Count(bed.TraceLines(),
                        c.rate < 10 ? "Online Thread (Bulk) is ended" : "Online Thread is ended"),
                  1u);
        EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);

        // Plugged back in: a new session streams from it.
        PlugBackInAndConnect(bed, c.type, "/dev/bus/usb/001/003");
        if (HasFatalFailure()) return;
        flag = 0;
        ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, c.rate, &flag, nullptr), NORVAKLIB_OK);
        EXPECT_TRUE(WaitFor([&] { return std::atomic_ref<uint32_t>(flag).load() == 1; }));
        EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        EXPECT_THAT(bed.Unknown(), testing::IsEmpty());
        NorvakLib_SetPlatform(nullptr);
    }
}

TEST_F(UsbfsUnplugTest, ExchangeWithAnInstrumentThatIsPulledOutEndsAtOnce) {
    UsbfsBed bed(kPath);
    sim::SimInstrument& model = bed.Attach(0x7140);
    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0003), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    // The instrument takes the channel list command and then is pulled out before it
    // answers: the exchange reads once, finds it gone and asks no more.
    model.Script("K", {sim::Reaction::None(), sim::Reaction::None()});
    bed.ClearTrace();
    std::thread unplug([&] {
        WaitFor([&] {
            const auto commands = model.Commands();
            return !commands.empty() && commands.back().Mnemonic() == "K";
        });
        bed.Unplug(0);
    });
    OnlineChannelConfiguration config;
    const uint32_t r = NorvakLib_GetOnlineChannelConfiguration(0, &config);
    unplug.join();
    EXPECT_NE(r, NORVAKLIB_OK);
    const std::vector<std::string> lines = bed.TraceLines();
    // The read in flight at the unplug fails, and no read follows it.
    ASSERT_GE(Count(lines, "USBIO-ERROR: 0000048f"), 1u);
    EXPECT_EQ(Count(After(lines, "USBIO-ERROR: 0000048f"), "Send IN to EP1"), 0u);
    ExpectNoMoreReapsOfTheGoneDevice(bed);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    PlugBackInAndConnect(bed, 0x7140, "/dev/bus/usb/001/003");
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_THAT(bed.Unknown(), testing::IsEmpty());
    NorvakLib_SetPlatform(nullptr);
}

TEST_F(UsbfsUnplugTest, FirmwareUpdateWhoseInstrumentIsPulledOutEndsAtOnce) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("norvak_usbfs_unplug_fw_" + std::to_string(getpid()) + ".bin"))
                                 .string();
    {
        // A 7140 image of many blocks: the version text the update reads, then filler.
        std::string image(16, '\3');
        image += "_QV_DeviceKennung:KR7140" + std::string(8, '\13') + "_QV_Version:2.10" +
                 std::string(1, '\0');
        for (size_t i = image.size(); i < 60000; ++i)
            image.push_back(static_cast<char>(29 + 7 * i));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << image;
    }
    UsbfsBed bed(kPath);
    sim::SimInstrument& model = bed.Attach(0x7140);
    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x8003), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    // Pulled out once the instrument has taken a few blocks of the image.
    std::thread unplug([&] {
        WaitFor([&] {
            size_t blocks = 0;
            for (const auto& command : model.Commands()) blocks += command.Mnemonic() == "FP";
            return blocks >= 3;
        });
        bed.Unplug(0);
    });
    // Wait mode: the start returns when the update has ended.
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 0), NORVAKLIB_OK);
    unplug.join();
    uint32_t status = 0;
    uint16_t percent = 0;
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent),
              NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(status, NORVAKLIB_E_UPDATE_NO_RESPONSE);
    // The block in flight at the unplug fails, and no block is sent after the next one
    // that cannot be written.
    const std::vector<std::string> lines = bed.TraceLines();
    ASSERT_GE(Count(lines, "USBIO-ERROR: 0000048f"), 1u);
    EXPECT_LE(Count(After(lines, "USBIO-ERROR: 0000048f"), "Send OUT to EP1"), 2u);
    ExpectNoMoreReapsOfTheGoneDevice(bed);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    PlugBackInAndConnect(bed, 0x7140, "/dev/bus/usb/001/003");
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_THAT(bed.Unknown(), testing::IsEmpty());
    NorvakLib_SetPlatform(nullptr);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace norvak::usbfs
