// The command exchange, seen through the commands that use it: timing, retries,
// short transfers, stalls, failed writes and the reply buffer's contents.
#include "fixture.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ExchangeTest = LibraryTest;

TEST_F(ExchangeTest, NoReplyWaitsTheWholeTimeout) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.Script("V", {Reaction::None()});
    DeviceParameterRecord record;
    uint32_t result = 0;
    const double ms = MillisecondsOf([&] { result = NorvakLib_GetDeviceParameter(0, &record); });
    EXPECT_EQ(result, NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_GE(ms, 2000.0);
    // Identification is not repeated.
    EXPECT_EQ(inst.Commands("V").size(), 1u);
}

TEST_F(ExchangeTest, NoReplyAcrossTheTickCounterWrap) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    sim_.SetTickOffset(0xFFFFFFFFu - static_cast<uint32_t>(sim_.NowUs() / 1000) - 300);
    inst.Script("V", {Reaction::None()});
    DeviceParameterRecord record;
    uint32_t result = 0;
    const double ms = MillisecondsOf([&] { result = NorvakLib_GetDeviceParameter(0, &record); });
    EXPECT_EQ(result, NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_GE(ms, 2000.0);
}

TEST_F(ExchangeTest, WritesThatAlwaysFailAreTriedTwiceAndNothingIsRead) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    sim::Faults f;
    f.failWrites = 100;
    inst.SetFaults(f);
    const int writes = inst.WriteAttempts();
    const int reads = inst.ReadAttempts();
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_EQ(inst.WriteAttempts() - writes, 2);
    EXPECT_EQ(inst.ReadAttempts(), reads);
}

TEST_F(ExchangeTest, OneFailedWriteIsRepeatedAtOnce) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    sim::Faults f;
    f.failWrites = 1;
    inst.SetFaults(f);
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("V").size(), 1u);
}

TEST_F(ExchangeTest, StalledReplyPipeIsResetAndTheModeSwitchRetried) {
    sim::SimInstrument& inst = Attach(0x7140);
    inst.Script("W", {Reaction::Stall()});
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0003), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    const auto w = inst.Commands("W");
    ASSERT_EQ(w.size(), 2u);
    // The reset, its 50 ms pause and the switch's own 10 ms lie between the two.
    EXPECT_GE(w[1].timeUs - w[0].timeUs, 60000u);
    EXPECT_THAT(Trace(), Contains("USBIO-ERROR: e0000004"));
    EXPECT_THAT(Trace(), Contains("DeviceIoControl: IOCTL_USBIO_RESET_PIPE"));
    bool reset = false;
    for (const sim::RequestRecord& r : sim_.Requests())
        if (r.code == kIoctlResetPipe && r.role == sim::PipeRole::kEp1In) reset = true;
    EXPECT_TRUE(reset);
}

TEST_F(ExchangeTest, ModeSwitchWithoutReplyFailsAfterTwoExchanges) {
    sim::SimInstrument& inst = Attach(0x7140);
    inst.Script("W", {Reaction::None(), Reaction::None()});
    uint32_t result = 0;
    const double ms = MillisecondsOf([&] { result = NorvakLib_Connect(1); });
    EXPECT_EQ(result, NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_GE(ms, 2000.0);
    const auto w = inst.Commands("W");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_GE(w[1].timeUs - w[0].timeUs, 1010000u);
    // The instrument stays attached.
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(ExchangeTest, FirstReadComesMoreThanTenMillisecondsAfterTheWrite) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    // A reply that is there at once is still only fetched after the spacing.
    inst.ClearCommands();
    const uint64_t before = sim_.NowUs();
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    const uint64_t elapsed = sim_.NowUs() - before;
    // "V", "PGSR" and "PCR": three exchanges of more than 10 ms each.
    EXPECT_GE(elapsed, 3 * 10000u);
}

TEST_F(ExchangeTest, ShortTransferCountsAsAReplyWithTheOldFirstByte) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    // Leave 0x05 at reply position 1, then answer "W" with empty transfers: the stale
    // byte reads as a refusal, twice.
    inst.Send({0x05, 0x06, 0x07});
    uint8_t data[8];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);
    inst.Script("W", {Reaction::Reply({}), Reaction::Reply({})});
    inst.ClearCommands();
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NORMAL_MODE);
    EXPECT_EQ(inst.Commands("W").size(), 2u);
}

TEST_F(ExchangeTest, OneByteZeroReplyIsAnAcceptance) {
    sim::SimInstrument& inst = Attach(0x7140);
    inst.Script("W", {Reaction::Reply({0x00})});
    EXPECT_EQ(NorvakLib_Connect(1), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("W").size(), 1u);
}

TEST_F(ExchangeTest, ShorterReplyLeavesTheTailOfTheEarlierOne) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.Send(Text("ABCDEFGHIJ"));
    inst.Send(Text("xyz"));
    uint8_t data[16] = {};
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);
    EXPECT_EQ(count, 12u);
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "xyzDE");
}

}  // namespace
}  // namespace norvak::test
