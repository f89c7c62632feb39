// The channel loader with masks of several channels and the calibration tables, which
// the public read reaches only one channel at a time.
#include <cstring>

#include "channels/channel_read.h"
#include "channels/channel_state.h"
#include "fixture.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "sim/channels_model.h"

namespace norvak::test {
namespace {

using ::testing::IsEmpty;

std::vector<std::string> Mnemonics(const sim::SimInstrument& inst) {
    std::vector<std::string> m;
    for (const sim::CommandRecord& c : inst.Commands()) {
        std::string s = c.Mnemonic();
        if (s == "PKR" || s == "PKCR") s += std::to_string(c.bytes.back());
        m.push_back(s);
    }
    return m;
}

class ChannelLoadTest : public LibraryTest {
protected:
    sim::SimInstrument& Start(uint16_t type, int channelCountA = -1) {
        sim::SimInstrument& inst = Attach(type);
        if (channelCountA >= 0) {
            sim::Identity id = inst.identity();
            id.channelCountA = static_cast<uint8_t>(channelCountA);
            inst.SetIdentity(id);
        }
        ConnectAndIdentify();
        inst.ClearCommands();
        State().currentDevice = 0;
        return inst;
    }
    sim::ChannelsModel& Model(sim::SimInstrument& inst) {
        return *inst.Feature<sim::ChannelsModel>();
    }
    // Marks the record of `channel` so that a test sees whether it was replaced.
    static void Mark(unsigned channel) {
        ChannelRecord& r = Channels().table[channel];
        r = ChannelRecord{};
        r.channelByte = 0xA5;
        r.gain = -123.0f;
    }
    static bool Marked(unsigned channel) {
        const ChannelRecord& r = Channels().table[channel];
        return r.channelByte == 0xA5 && r.gain == -123.0f;
    }
};

TEST_F(ChannelLoadTest, CalibrationFormats) {
    struct Case {
        uint8_t akaFormat, akvFormat;
        int16_t akaNegative, akvNegative;  // expected for input 1
    };
    const Case cases[] = {
        {3, 3, -1999, -3981}, {2, 2, -2042, -2136}, {0, 3, -2042, -3981}, {3, 7, -1999, -2136}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.akaFormat} << "/" << int{c.akvFormat});
        sim::SimInstrument& inst = Attach(0x93B0);
        inst.Locked([&] {
            Model(inst).akaFormat = c.akaFormat;
            Model(inst).akvFormat = c.akvFormat;
        });
        ConnectAndIdentify();
        inst.ClearCommands();
        State().currentDevice = 0;
        ASSERT_EQ(Channels().calibrationLoaded, 0);
        ASSERT_EQ(LoadChannelRecords(0), kOk);
        EXPECT_EQ(Channels().calibrationLoaded, 1);
        // The model's defaults: AKA input i (400 + i, 3600 - i, -2000 + i),
        // AKV input i (20 - i, 4020 + i, -3980 - i).
        const CalibrationEntry& a = Channels().akaCalibration[1];
        const CalibrationEntry& v = Channels().akvCalibration[1];
        EXPECT_EQ(a.zeroPoint, 401);
        EXPECT_EQ(a.fullScale, 3599);
        EXPECT_EQ(a.negativeFullScale, c.akaNegative);
        EXPECT_EQ(v.zeroPoint, 19);
        EXPECT_EQ(v.fullScale, 4021);
        EXPECT_EQ(v.negativeFullScale, c.akvNegative);
        EXPECT_EQ(Channels().akvCalibration[7].zeroPoint, 13);
        // A mask of 0 reads only the calibration.
        EXPECT_THAT(Mnemonics(inst), ::testing::ElementsAre("AKA", "AKV"));
        inst.SetPlugged(false);
    }
}

TEST_F(ChannelLoadTest, CalibrationEntriesFollowTheFirstChannelCount) {
    // 2 inputs: the entries from 2 on are not written.
    sim::SimInstrument& inst = Start(0x71C0);
    ASSERT_EQ(LoadChannelRecords(0), kOk);
    EXPECT_EQ(Channels().akaCalibration[1].zeroPoint, 401);
    EXPECT_EQ(Channels().akaCalibration[2].zeroPoint, 0);
    EXPECT_EQ(Channels().akvCalibration[2].negativeFullScale, 0);
    inst.SetPlugged(false);

    // More inputs than entries: the 8 entries are filled, nothing beyond them.
    sim::SimInstrument& a4 = Start(0xA4D0);
    ASSERT_EQ(a4.identity().channelCountA, 16);
    ASSERT_EQ(LoadChannelRecords(0), kOk);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Channels().akaCalibration[i].zeroPoint, 400 + i) << i;
    a4.SetPlugged(false);

    // No inputs: nothing written, the flag set.
    Start(0x7140, 0);
    ASSERT_EQ(LoadChannelRecords(0), kOk);
    EXPECT_EQ(Channels().calibrationLoaded, 1);
    for (const CalibrationEntry& e : Channels().akaCalibration) EXPECT_EQ(e.zeroPoint, 0);
}

TEST_F(ChannelLoadTest, ConnectClearsTheCalibration) {
    Start(0x93B0);
    ASSERT_EQ(LoadChannelRecords(0), kOk);
    ASSERT_EQ(Channels().calibrationLoaded, 1);
    Connect();
    EXPECT_EQ(Channels().calibrationLoaded, 0);
    EXPECT_EQ(Channels().akaCalibration[1].zeroPoint, 0);
    EXPECT_EQ(Channels().akvCalibration[1].fullScale, 0);
}

TEST_F(ChannelLoadTest, MaskIsReadFromBitZeroUpward) {
    sim::SimInstrument& inst = Start(0xA4D0);
    inst.Locked([&] {
        for (int ch : {0, 5, 17, 33}) Model(inst).channels[ch].gain = static_cast<float>(ch);
    });
    ASSERT_EQ(LoadChannelRecords((1ull << 0) | (1ull << 5) | (1ull << 17) | (1ull << 33)), kOk);
    EXPECT_EQ(Mnemonics(inst),
              (std::vector<std::string>{"AKA", "AKV", "PKR0", "PKR5", "PKR17", "PKTR", "PKR33"}));
    for (int ch : {0, 5, 17, 33}) {
        EXPECT_EQ(Channels().table[ch].gain, static_cast<float>(ch)) << ch;
        EXPECT_EQ(Channels().table[ch].channelNo, ch) << ch;
        EXPECT_EQ(Channels().table[ch].writeMark, 1) << ch;
    }
    EXPECT_EQ(Channels().table[5].channelBit, 1u << 5);
    EXPECT_EQ(Channels().table[17].channelBit, 1u << 17);
    EXPECT_EQ(Channels().table[33].channelBit, 0u);  // no bit of its own in 32 bits
}

TEST_F(ChannelLoadTest, ChannelsAbove39AreRefusedBeforeAnyExchange) {
    sim::SimInstrument& inst = Start(0xA4D0);
    EXPECT_EQ(LoadChannelRecords(1ull << 40), kErrParameter);
    EXPECT_EQ(LoadChannelRecords((1ull << 63) | 1), kErrParameter);
    EXPECT_THAT(inst.Commands(), IsEmpty());
    EXPECT_EQ(Channels().calibrationLoaded, 0);
}

TEST_F(ChannelLoadTest, RecordsConvertedBeforeAFailureKeepTheirNewContents) {
    // A refused channel number (0x71C0 has channels 0 to 2).
    sim::SimInstrument& inst = Start(0x71C0);
    inst.Locked([&] {
        Model(inst).channels[0].gain = 10.0f;
        Model(inst).channels[1].gain = 11.0f;
    });
    for (int ch : {0, 1, 3, 4}) Mark(ch);
    EXPECT_EQ(LoadChannelRecords(0b11011), kErrParameter);
    EXPECT_EQ(Mnemonics(inst), (std::vector<std::string>{"AKA", "AKV", "PKR0", "PKR1", "PKR3"}));
    EXPECT_EQ(Channels().table[0].gain, 10.0f);
    EXPECT_EQ(Channels().table[1].gain, 11.0f);
    EXPECT_TRUE(Marked(3));
    EXPECT_TRUE(Marked(4));
    inst.SetPlugged(false);

    // An exchange that fails twice.
    sim::SimInstrument& b = Start(0x93B0);
    Bytes first;
    b.Locked([&] {
        Model(b).channels[2].gain = 2.0f;
        first = Model(b).PkrReply(0x93B0, 2);
    });
    for (int ch : {2, 5, 6}) Mark(ch);
    b.Script("PKR", {Reaction::Reply(first), Reaction::Stall(), Reaction::Stall()});
    EXPECT_EQ(LoadChannelRecords((1u << 2) | (1u << 5) | (1u << 6)), kErrUsbCommunication);
    EXPECT_EQ(Channels().table[2].gain, 2.0f);
    EXPECT_TRUE(Marked(5));
    EXPECT_TRUE(Marked(6));
    EXPECT_EQ(b.Commands("PKR").size(), 3u);
}

TEST_F(ChannelLoadTest, ACanChannelWithDefinitionEndsTheMask) {
    sim::SimInstrument& inst = Start(0x93B0);
    inst.Locked([&] {
        sim::SimChannel& c = Model(inst).channels[10];
        c.sensorType = 4;
        c.measuringMethod = 11;
        c.can.dataSize = 33;
        c.can.dataType = 2;
    });
    Mark(11);
    ASSERT_EQ(LoadChannelRecords((1u << 10) | (1u << 11)), kOk);
    EXPECT_EQ(Mnemonics(inst), (std::vector<std::string>{"AKA", "AKV", "PKR10", "PKCR0"}));
    EXPECT_TRUE(Marked(11));
    EXPECT_EQ(Channels().canTable[0].dataSize, 33);
    EXPECT_EQ(Channels().canTable[0].dataType, 2);
}

TEST_F(ChannelLoadTest, ACanMethodWithoutCanRecordSendsNoPkcrAndStillEndsTheMask) {
    // Channel 0 of the 0x71C0 has CanIndex -26: no CAN record exists for it.
    sim::SimInstrument& inst = Start(0x71C0);
    inst.Locked([&] { Model(inst).channels[0].measuringMethod = 11; });
    Mark(1);
    ASSERT_EQ(LoadChannelRecords(0b11), kOk);
    EXPECT_EQ(Mnemonics(inst), (std::vector<std::string>{"AKA", "AKV", "PKR0"}));
    EXPECT_EQ(Channels().table[0].measuringMethod, 11);
    EXPECT_TRUE(Marked(1));
}

TEST_F(ChannelLoadTest, CanIndexAndChannelTypes) {
    Start(0x93B0);
    EXPECT_EQ(CanIndex(10), 0);
    EXPECT_EQ(CanIndex(23), 13);
    EXPECT_EQ(CanIndex(26), 16);
    EXPECT_EQ(CanIndex(0), -10);
    DeviceRecordOf(0).typeCode = 0xA4D0;
    EXPECT_EQ(CanIndex(26), 0);
    EXPECT_EQ(CanIndex(39), 13);
    EXPECT_EQ(CanIndex(10), -16);
    // ChannelTypeOf depends on the slot's type only.
    const uint8_t other[26] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4, 3, 5,
                               5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8};
    for (uint16_t type : {0xA4D0, 0x71C0, 0x72A0, 0x5E0C, 0x1234}) {
        DeviceRecordOf(0).typeCode = type;
        for (uint16_t ch = 0; ch < 26; ++ch)
            EXPECT_EQ(ChannelTypeOf(0, ch), other[ch]) << type << " " << ch;
        EXPECT_EQ(ChannelTypeOf(0, 26), 9);
        EXPECT_EQ(ChannelTypeOf(0, 0xFFFF), 9);
    }
    DeviceRecordOf(0).typeCode = 0x7140;
    for (uint16_t ch = 0; ch < 26; ++ch) {
        const uint8_t expected = ch == 3 ? 5 : ch == 4 ? 9 : other[ch];
        EXPECT_EQ(ChannelTypeOf(0, ch), expected) << ch;
    }
}

}  // namespace
}  // namespace norvak::test
