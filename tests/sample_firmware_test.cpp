// The sample firmware file the build makes for the virtual 0x7140: the library reads its
// version, and an update with it runs through on the virtual instrument, which programs
// the file byte for byte and identifies with the file's version afterwards.
#include <fstream>
#include <iterator>

#include "fixture.h"
#include "sim/firmware_model.h"

namespace norvak::test {
namespace {

Bytes FileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SampleFirmwareTest : public LibraryTest {};

TEST_F(SampleFirmwareTest, ItsVersionIsReadAndTheVirtualInstrumentTakesIt) {
    const Bytes image = FileBytes(NORVAK_SAMPLE_FIRMWARE);
    ASSERT_GT(image.size(), 1000u) << NORVAK_SAMPLE_FIRMWARE;
    char version[64] = {};
    ASSERT_EQ(NorvakLib_GetFirmwareVersionFromFile(NORVAK_SAMPLE_FIRMWARE, version), NORVAKLIB_OK);
    EXPECT_STREQ(version, "2.10");

    // The instrument's restart after programming takes 16 s of its clock; ten times
    // faster it is 1.6 s, and a stall of the machine shorter than the 1.5 s that the
    // update's 15 s for a block then become does not end the update.
    sim_.SetClockScale(10);
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    DeviceParameterRecord before{};
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &before), NORVAKLIB_OK);
    EXPECT_EQ(before.FirmwareVersion, 0x0104u);
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, NORVAK_SAMPLE_FIRMWARE, 0), NORVAKLIB_OK);
    uint32_t status = 0xFFFFFFFF;
    uint16_t percent = 0xFFFF;
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent),
              NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(status, NORVAKLIB_OK);
    inst.Locked([&] {
        const sim::FirmwareModel& m = *inst.Feature<sim::FirmwareModel>();
        EXPECT_EQ(m.flashed, image);
        EXPECT_TRUE(m.back);
    });
    DeviceParameterRecord after{};
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &after), NORVAKLIB_OK);
    EXPECT_EQ(after.FirmwareVersion, 0x0210u);
}

}  // namespace
}  // namespace norvak::test
