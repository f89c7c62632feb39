// Raw endpoint access for callers, and float packing.
#include <cstring>
#include <vector>

#include "fixture.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RawAccessTest = LibraryTest;

TEST_F(RawAccessTest, WriteWorksBeforeIdentification) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.ClearCommands();
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(NorvakLib_IoWrite(0, bytes, sizeof bytes), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_IoWriteEP0(0, bytes, 2), NORVAKLIB_OK);
    const auto commands = inst.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].bytes, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(commands[0].route, sim::Route::kCommandPipe);
    EXPECT_EQ(commands[1].bytes, (Bytes{1, 2}));
    EXPECT_EQ(commands[1].route, sim::Route::kControlRequest);
}

TEST_F(RawAccessTest, ReadReportsReceivedBytesPlusTwo) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    // Something longer first, so the two bytes after the reply are known.
    inst.Send({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    uint8_t data[100];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);

    inst.Send({0x11, 0x22, 0x33});
    std::memset(data, 0, sizeof data);
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, 100), NORVAKLIB_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_THAT(std::vector<uint8_t>(data, data + 6), ElementsAre(0x11, 0x22, 0x33, 0xA3, 0xA4, 0));

    inst.Send({0x11, 0x22, 0x33});
    std::memset(data, 0, sizeof data);
    EXPECT_EQ(NorvakLib_IoRead(0, data, &count, 4), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_EQ(count, 5u);
    EXPECT_THAT(std::vector<uint8_t>(data, data + 5), ElementsAre(0x11, 0x22, 0x33, 0xA3, 0));
}

TEST_F(RawAccessTest, ReadWithoutReplyIsNotAnError) {
    Attach(0x7140);
    Connect();
    uint8_t data[4] = {9, 9, 9, 9};
    uint16_t count = 1;
    EXPECT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(data[0], 9);
}

TEST_F(RawAccessTest, StalledReadReportsFFFFAndStaysInsideTheReplyBuffer) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.Send(Text("HELLO"));
    std::vector<uint8_t> data(70000, 0xEE);
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_IoRead(0, data.data(), &count, 16), NORVAKLIB_OK);
    inst.StallReplyPipe();
    EXPECT_EQ(NorvakLib_IoRead(0, data.data(), &count, 100), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_EQ(count, 0xFFFFu);
    EXPECT_EQ(data[100], 0xEE);
    // A caller's buffer of 65535 bytes takes the whole count.
    inst.StallReplyPipe();
    EXPECT_EQ(NorvakLib_IoRead(0, data.data(), &count, 65535), NORVAKLIB_OK);
    EXPECT_EQ(count, 0xFFFFu);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data()), 5), "HELLO");
    // What lies beyond the reply buffer's 4002 positions is zero-filled, and nothing
    // past the caller's size is written.
    for (size_t i = 4002; i < 65535; ++i) ASSERT_EQ(data[i], 0) << i;
    for (size_t i = 65535; i < data.size(); ++i) ASSERT_EQ(data[i], 0xEE) << i;
}

TEST_F(RawAccessTest, WriteChecks) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.ClearCommands();
    std::vector<uint8_t> big(1001, 'x');
    EXPECT_EQ(NorvakLib_IoWrite(0, big.data(), 1001), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_EQ(NorvakLib_IoWriteEP0(0, big.data(), 1001), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_THAT(inst.Commands(), IsEmpty());
    EXPECT_EQ(NorvakLib_IoWrite(0, big.data(), 1000), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands().size(), 1u);
    EXPECT_EQ(NorvakLib_IoWrite(1, big.data(), 4), NORVAKLIB_E_NO_SUCH_SLOT);
    sim::Faults f;
    f.failWrites = 1;
    inst.SetFaults(f);
    EXPECT_EQ(NorvakLib_IoWrite(0, big.data(), 4), NORVAKLIB_E_USB_COMMUNICATION);
}

TEST_F(RawAccessTest, EntryAndErrorLines) {
    Attach(0x7140);
    Connect();
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    sim_.ClearTrace();
    uint8_t data[4] = {};
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_IoWrite(3, data, 1), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_IoWriteEP0(3, data, 1), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_IoRead(3, data, &count, 4), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_IoReadEP0(3, data, &count, 4), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_THAT(Trace(), ElementsAre("NorvakLib_IoWrite()", "NorvakLib_IoWrite(): 0xe0000013",
                                     "NorvakLib_IoWriteEP0()", "NorvakLib_IoWriteEP0(): 0xe0000013",
                                     "NorvakLib_IoRead()", "NorvakLib_IoRead(): 0xe0000013",
                                     "NorvakLib_IoReadEp0()", "NorvakLib_IoReadEp0(): 0xe0000013"));
}

TEST(FloatPackingTest, FourBytesLowFirst) {
    const struct {
        float value;
        uint8_t bytes[4];
    } cases[] = {
        {1.0f, {0x00, 0x00, 0x80, 0x3F}},
        {-2.5f, {0x00, 0x00, 0x20, 0xC0}},
        {0.0f, {0, 0, 0, 0}},
        {-0.0f, {0, 0, 0, 0x80}},
        {1e-45f, {0x01, 0, 0, 0}},  // the smallest subnormal
        {3.4028235e38f, {0xFF, 0xFF, 0x7F, 0x7F}},
    };
    for (const auto& c : cases) {
        uint8_t buffer[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(NorvakLib_FloatToBuffer(buffer, c.value), NORVAKLIB_OK);
        EXPECT_EQ(std::memcmp(buffer, c.bytes, 4), 0) << c.value;
        EXPECT_EQ(buffer[4], 0xAA);
        const float back = NorvakLib_BufferToFloat(c.bytes);
        EXPECT_EQ(std::memcmp(&back, &c.value, 4), 0) << c.value;
    }
    const uint8_t nan[4] = {0x01, 0x00, 0xC0, 0x7F};
    const float quiet = NorvakLib_BufferToFloat(nan);
    EXPECT_EQ(std::memcmp(&quiet, nan, 4), 0);  // a NaN's payload survives
}

}  // namespace
}  // namespace norvak::test
