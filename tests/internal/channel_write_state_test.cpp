// What a channel write leaves in the channel table, and the merge and scaling on their
// own: states the public interface shows only through later measured values.
#include <cmath>
#include <cstring>

#include "channels/can_write.h"
#include "channels/channel_state.h"
#include "channels/channel_write.h"
#include "fixture.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "sim/channels_model.h"

namespace norvak::test {
namespace {

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

ChannelParameters Settings(uint8_t channelType, uint8_t signalType, uint8_t method) {
    ChannelParameters p;
    std::memset(&p, 0, sizeof p);
    p.ChannelType = channelType;
    p.SensorType = 1;
    p.SignalType = signalType;
    p.MeasuringMethod = method;
    std::strcpy(p.Variable, "p");
    std::strcpy(p.Unit, "bar");
    p.RangeLow = 0.0f;
    p.RangeHigh = 16.0f;
    return p;
}

class ChannelWriteStateTest : public LibraryTest {
protected:
    sim::SimInstrument& Start(uint16_t type) {
        sim::SimInstrument& inst = Attach(type);
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    sim::ChannelsModel& Model(sim::SimInstrument& inst) {
        return *inst.Feature<sim::ChannelsModel>();
    }
};

TEST_F(ChannelWriteStateTest, RefusedWriteKeepsTheMergedRecord) {
    sim::SimInstrument& inst = Start(0x93B0);
    inst.Locked([&] { Model(inst).pkwStatus = 1; });
    const ChannelParameters p = Settings(1, 3, 1);
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 2, &p), kErrProgramChannel);
    // The value decoding sees the new settings until the channel is read again.
    const ChannelRecord& r = Channels().table[2];
    EXPECT_STREQ(r.unit, "bar");
    EXPECT_EQ(r.writeMark, 1);
    const CalibrationEntry& v = Channels().akvCalibration[2];
    EXPECT_EQ(Bits(r.gain), Bits(static_cast<float>(16.0 / (v.fullScale - v.zeroPoint))));
    ChannelParameters back;
    ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 2, &back), kOk);
    EXPECT_STREQ(Channels().table[2].unit, "V");
}

TEST_F(ChannelWriteStateTest, BrokenCalibrationLeavesTheRecordAsRead) {
    sim::SimInstrument& inst = Start(0x93B0);
    inst.Locked([&] { Model(inst).aka[3] = {900, 100, -900}; });
    ConnectAndIdentify();
    const ChannelParameters p = Settings(1, 1, 1);
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 3, &p), kErrCalibration);
    EXPECT_STREQ(Channels().table[3].unit, "V");
    EXPECT_EQ(Channels().table[3].writeMark, 0);
    EXPECT_TRUE(inst.Commands("PKW").empty());
}

TEST_F(ChannelWriteStateTest, MergeKeepsWhatTheInstrumentOwns) {
    ChannelRecord r{};
    r.header = 4;
    r.channelNo = 7;
    r.channelByte = 0x11;
    r.groupByte = 0x22;
    r.channelBit = 0x80;
    r.auxWord = 0x3344;
    r.offset = 5.0f;
    ChannelParameters p = Settings(1, 1, 2);
    p.Header = 9;
    p.ChannelNo = 9;
    p.ChannelByte = 9;
    std::memcpy(p.Variable, "ABCDE", 5);     // no terminator in the caller's field
    std::memcpy(p.Unit, "0123456789A", 11);  // likewise
    std::memcpy(p.Description, "ABCDEFGHIJKLMNOPQRST", 20);
    std::memcpy(p.LinName, "NNNNNNNNNNNNN", 13);
    p.LinPoints[3][1] = 2.5f;
    p.ZeroCorrection = -0.5f;
    p.RangeLow = 4.0f;
    p.RangeHigh = 20.0f;
    MergeChannelSettings(r, p);
    EXPECT_EQ(r.header, 4);
    EXPECT_EQ(r.channelNo, 7);
    EXPECT_EQ(r.channelByte, 0x11);
    EXPECT_EQ(r.groupByte, 0x22);
    EXPECT_EQ(r.channelBit, 0x80u);
    EXPECT_EQ(r.auxWord, 0x3344);
    EXPECT_STREQ(r.variable, "ABCD");
    EXPECT_STREQ(r.unit, "0123456789");
    EXPECT_STREQ(r.description, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(r.linName, "NNNNNNNNNNNN");
    EXPECT_EQ(r.linPoints[3][1], 2.5f);
    EXPECT_EQ(r.signalCode, 0);
    EXPECT_EQ(r.measuringMethod, 2);
    EXPECT_EQ(r.writeMark, 1);
    EXPECT_EQ(r.offset, 0.0f);
    EXPECT_EQ(r.gainLow, 16.0f);
    EXPECT_EQ(r.gain, 16.0f);
    EXPECT_EQ(r.zeroCorrection, -0.5f);
}

TEST_F(ChannelWriteStateTest, CanDetailBitsSurviveTheMerge) {
    // A signalling NaN pattern among the detail bytes reaches the record unchanged.
    ChannelRecord r{};
    ChannelParameters p = Settings(9, 1, 10);
    uint8_t* detail = reinterpret_cast<uint8_t*>(&p) + NORVAKLIB_CAN_DETAIL_OFFSET;
    // Record offset 96 (the first point) is detail byte 13.
    const uint8_t snan[4] = {0x01, 0x00, 0x80, 0x7F};
    std::memcpy(detail + 13, snan, 4);
    MergeChannelSettings(r, p);
    uint8_t bytes[kChannelRecordSize];
    ChannelRecordToBytes(r, bytes);
    EXPECT_EQ(std::memcmp(bytes + 96, snan, 4), 0);
}

TEST_F(ChannelWriteStateTest, ScalingStoresRoundedFloats) {
    // Worked in double, stored as float: 1/3 of a 7-unit span over 4095 counts.
    Channels().akvCalibration[1] = {0, 4095, -4095};
    ChannelRecord r{};
    r.rangeLow = -3.5f;
    r.rangeHigh = 3.5f;
    ASSERT_EQ(ScaleChannelRecord(r, 1, 4), kOk);
    EXPECT_EQ(Bits(r.gain), Bits(static_cast<float>(3.5 / 4095.0)));
    EXPECT_EQ(Bits(r.gainLow), Bits(static_cast<float>(3.5 / 4095.0)));
    Channels().akaCalibration[1] = {-7, 4088, 0};
    ASSERT_EQ(ScaleChannelRecord(r, 1, 2), kOk);
    EXPECT_EQ(Bits(r.offset), Bits(static_cast<float>(4095 * 0.2)));
    EXPECT_EQ(Bits(r.gain), Bits(static_cast<float>(7.0 / 4095.0)));
    // Counts of -32768 to 32767: the span never wraps.
    Channels().akaCalibration[1] = {-32768, 32767, 0};
    ASSERT_EQ(ScaleChannelRecord(r, 1, 1), kOk);
    EXPECT_EQ(Bits(r.gain), Bits(static_cast<float>(7.0 / 65535.0)));
    // A refused scaling leaves the record alone.
    Channels().akaCalibration[1] = {1, 0, 0};
    r.gain = 42.0f;
    EXPECT_EQ(ScaleChannelRecord(r, 1, 1), kErrCalibration);
    EXPECT_EQ(r.gain, 42.0f);
    Channels().ClearCalibration();
}

TEST_F(ChannelWriteStateTest, CanCommandOfAnyIndex) {
    CanChannelParameters can{};
    can.Measvalues[0] = std::nanf("");
    uint8_t out[kCanWriteSize];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(BuildCanWrite(13, can, out), kCanWriteSize);
    EXPECT_EQ(out[4], 13);
    EXPECT_EQ(out[8], 0);
    uint32_t bits;
    std::memcpy(&bits, &can.Measvalues[0], 4);
    EXPECT_EQ(out[33] | (out[34] << 8) | (out[35] << 16) | (uint32_t{out[36]} << 24), bits);
    for (unsigned i = 41; i < kCanWriteSize; ++i) EXPECT_EQ(out[i], 0) << i;
}

}  // namespace
}  // namespace norvak::test
