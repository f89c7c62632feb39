#include "fixture.h"

namespace norvak::test {

void LibraryTest::SetUp() {
    ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

void LibraryTest::TearDown() {
    // Nothing a test installed runs after its body, and an update that still runs ends
    // before the instruments it talks to are freed.
    sim_.SetSleepHook(nullptr);
    EndAnyUpdate();
    NorvakLib_Disconnect();
    NorvakLib_Close();
    // Installing the built-in platform closes whatever is still open through the sim.
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
    EXPECT_THAT(sim_.Violations(), ::testing::IsEmpty());
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
    // No work went on with a handle that had been closed under it.
    EXPECT_EQ(sim_.ClosedHandleRequests(), 0u);
}

void LibraryTest::EndAnyUpdate() {
    // The cancel accepts any attached and identified slot, and the updated slot whatever
    // is attached; it returns once the update thread has ended.
    for (uint16_t slot = 0; slot < 6; ++slot) {
        const uint32_t r = NorvakLib_CancelFirmwareUpdate(slot);
        if (r == NORVAKLIB_OK || r == NORVAKLIB_E_NO_UPDATE_RUNNING ||
            r == NORVAKLIB_E_NOT_INITIALIZED)
            return;
    }
    ADD_FAILURE() << "an update runs and no slot cancels it";
}

void LibraryTest::Connect(uint32_t mode) {
    ASSERT_EQ(NorvakLib_Connect(mode), NORVAKLIB_OK);
}

void LibraryTest::ConnectAndIdentify(uint32_t mode) {
    Connect(mode);
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    for (uint16_t slot = 0; slot < count; ++slot) {
        DeviceParameterRecord record;
        ASSERT_EQ(NorvakLib_GetDeviceParameter(slot, &record), NORVAKLIB_OK) << "slot " << slot;
    }
}

std::vector<uint32_t> LibraryTest::RequestCodes() const {
    std::vector<uint32_t> codes;
    for (const sim::RequestRecord& r : sim_.Requests()) codes.push_back(r.code);
    return codes;
}

}  // namespace norvak::test
