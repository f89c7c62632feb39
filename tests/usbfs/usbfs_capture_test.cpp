// A capture on the library's USB platform (libusb over usbfs) holds each device's
// descriptors byte for byte as the device gives them: the ones the emulated devices
// present in sysfs, of two devices with different product ids. The capture's requests
// reach no instrument as commands, and the file replays the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "capture_file.h"
#include "scratch_file.h"
#include "sim/replay.h"
#include "usbfs/usbfs_bed.h"

namespace norvak::usbfs {
namespace {

using ::testing::IsEmpty;

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
}

std::vector<std::string> Session() {
    std::vector<std::string> log;
    log.push_back("connect " + std::to_string(NorvakLib_Connect(0)));
    uint16_t count = 0;
    NorvakLib_GetNumberOfDevices(&count);
    for (uint16_t slot = 0; slot < count; ++slot) {
        DeviceParameterRecord record{};
        log.push_back("identify " + std::to_string(NorvakLib_GetDeviceParameter(slot, &record)) +
                      " " + record.DeviceName);
    }
    log.push_back("disconnect " + std::to_string(NorvakLib_Disconnect()));
    return log;
}

// The commands each instrument received since the last call, the clock's own by mnemonic
// only (they carry the time of day).
std::vector<std::string> Commands(UsbfsBed& bed) {
    std::vector<std::string> out;
    for (size_t i = 0; i < bed.Models().InstrumentCount(); ++i) {
        for (const sim::CommandRecord& c : bed.Models().Instrument(i).Commands()) {
            const bool clock = c.Mnemonic() == "PD" || c.Mnemonic() == "PT";
            out.push_back(std::to_string(i) + " " +
                          (clock ? c.Mnemonic() : std::string(c.bytes.begin(), c.bytes.end())));
        }
        bed.Models().Instrument(i).ClearCommands();
    }
    return out;
}

TEST(UsbfsCaptureTest, CaptureHoldsEachDevicesDescriptorsAsTheDeviceGivesThem) {
    ASSERT_TRUE(UsbfsBed::InMockEnvironment());
    const std::string capture = test::TempPath("descriptors.pcapng");
    UsbfsBed bed;
    bed.Attach(0x7140);
    bed.Attach(0x93B0, kBedVendor, 0x4e57);
    ASSERT_EQ(NorvakLib_SetUsbDeviceIds("1d6b:4e56,1d6b:4e57"), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    // The same session without a capture first: the commands the instruments get.
    const std::vector<std::string> plain = Session();
    const std::vector<std::string> plainCommands = Commands(bed);
    ASSERT_EQ(NorvakLib_SetCapture(capture.c_str()), NORVAKLIB_OK);
    const std::vector<std::string> recorded = Session();
    ASSERT_EQ(NorvakLib_SetCapture(nullptr), NORVAKLIB_OK);
    EXPECT_EQ(recorded, plain);
    EXPECT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded.front(), "connect 0");
    // The capture's own requests reached no instrument as commands.
    EXPECT_EQ(Commands(bed), plainCommands);
    EXPECT_THAT(bed.Unknown(), IsEmpty());
    EXPECT_THAT(bed.Models().Violations(), IsEmpty());

    const capture::Contents file = capture::ReadFile(capture);
    ASSERT_THAT(file.error, IsEmpty());
    ASSERT_EQ(file.interfaces.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        char sysfs[96];
        std::snprintf(sysfs, sizeof sysfs, "/sys/devices/pci0000:00/usb1/1-%zu/descriptors", i + 1);
        const std::vector<uint8_t> presented = FileBytes(bed.RootDir() + sysfs);
        ASSERT_GT(presented.size(), 18u + 9u);
        const std::vector<uint8_t> device(presented.begin(), presented.begin() + 18);
        const std::vector<uint8_t> head(presented.begin() + 18, presented.begin() + 27);
        const std::vector<uint8_t> configuration(presented.begin() + 18, presented.end());
        std::vector<std::vector<uint8_t>> held;
        for (const capture::Descriptor& d : file.descriptors)
            if (d.path == file.interfaces[i]) held.push_back(d.data);
        EXPECT_EQ(held, (std::vector<std::vector<uint8_t>>{device, head, configuration}));
        EXPECT_EQ(device[10] | (device[11] << 8), i == 0 ? 0x4e56 : 0x4e57);
    }

    // The run replays from the file on the virtual platform.
    std::string error;
    std::unique_ptr<sim::Replay> replay = sim::Replay::Load(capture, &error);
    ASSERT_NE(replay, nullptr) << error;
    replay->SetPace(0);
    ASSERT_EQ(NorvakLib_SetPlatform(&replay->Platform()), NORVAKLIB_OK);
    EXPECT_EQ(Session(), recorded);
    EXPECT_EQ(replay->Mismatch(), "");
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
    test::RemoveScratch({capture});
}

}  // namespace
}  // namespace norvak::usbfs
