// Opening and closing the session, the version text, the trace mask and trace lines.
#include <cstring>

#include "fixture.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using SessionTest = LibraryTest;

TEST_F(SessionTest, DebugMaskNeedsAnOpenSessionAndIsClearedByOpen) {
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    sim_.ClearTrace();

    // Refused while closed; the entry and error lines go out under the old mask.
    EXPECT_EQ(NorvakLib_SetDebugMask(0), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_THAT(Trace(), ElementsAre("NorvakLib_SetDebugMask()",
                                     "NorvakLib_SetDebugMask(): e000000308x"));

    // A successful open resets the mask: nothing is traced any more.
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    sim_.ClearTrace();
    uint16_t count = 7;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_THAT(Trace(), IsEmpty());
}

TEST_F(SessionTest, SecondOpenIsRefusedAndKeepsTablesMaskAndDevices) {
    Attach(0x7140);
    ConnectAndIdentify();
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0004), NORVAKLIB_OK);
    sim_.ClearTrace();

    EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_THAT(Trace(), ElementsAre("NorvakLib_Open(): e000000308x"));

    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    float takt = 0;
    EXPECT_EQ(NorvakLib_GetDeviceTakt(0, &takt), NORVAKLIB_OK);
    EXPECT_EQ(takt, 1e-6f);  // the identified record is still there
}

TEST_F(SessionTest, CloseIsRefusedOnAClosedSession) {
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_NOT_OPEN);
    // The mask survives the close (its own entry line went out under the old mask).
    EXPECT_THAT(Trace(), ElementsAre("NorvakLib_Close()",
                                     "NorvakLib_Close()", "NorvakLib_Close(): e000000408x"));
}

TEST_F(SessionTest, ClosedSessionRefusesInstrumentCalls) {
    Attach(0x7140);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    uint16_t count = 99;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_E_NOT_INITIALIZED);
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_E_NOT_INITIALIZED);
    const uint8_t data[1] = {'V'};
    EXPECT_EQ(NorvakLib_IoWrite(0, data, 1), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_THAT(sim_.Requests(), IsEmpty());
}

struct VersionCase {
    bool open;
    uint16_t size;
    uint32_t expected;
};

class VersionTest : public LibraryTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, CopiesTheTextOnlyWhenOpenAndItFits) {
    const VersionCase c = GetParam();
    if (!c.open) {
        ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    }
    char text[120];
    std::memset(text, 0x5A, sizeof text);
    EXPECT_EQ(NorvakLib_GetVersion(text, c.size), c.expected);
    if (c.expected == NORVAKLIB_OK) {
        EXPECT_STREQ(text, "NorvakLibrary Version 3.11  Build 042");
        EXPECT_EQ(text[38], 0x5A);  // exactly the text and its zero byte written
    } else {
        for (char ch : text) ASSERT_EQ(ch, 0x5A);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VersionTest,
    ::testing::Values(VersionCase{true, 36, NORVAKLIB_E_BUFFER_SIZE},
                      // 37 characters and the zero byte: 37 bytes would be overrun.
                      VersionCase{true, 37, NORVAKLIB_E_BUFFER_SIZE}, VersionCase{true, 38, 0},
                      VersionCase{true, 100, 0}, VersionCase{true, 0, NORVAKLIB_E_BUFFER_SIZE},
                      // The size check wins over the session check.
                      VersionCase{false, 10, NORVAKLIB_E_BUFFER_SIZE},
                      VersionCase{false, 100, NORVAKLIB_E_NOT_INITIALIZED}));

TEST_F(SessionTest, OpenThreadSafeReportsTheOpenResult) {
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_E_NOT_INITIALIZED);
}

TEST_F(SessionTest, NullCallerPointersAreRefused) {
    Attach(0x7140);
    Connect();
    uint8_t byte = 0;
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetVersion(nullptr, 100), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetDeviceParameterEx(0, nullptr, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetDeviceTakt(0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetErrorTextE(0, nullptr, 10), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_IoWrite(0, nullptr, 1), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_IoWriteEP0(0, nullptr, 1), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_IoRead(0, nullptr, &count, 1), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_IoRead(0, &byte, nullptr, 1), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_IoReadEP0(0, nullptr, &count, 1), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_FloatToBuffer(nullptr, 1.0f), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_BufferToFloat(nullptr), 0.0f);
    // Nothing reached the instrument.
    EXPECT_THAT(sim_.Instrument(0).Commands("V"), IsEmpty());
}

TEST_F(SessionTest, PlatformWithAMissingMemberIsRefused) {
    NorvakPlatform broken = sim_.Platform();
    broken.ReadFile = nullptr;
    EXPECT_EQ(NorvakLib_SetPlatform(&broken), NORVAKLIB_E_PARAMETER);
    // The platform in use is still the virtual one.
    Attach(0x7140);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
}

TEST_F(SessionTest, ChangingThePlatformClosesHandlesThroughTheOldOne) {
    Attach(0x7140);
    Connect();
    ASSERT_EQ(sim_.OpenHandleCount(), 3u);
    sim::SimDriver other;
    ASSERT_EQ(NorvakLib_SetPlatform(&other.Platform()), NORVAKLIB_OK);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
    uint16_t count = 9;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(NorvakLib_SetPlatform(&sim_.Platform()), NORVAKLIB_OK);
    EXPECT_THAT(other.Violations(), IsEmpty());
}

}  // namespace
}  // namespace norvak::test
