// Connecting, the blackbox mode switch and disconnecting.
#include "fixture.h"

namespace norvak::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

using ConnectTest = LibraryTest;

TEST_F(ConnectTest, NormalModeConnectSwitchesSlotZero) {
    sim::SimInstrument& inst = Attach(0x7140);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    const auto w = inst.Commands("W");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, (Bytes{'W', 0, 0}));
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    // Connected but not identified: the device record is cleared, present.
    float takt = 1;
    EXPECT_EQ(NorvakLib_GetDeviceTakt(0, &takt), NORVAKLIB_OK);
    EXPECT_EQ(takt, 0.0f);
}

TEST_F(ConnectTest, BlackboxModeGoesOnlyToSlotZero) {
    sim::SimInstrument& first = Attach(0x7140);
    sim::SimInstrument& second = Attach(0x93B0);
    EXPECT_EQ(NorvakLib_Connect(1), NORVAKLIB_OK);
    ASSERT_EQ(first.Commands("W").size(), 1u);
    EXPECT_EQ(first.Commands("W")[0].bytes, (Bytes{'W', 1, 0}));
    EXPECT_EQ(first.OperatingMode(), 1);
    EXPECT_THAT(second.Commands("W"), IsEmpty());
}

TEST_F(ConnectTest, RefusedSwitchIsRetriedAfterTenMilliseconds) {
    sim::SimInstrument& inst = Attach(0x7140);
    inst.refuseModeSwitch = 2;
    EXPECT_EQ(NorvakLib_Connect(1), NORVAKLIB_E_BLACKBOX_MODE);
    inst.refuseModeSwitch = 2;
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NORMAL_MODE);
    const auto w = inst.Commands("W");
    ASSERT_EQ(w.size(), 4u);
    EXPECT_GE(w[1].timeUs - w[0].timeUs, 20000u);  // > 10 ms spacing + 10 ms pause
    // A refusal keeps the connection.
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    inst.refuseModeSwitch = 1;
    EXPECT_EQ(NorvakLib_Connect(1), NORVAKLIB_OK);  // the second try is accepted
}

TEST_F(ConnectTest, DisconnectSwitchesBackOnlyAfterBlackboxConnect) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect(0);
    inst.ClearCommands();
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_THAT(inst.Commands("W"), IsEmpty());
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);

    Connect(1);
    inst.ClearCommands();
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("W").size(), 1u);
    EXPECT_EQ(inst.Commands("W")[0].bytes, (Bytes{'W', 0, 0}));
    EXPECT_EQ(inst.OperatingMode(), 0);
    uint16_t count = 9;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(ConnectTest, DisconnectSwitchesBackTheInstrumentConnectSwitched) {
    sim::SimInstrument& first = Attach(0x7140);
    sim::SimInstrument& second = Attach(0x93B0);
    ConnectAndIdentify(1);  // leaves slot 1 selected
    second.ClearCommands();
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(first.OperatingMode(), 0);
    EXPECT_THAT(second.Commands("W"), IsEmpty());
}

TEST_F(ConnectTest, DisconnectErrorLineHasItsOwnFormat) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect(1);
    inst.Script("W", {Reaction::None(), Reaction::None()});
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0004), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_THAT(Trace(), Contains("NorvakLib_Disconnect(): 0xe0000041"));
    // The handles are closed whatever the switch returned.
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

TEST_F(ConnectTest, DisconnectOnAClosedLibraryClosesNothing) {
    Attach(0x7140);
    Connect();
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(sim_.OpenHandleCount(), 3u);
}

TEST_F(ConnectTest, ConnectAgainSetsEverythingUpAnew) {
    Attach(0x7140);
    ConnectAndIdentify();
    Connect();
    EXPECT_EQ(sim_.OpenHandleCount(), 3u);
    // The enumeration cleared the record: identification is needed again.
    float takt = 1;
    EXPECT_EQ(NorvakLib_GetDeviceTakt(0, &takt), NORVAKLIB_OK);
    EXPECT_EQ(takt, 0.0f);
}

TEST_F(ConnectTest, UnpluggedInstrumentIsNotFoundAgain) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.SetPlugged(false);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
    inst.SetPlugged(true);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
}

}  // namespace
}  // namespace norvak::test
