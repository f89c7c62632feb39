#include "fixture.h"

namespace norvak::test {

void LibraryTest::SetUp() {
    ASSERT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

void LibraryTest::TearDown() {
    NorvakLib_Disconnect();
    NorvakLib_Close();
    // Installing the built-in platform closes whatever is still open through the sim.
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
    EXPECT_THAT(sim_.Violations(), ::testing::IsEmpty());
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
    // No work went on with a handle that had been closed under it.
    EXPECT_EQ(sim_.ClosedHandleRequests(), 0u);
}

void LibraryTest::Connect(uint32_t mode) { ASSERT_EQ(NorvakLib_Connect(mode), NORVAKLIB_OK); }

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
