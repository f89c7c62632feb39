// Reading channel settings: the calibration read, "PKR" in every instrument type's own
// reply layout, "PKTR" and "PKCR", and the ChannelParameters / CanChannelParameters
// records the caller receives.
#include <cmath>
#include <cstring>

#include "fixture.h"
#include "sim/channels_model.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::vector<Bytes> Sent(const sim::SimInstrument& inst) {
    std::vector<Bytes> sent;
    for (const sim::CommandRecord& c : inst.Commands()) sent.push_back(c.bytes);
    return sent;
}

Bytes Pkr(uint8_t channel) {
    return {'P', 'K', 'R', channel};
}
Bytes Pkcr(uint8_t index) {
    return {'P', 'K', 'C', 'R', index};
}
const Bytes kPktr = {'P', 'K', 'T', 'R', 0};

class ChannelReadTest : public LibraryTest {
protected:
    // Plugs in an instrument of `type` in place of any earlier one, connects and
    // identifies it.
    sim::SimInstrument& Start(uint16_t type) {
        for (size_t i = 0; i < sim_.InstrumentCount(); ++i) sim_.Instrument(i).SetPlugged(false);
        sim::SimInstrument& inst = Attach(type);
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    // Describes channel `channel` of the instrument.
    template <class F>
    void Describe(sim::SimInstrument& inst, unsigned channel, F&& f) {
        inst.Locked([&] { f(inst.Feature<sim::ChannelsModel>()->channels[channel]); });
    }
    sim::ChannelsModel& Model(sim::SimInstrument& inst) {
        return *inst.Feature<sim::ChannelsModel>();
    }
    ChannelParameters Read(uint16_t channel, CanChannelParameters* can = nullptr) {
        ChannelParameters p;
        std::memset(&p, 0xCC, sizeof p);
        EXPECT_EQ(NorvakLib_GetChannelParameter(0, channel, &p, can), NORVAKLIB_OK)
            << "channel " << channel;
        return p;
    }
    const uint8_t* BytesOf(const ChannelParameters& p) {
        return reinterpret_cast<const uint8_t*>(&p);
    }
};

// ---- the call frame and the argument checks ------------------------------------------

TEST_F(ChannelReadTest, FrameFailuresLeaveTheRecordsUntouchedAndSendNothing) {
    struct Case {
        const char* what;
        bool open;
        bool identify;
        uint16_t slot;
        uint16_t channel;
        bool nullParams;
        uint32_t expected;
    };
    const Case cases[] = {
        {"closed session", false, true, 0, 0, false, NORVAKLIB_E_NOT_INITIALIZED},
        {"slot not attached", true, true, 1, 0, false, NORVAKLIB_E_NO_SUCH_SLOT},
        {"slot not identified", true, false, 0, 0, false, NORVAKLIB_E_NOT_IDENTIFIED},
        {"null record", true, true, 0, 0, true, NORVAKLIB_E_PARAMETER},
        {"channel 40", true, true, 0, 40, false, NORVAKLIB_E_PARAMETER},
        {"channel 0xFFFF", true, true, 0, 0xFFFF, false, NORVAKLIB_E_PARAMETER},
    };
    sim::SimInstrument& inst = Attach(0xA4D0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect();
        if (c.identify) {
            DeviceParameterRecord d;
            ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &d), NORVAKLIB_OK);
        }
        if (!c.open) {
            ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        }
        inst.ClearCommands();
        ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS | NORVAKLIB_TRACE_ENTRY),
                  c.open ? NORVAKLIB_OK : NORVAKLIB_E_NOT_INITIALIZED);
        sim_.ClearTrace();
        ChannelParameters p;
        std::memset(&p, 0xCC, sizeof p);
        CanChannelParameters can;
        std::memset(&can, 0xCC, sizeof can);
        ChannelParameters* params = c.nullParams ? nullptr : &p;
        EXPECT_EQ(NorvakLib_GetChannelParameter(c.slot, c.channel, params, &can), c.expected);
        EXPECT_EQ(NorvakLib_GetChannelParameter2(c.slot, c.channel, params), c.expected);
        EXPECT_THAT(inst.Commands(), IsEmpty());
        for (size_t i = 0; i < sizeof p; ++i) ASSERT_EQ(BytesOf(p)[i], 0xCC) << i;
        for (size_t i = 0; i < sizeof can; ++i)
            ASSERT_EQ(reinterpret_cast<const uint8_t*>(&can)[i], 0xCC) << i;
        if (c.open) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", c.expected);
            const std::string error =
                "NorvakLib_GetChannelParameter(): " + std::string(hex) + "08x";
            // Both functions trace under the name of the first.
            EXPECT_THAT(Trace(), ElementsAre("NorvakLib_GetChannelParameter()", error,
                                             "NorvakLib_GetChannelParameter()", error));
        }
        if (!c.open) {
            ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        }
        NorvakLib_SetDebugMask(0);
    }
}

// ---- calibration ---------------------------------------------------------------------

TEST_F(ChannelReadTest, CalibrationIsReadOncePerConnection) {
    sim::SimInstrument& inst = Start(0x93B0);
    Read(2);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Text("AKV"), Pkr(2)}));
    inst.ClearCommands();
    Read(3);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Pkr(3)}));
    // A new connection reads the calibration again.
    ConnectAndIdentify();
    inst.ClearCommands();
    Read(3);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Text("AKV"), Pkr(3)}));
}

TEST_F(ChannelReadTest, FamilyInstrumentsHaveNoVoltageCalibration) {
    for (uint16_t type : {0x72A0, 0x72A1, 0x72A5}) {
        sim::SimInstrument& inst = Start(type);
        Read(0);
        EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Pkr(0)})) << std::hex << type;
    }
}

TEST_F(ChannelReadTest, FailedCalibrationIsReadAgainByTheNextCall) {
    sim::SimInstrument& inst = Start(0x7140);
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
    ChannelParameters p;
    std::memset(&p, 0xCC, sizeof p);
    // "AKA" is not repeated within a call.
    inst.Script("AKA", {Reaction::Stall()});
    EXPECT_EQ(NorvakLib_GetChannelParameter(0, 1, &p, nullptr), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA")}));
    // A failed "AKV" fails the call as well; the next call starts with "AKA" again.
    inst.ClearCommands();
    inst.Script("AKV", {Reaction::Stall()});
    EXPECT_EQ(NorvakLib_GetChannelParameter(0, 1, &p, nullptr), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Text("AKV")}));
    for (size_t i = 0; i < sizeof p; ++i) ASSERT_EQ(BytesOf(p)[i], 0xCC) << i;
    // Loader failures are returned without the error line.
    EXPECT_THAT(Trace(), IsEmpty());
    inst.ClearCommands();
    Read(1);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Text("AKV"), Pkr(1)}));
}

TEST_F(ChannelReadTest, CalibrationComesFromTheInstrumentOfTheFirstReadAfterConnect) {
    sim::SimInstrument& family = Attach(0x72A0);
    sim::SimInstrument& other = Attach(0x93B0);
    family.Locked([&] { Model(family).aka[1] = {0, 1000, -1000}; });
    other.Locked([&] { Model(other).aka[1] = {100, 2100, -1000}; });
    ConnectAndIdentify();
    family.ClearCommands();
    other.ClearCommands();
    ChannelParameters p;
    ASSERT_EQ(NorvakLib_GetChannelParameter(1, 0, &p, nullptr), NORVAKLIB_OK);
    Describe(family, 1, [](sim::SimChannel& c) {
        c.signalType = 1;
        c.rangeLow = 0.0f;
        c.rangeHigh = 50.0f;
    });
    ASSERT_EQ(NorvakLib_GetChannelParameter(0, 1, &p, nullptr), NORVAKLIB_OK);
    // The family instrument's own calibration is not read: the scaling uses the counts
    // of the other instrument, 50 / (2100 - 100).
    EXPECT_EQ(family.Commands("AKA").size(), 0u);
    EXPECT_EQ(other.Commands("AKA").size(), 1u);
    EXPECT_EQ(Bits(p.Gain), Bits(static_cast<float>(50.0 / 2000.0)));
}

// ---- "PKR", "PKTR", "PKCR" exchanges ---------------------------------------------------

TEST_F(ChannelReadTest, ExchangeFailuresAndRepetitions) {
    struct Case {
        const char* what;
        uint16_t type;
        uint16_t channel;
        const char* mnemonic;
        std::vector<Reaction> script;
        uint32_t expected;
        std::vector<Bytes> sentAfterCalibration;
    };
    const std::vector<Case> cases = {
        {"PKR stalled once", 0x93B0, 1, "PKR", {Reaction::Stall()}, NORVAKLIB_OK, {Pkr(1), Pkr(1)}},
        {"PKR stalled twice",
         0x93B0,
         1,
         "PKR",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {Pkr(1), Pkr(1)}},
        {"PKTR stalled once",
         0x93B0,
         8,
         "PKTR",
         {Reaction::Stall()},
         NORVAKLIB_OK,
         {Pkr(8), kPktr, kPktr}},
        {"PKTR stalled twice",
         0x93B0,
         8,
         "PKTR",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {Pkr(8), kPktr, kPktr}},
        {"PKCR stalled once",
         0x93B0,
         12,
         "PKCR",
         {Reaction::Stall()},
         NORVAKLIB_OK,
         {Pkr(12), Pkcr(2), Pkcr(2)}},
        {"PKCR stalled twice",
         0x93B0,
         12,
         "PKCR",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {Pkr(12), Pkcr(2), Pkcr(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimInstrument& inst = Start(c.type);
        Describe(inst, 8, [](sim::SimChannel& ch) { ch.sensorType = 2; });
        Describe(inst, 12, [](sim::SimChannel& ch) {
            ch.sensorType = 4;
            ch.measuringMethod = 11;
        });
        Read(0);  // the calibration
        inst.ClearCommands();
        inst.Script(c.mnemonic, c.script);
        ChannelParameters p;
        std::memset(&p, 0xCC, sizeof p);
        EXPECT_EQ(NorvakLib_GetChannelParameter(0, c.channel, &p, nullptr), c.expected);
        EXPECT_EQ(Sent(inst), c.sentAfterCalibration);
        if (c.expected != NORVAKLIB_OK)
            for (size_t i = 0; i < sizeof p; ++i) ASSERT_EQ(BytesOf(p)[i], 0xCC) << i;
        else
            EXPECT_EQ(p.ChannelNo, c.channel);
    }
}

TEST_F(ChannelReadTest, ASwitchingReadWithoutAnswerCountsAsRead) {
    sim::SimInstrument& inst = Start(0xA4D0);
    inst.Script("PKTR", {Reaction::None()});
    const double ms = MillisecondsOf([&] { Read(16); });
    EXPECT_GE(ms, 500.0);
    EXPECT_EQ(inst.Commands("PKTR").size(), 1u);
}

// ---- 0x93B0: the record as the instrument sends it --------------------------------------

TEST_F(ChannelReadTest, Record93B0IsTakenVerbatim) {
    sim::SimInstrument& inst = Start(0x93B0);
    Bytes record(200);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0x20 + i % 90);
    record[0] = 0x07;                             // header
    record[1] = 0x2A;                             // the instrument's own channel number
    record[2] = 0x99;                             // channel byte
    record[3] = 5;                                // sensor type beyond the codes
    record[4] = 255;                              // signal code: reported as signal type 0
    record[5] = 2;                                // method
    std::memcpy(&record[12], "ABCDE", 5);         // variable without terminator
    std::memcpy(&record[17], "0123456789X", 11);  // unit without terminator
    std::memcpy(&record[28], "Sixteen chars!!!", 16);
    const float values[6] = {-1.5f, 250.0f, 12.0f, 0.125f, 0.0625f, 3.25f};
    for (int i = 0; i < 6; ++i) std::memcpy(&record[44 + 4 * i], &values[i], 4);
    std::memcpy(&record[72], "LinUnitABCD", 11);
    std::memcpy(&record[83], "Table\0zzzzzzz", 13);
    float points[20];
    for (int i = 0; i < 20; ++i) points[i] = 0.5f * static_cast<float>(i) - 3.0f;
    std::memcpy(&record[96], points, sizeof points);
    inst.Script("PKR", {Reaction::Reply(record)});
    const ChannelParameters p = Read(5);
    EXPECT_EQ(p.Header, 0x07);
    EXPECT_EQ(p.ChannelType, 1);
    EXPECT_EQ(p.ChannelNo, 0x2A);
    EXPECT_EQ(p.AuxValue, 255);
    EXPECT_EQ(p.ChannelByte, 0x99);
    EXPECT_STREQ(p.Variable, "ABCD");
    EXPECT_STREQ(p.Unit, "0123456789");
    EXPECT_STREQ(p.Description, "Sixteen chars!!!");
    EXPECT_EQ(p.SensorType, 0);
    EXPECT_EQ(p.SignalType, 0);
    EXPECT_EQ(p.MeasuringMethod, 2);
    EXPECT_THAT(p.reserved1, ElementsAre(0, 0, 0));
    const float got[6] = {p.RangeLow, p.RangeHigh, p.Offset, p.GainLow, p.Gain, p.ZeroCorrection};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Bits(got[i]), Bits(values[i])) << i;
    EXPECT_STREQ(p.LinName, "Table");
    EXPECT_STREQ(p.LinUnit, "LinUnitABC");
    EXPECT_EQ(std::memcmp(p.LinPoints, points, sizeof points), 0);
    // Text fields are zero behind their text.
    for (size_t i = 16; i < sizeof p.Description; ++i) ASSERT_EQ(p.Description[i], 0) << i;
    for (size_t i = 6; i < sizeof p.LinName; ++i) ASSERT_EQ(p.LinName[i], 0) << i;
}

TEST_F(ChannelReadTest, ChannelTypesOf93B0) {
    sim::SimInstrument& inst = Start(0x93B0);
    const uint8_t expected[40] = {2, 2, 1, 1, 1, 1, 5, 5, 6, 7, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                  9, 9, 9, 9, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    for (uint16_t ch = 0; ch < 40; ++ch) {
        Describe(inst, ch, [&](sim::SimChannel& c) {
            c.sensorType = ch >= 10 ? 0 : 1;
            c.signalType = static_cast<uint8_t>(1 + ch % 8);
            c.measuringMethod = 1;
            c.variable = "Q" + std::to_string(ch);
        });
        const ChannelParameters p = Read(ch);
        EXPECT_EQ(p.ChannelType, expected[ch]) << ch;
        EXPECT_EQ(p.SignalType, 1 + ch % 8) << ch;
        EXPECT_STREQ(p.Variable, ("Q" + std::to_string(ch)).c_str());
    }
}

TEST_F(ChannelReadTest, CanChannelOf93B0) {
    sim::SimInstrument& inst = Start(0x93B0);
    Describe(inst, 23, [](sim::SimChannel& c) {
        c.sensorType = 4;
        c.measuringMethod = 11;
        c.linUnit = "raw";
        c.linName = "-";
        c.linPoints[0][0] = 7.0f;
        sim::SimCanDefinition& d = c.can;
        d.field0 = 0xF1;
        d.field2 = 0xF2;
        d.calculation = 1;
        d.byte3 = 0xF3;
        d.field4 = 0x12345678;
        d.canSpec = 1;
        d.field9 = 0xF9;
        d.dataType = 2;
        d.dataSize = 12;
        d.dataOfs = 40;
        d.dataOrder = 1;
        d.openMask = 3;
        d.field15 = 0xFF;
        d.field16 = 0xABCD;
        d.field18 = 0x18;
        d.field19 = 0x19;
        d.values[0] = 100;
        d.values[1] = 0xFFFFFF00;
        d.measValues[0] = -40.0f;
        d.measValues[1] = 215.5f;
        d.sensorName = "OilTemperature16";  // 16 characters: cut to 15
    });
    CanChannelParameters can;
    std::memset(&can, 0xCC, sizeof can);
    const ChannelParameters p = Read(23, &can);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Text("AKV"), Pkr(23), Pkcr(13)}));
    EXPECT_EQ(p.ChannelType, 9);
    EXPECT_EQ(p.MeasuringMethod, 11);
    // The CAN detail: the record's bytes from LinUnit on, then zeros.
    uint8_t detail[46] = {};
    std::memcpy(detail, "raw", 3);
    detail[11] = '-';
    const float seven = 7.0f;
    std::memcpy(detail + 24, &seven, 4);
    EXPECT_EQ(std::memcmp(BytesOf(p) + 72, detail, sizeof detail), 0);
    for (size_t i = 118; i < sizeof p; ++i) ASSERT_EQ(BytesOf(p)[i], 0) << i;
    EXPECT_EQ(can.CanField0, 0x00F1);
    EXPECT_EQ(can.CanField2, 0xF2);
    EXPECT_EQ(can.CanCalculation, 1);
    EXPECT_EQ(can.CanField4, 0x12345678u);
    EXPECT_EQ(can.CanSpec, 1);
    EXPECT_EQ(can.CanField9, 0xF9);
    EXPECT_EQ(can.DataType, 2);  // kept as it is on this type
    EXPECT_EQ(can.DataSize, 12);
    EXPECT_EQ(can.DataOfs, 40);
    EXPECT_EQ(can.DataOrder, 1);
    EXPECT_EQ(can.CanOpenmask, 3);
    EXPECT_EQ(can.CanField15, 0xFF);
    EXPECT_EQ(can.CanField16, 0xABCD);
    EXPECT_EQ(can.CanField18, 0x18);
    EXPECT_EQ(can.CanField19, 0x19);
    EXPECT_THAT(can.CanValues, ElementsAre(100u, 0xFFFFFF00u));
    EXPECT_THAT(can.Measvalues, ElementsAre(-40.0f, 215.5f));
    EXPECT_STREQ(can.Sensorname, "OilTemperature1");
    // The record is not cleared first: nothing behind the name's terminator is written.
    EXPECT_EQ(static_cast<uint8_t>(can.Sensorname[15]), 0);

    // A second read of a CAN channel only changes what its own record says; the
    // function without a CAN record leaves it alone.
    std::memset(&can, 0xCC, sizeof can);
    ChannelParameters q;
    ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 23, &q), NORVAKLIB_OK);
    EXPECT_EQ(std::memcmp(&q, &p, sizeof q), 0);
}

TEST_F(ChannelReadTest, CanNameShorterThanItsFieldLeavesTheRestOfTheCallerRecord) {
    sim::SimInstrument& inst = Start(0x93B0);
    Describe(inst, 10, [](sim::SimChannel& c) {
        c.sensorType = 4;
        c.measuringMethod = 11;
        c.can.sensorName = "Speed";
    });
    CanChannelParameters can;
    std::memset(&can, 0xCC, sizeof can);
    Read(10, &can);
    EXPECT_EQ(inst.Commands("PKCR").at(0).bytes, Pkcr(0));
    EXPECT_STREQ(can.Sensorname, "Speed");
    for (size_t i = 6; i < sizeof can.Sensorname; ++i)
        EXPECT_EQ(static_cast<uint8_t>(can.Sensorname[i]), 0xCC) << i;
}

TEST_F(ChannelReadTest, CanMethodOutsideTheCanTableSendsNoPkcr) {
    sim::SimInstrument& inst = Start(0x93B0);
    // Channel 26 on this type has CanIndex 16: there is no CAN record for it.
    Describe(inst, 26, [](sim::SimChannel& c) {
        c.sensorType = 4;
        c.measuringMethod = 11;
    });
    CanChannelParameters can;
    std::memset(&can, 0xCC, sizeof can);
    const ChannelParameters p = Read(26, &can);
    EXPECT_EQ(p.ChannelType, 9);
    EXPECT_THAT(inst.Commands("PKCR"), IsEmpty());
    for (size_t i = 0; i < sizeof can; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&can)[i], 0xCC) << i;
}

// ---- 0x7140 and 0x71C0 ------------------------------------------------------------------

struct Row7140 {
    uint16_t channel;
    uint8_t signalType;  // as described in the instrument
    uint8_t method;
    int wireCode;        // CAN code of channel 4
    uint8_t sensorType;  // reported
    uint8_t reportedSignal;
    uint8_t reportedMethod;
    uint8_t channelType;
};

TEST_F(ChannelReadTest, Conversion7140) {
    const Row7140 rows[] = {
        {0, 1, 1, -1, 1, 1, 1, 1},
        {1, 2, 2, -1, 1, 2, 2, 1},
        {2, 4, 1, -1, 1, 4, 1, 1},
        {3, 9, 1, -1, 3, 9, 1, 5},
        {5, 8, 2, -1, 1, 8, 2, 1},
        {7, 3, 1, -1, 1, 3, 1, 1},
        {8, 6, 1, -1, 1, 6, 1, 2},
        {11, 7, 1, -1, 1, 7, 1, 3},
        {12, 9, 1, -1, 1, 9, 1, 5},
        {16, 3, 1, -1, 1, 3, 1, 6},
        {20, 3, 1, -1, 1, 3, 1, 7},
        {24, 3, 1, -1, 1, 3, 1, 8},
        {26, 3, 1, -1, 1, 3, 1, 9},
        {10, 3, 1, -1, 1, 3, 1, 4},
        // The CAN codes of channel 4.
        {4, 1, 1, 0, 4, 1, 0, 9},
        {4, 1, 1, 1, 4, 1, 3, 9},
        {4, 1, 1, 2, 4, 1, 4, 9},
        {4, 1, 1, 3, 4, 1, 6, 9},
        {4, 1, 1, 4, 4, 1, 12, 9},
        {4, 1, 1, 5, 4, 1, 13, 9},
        {4, 1, 1, 6, 4, 1, 7, 9},
        {4, 1, 1, 7, 4, 1, 8, 9},
        {4, 1, 1, 8, 4, 1, 9, 9},
        {4, 1, 1, 9, 4, 1, 19, 9},
        {4, 1, 1, 10, 4, 1, 20, 9},
        {4, 1, 1, 11, 4, 1, 0, 9},
        {4, 1, 1, 255, 4, 1, 0, 9},
    };
    sim::SimInstrument& inst = Start(0x7140);
    for (const Row7140& row : rows) {
        SCOPED_TRACE(::testing::Message() << "channel " << row.channel << " code " << row.wireCode);
        Describe(inst, row.channel, [&](sim::SimChannel& c) {
            c.channelByte = static_cast<uint8_t>(0x40 + row.channel);
            c.signalType = row.signalType;
            c.measuringMethod = row.method;
            c.wireCode = row.wireCode;
            c.variable = "Pabcd";  // 4 bytes are sent
            c.unit = "kWh/m2xyzUV";
            c.description = "never sent";
            c.rangeLow = -2.0f;
            c.rangeHigh = 8.0f;
            c.offset = 410.0f;
            c.gainLow = 99.0f;  // not in this layout
            c.gain = 0.0031f;
            c.zeroCorrection = 0.02f;
            c.auxWord = 0xBEEF;
            c.linUnit = "degC";
            c.linName = "PT100";
            for (int i = 0; i < 10; ++i) {
                c.linPoints[i][0] = 1.0f + static_cast<float>(i);
                c.linPoints[i][1] = -1.0f * static_cast<float>(i);
            }
        });
        CanChannelParameters can;
        std::memset(&can, 0xCC, sizeof can);
        const ChannelParameters p = Read(row.channel, &can);
        EXPECT_EQ(p.Header, 0);
        EXPECT_EQ(p.ChannelType, row.channelType);
        EXPECT_EQ(p.ChannelNo, row.channel);
        EXPECT_EQ(p.ChannelByte, 0x40 + row.channel);
        EXPECT_EQ(p.SensorType, row.sensorType);
        EXPECT_EQ(p.SignalType, row.reportedSignal);
        EXPECT_EQ(p.MeasuringMethod, row.reportedMethod);
        EXPECT_STREQ(p.Variable, "Pabc");
        EXPECT_STREQ(p.Unit, "kWh/m2xyzU");
        EXPECT_STREQ(p.Description, "");
        EXPECT_EQ(p.RangeLow, -2.0f);
        EXPECT_EQ(p.RangeHigh, 8.0f);
        EXPECT_EQ(p.Offset, 410.0f);
        EXPECT_EQ(p.GainLow, 0.0f);
        EXPECT_EQ(Bits(p.Gain), Bits(0.0031f));
        EXPECT_EQ(Bits(p.ZeroCorrection), Bits(0.02f));
        if (row.channelType != 9) {
            EXPECT_STREQ(p.LinName, "PT100");
            EXPECT_STREQ(p.LinUnit, "degC");
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(p.LinPoints[i][0], 1.0f + static_cast<float>(i));
                EXPECT_EQ(p.LinPoints[i][1], -1.0f * static_cast<float>(i));
            }
        } else {
            // The CAN detail starts with the linearisation unit, then its name.
            EXPECT_STREQ(reinterpret_cast<const char*>(BytesOf(p) + 72), "degC");
            EXPECT_STREQ(reinterpret_cast<const char*>(BytesOf(p) + 83), "PT100");
            for (size_t i = 118; i < sizeof p; ++i) ASSERT_EQ(BytesOf(p)[i], 0) << i;
            // This type's CAN channel has no CAN definition to report.
            for (size_t i = 0; i < sizeof can; ++i)
                ASSERT_EQ(reinterpret_cast<const uint8_t*>(&can)[i], 0xCC) << i;
        }
    }
    EXPECT_THAT(inst.Commands("PKCR"), IsEmpty());
}

TEST_F(ChannelReadTest, Conversion71C0) {
    sim::SimInstrument& inst = Start(0x71C0);
    for (uint16_t ch = 0; ch < 3; ++ch) {
        Describe(inst, ch, [&](sim::SimChannel& c) {
            c.signalType = static_cast<uint8_t>(ch + 1);
            c.measuringMethod = 2;
            c.gain = 0.5f + ch;
        });
        const ChannelParameters p = Read(ch);
        EXPECT_EQ(p.SensorType, 0) << ch;
        EXPECT_EQ(p.SignalType, ch + 1) << ch;
        EXPECT_EQ(p.MeasuringMethod, 2) << ch;
        EXPECT_EQ(p.ChannelType, 1) << ch;
        EXPECT_EQ(p.Gain, 0.5f + ch) << ch;
    }
    // Channel 3 is refused after its "PKR" exchange.
    inst.ClearCommands();
    ChannelParameters p;
    EXPECT_EQ(NorvakLib_GetChannelParameter(0, 3, &p, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Pkr(3)}));
}

// ---- the 0x72A0 family --------------------------------------------------------------

TEST_F(ChannelReadTest, FamilyInputCodes) {
    struct Row {
        int code;
        uint8_t signalType;
        uint8_t sensorType;
    };
    const Row rows[] = {{0, 1, 1},  {1, 2, 1},  {2, 10, 3}, {3, 11, 3},  {4, 10, 3},
                        {5, 11, 3}, {6, 10, 3}, {7, 10, 3}, {255, 10, 3}};
    for (uint16_t type : {0x72A0, 0x72A1, 0x72A5}) {
        sim::SimInstrument& inst = Start(type);
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << std::hex << type << " code " << row.code);
            Describe(inst, 3, [&](sim::SimChannel& c) {
                c.wireCode = row.code;
                c.measuringMethod = 2;
                c.channelByte = 0x33;
            });
            const ChannelParameters p = Read(3);
            EXPECT_EQ(p.SignalType, row.signalType);
            EXPECT_EQ(p.SensorType, row.sensorType);
            EXPECT_EQ(p.MeasuringMethod, 2);
            EXPECT_EQ(p.ChannelByte, 0x33);
            EXPECT_EQ(p.ChannelType, 1);
        }
    }
}

TEST_F(ChannelReadTest, FamilyScalingComesFromTheCurrentCalibration) {
    sim::SimInstrument& inst = Attach(0x72A0);
    inst.Locked([&] {
        sim::ChannelsModel& m = Model(inst);
        m.aka[1] = {-12, 3001, -2000};
        m.aka[2] = {400, 3600, -2000};
        m.aka[3] = {500, 500, -2000};  // no span of counts
    });
    ConnectAndIdentify();
    Describe(inst, 1, [](sim::SimChannel& c) {
        c.signalType = 1;
        c.rangeLow = -5.5f;
        c.rangeHigh = 120.25f;
        c.zeroCorrection = 0.75f;
        c.variable = "Tabcd";
        c.unit = "degC";
        c.description = "Boiler flow temp";  // 16 characters: cut to 15
        c.offset = 77.0f;                    // not in this layout
        c.gain = 77.0f;
    });
    Describe(inst, 2, [](sim::SimChannel& c) {
        c.signalType = 2;
        c.rangeLow = 0.0f;
        c.rangeHigh = 16.0f;
    });
    Describe(inst, 3, [](sim::SimChannel& c) { c.signalType = 1; });

    const ChannelParameters p1 = Read(1);
    EXPECT_STREQ(p1.Variable, "Tabc");
    EXPECT_STREQ(p1.Unit, "degC");
    EXPECT_STREQ(p1.Description, "Boiler flow tem");
    EXPECT_EQ(p1.RangeLow, -5.5f);
    EXPECT_EQ(p1.RangeHigh, 120.25f);
    EXPECT_EQ(p1.ZeroCorrection, 0.75f);
    EXPECT_EQ(p1.GainLow, 0.0f);
    EXPECT_EQ(p1.Offset, 0.0f);
    // Gain = (120.25 - -5.5) / (3001 - -12), in double, stored as float.
    EXPECT_EQ(Bits(p1.Gain), Bits(static_cast<float>(125.75 / 3013.0)));
    EXPECT_STREQ(p1.LinName, "");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p1.LinPoints[i][0], 0.0f);

    // 4-20 mA: Offset = (3600 - 400) * 0.2f = 3200 * 0.20000000298023224 = 640.0000095...
    // stored as float 640.0; Gain = 16 / (3600 - 640).
    const ChannelParameters p2 = Read(2);
    const double offset = 3200.0 * static_cast<double>(0.2f);
    EXPECT_EQ(Bits(p2.Offset), Bits(static_cast<float>(offset)));
    EXPECT_EQ(Bits(p2.Gain),
              Bits(static_cast<float>(16.0 /
                                      (3600.0 - static_cast<double>(static_cast<float>(offset))))));
    // A zero span of counts gives the IEEE result.
    const ChannelParameters p3 = Read(3);
    EXPECT_TRUE(std::isinf(p3.Gain));
}

TEST_F(ChannelReadTest, FamilyRefusesChannelsAboveThree) {
    sim::SimInstrument& inst = Start(0x72A5);
    ChannelParameters p;
    EXPECT_EQ(NorvakLib_GetChannelParameter(0, 4, &p, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Text("AKA"), Pkr(4)}));
}

TEST_F(ChannelReadTest, TypesWithoutConversionAreRefusedAfterThePkrExchange) {
    for (uint16_t type : {0x72A2, 0x72A3, 0x72A6, 0x5E0C}) {
        SCOPED_TRACE(::testing::Message() << std::hex << type);
        sim::SimInstrument& inst = Start(type);
        ChannelParameters p;
        std::memset(&p, 0xCC, sizeof p);
        EXPECT_EQ(NorvakLib_GetChannelParameter(0, 1, &p, nullptr),
                  NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT);
        EXPECT_EQ(inst.Commands("PKR").size(), 1u);
        EXPECT_EQ(BytesOf(p)[0], 0xCC);
    }
}

// ---- 0xA4D0 -------------------------------------------------------------------------

TEST_F(ChannelReadTest, ConversionA4D0) {
    struct Row {
        uint16_t channel;
        int code;        // reply byte 45
        uint8_t method;  // as described (reply byte 47 + 1)
        uint8_t sensorType;
        uint8_t reportedMethod;
        uint8_t channelType;
    };
    const Row rows[] = {
        {0, 1, 1, 1, 1, 1},
        {11, 0, 2, 1, 2, 3},
        {12, 0, 1, 3, 1, 5},
        {15, 0, 1, 3, 1, 5},
        {16, 0, 1, 2, 1, 6},
        {23, 0, 1, 2, 1, 7},
        {24, 0, 1, 0, 1, 8},
        {25, 3, 1, 0, 1, 8},
        {8, 23, 1, 1, 1, 2},
        // CAN channels: the codes of the table and those that keep the method byte.
        {27, 1, 1, 4, 3, 9},
        {27, 2, 1, 4, 4, 9},
        {27, 3, 1, 4, 6, 9},
        {27, 4, 1, 4, 12, 9},
        {27, 5, 1, 4, 13, 9},
        {27, 6, 1, 4, 7, 9},
        {27, 7, 1, 4, 8, 9},
        {27, 8, 1, 4, 9, 9},
        {27, 9, 1, 4, 5, 9},
        {27, 17, 1, 4, 14, 9},
        {27, 18, 1, 4, 15, 9},
        {27, 19, 1, 4, 16, 9},
        {27, 20, 1, 4, 17, 9},
        {27, 21, 1, 4, 18, 9},
        {27, 22, 1, 4, 10, 9},
        {27, 0, 6, 4, 6, 9},
        {27, 10, 7, 4, 7, 9},
        {27, 16, 8, 4, 8, 9},
        {27, 24, 9, 4, 9, 9},
        {39, 255, 20, 4, 20, 9},
    };
    sim::SimInstrument& inst = Start(0xA4D0);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "channel " << row.channel << " code " << row.code);
        Describe(inst, row.channel, [&](sim::SimChannel& c) {
            c.wireCode = row.code;
            c.measuringMethod = row.method;
            c.channelByte = static_cast<uint8_t>(row.channel);
            c.signalType = 4;
            c.variable = "Fxyz9";
            c.unit = "1/min";
            c.rangeLow = 1.0f;
            c.rangeHigh = 2.0f;
            c.offset = 3.0f;
            c.gainLow = 4.0f;
            c.gain = 5.0f;
            c.zeroCorrection = 6.0f;
            c.auxWord = 0x1234;
            c.linUnit = "U";
            c.linName = "N";
            c.linPoints[9][1] = 42.0f;
        });
        const ChannelParameters p = Read(row.channel);
        EXPECT_EQ(p.SensorType, row.sensorType);
        EXPECT_EQ(p.MeasuringMethod, row.reportedMethod);
        EXPECT_EQ(p.ChannelType, row.channelType);
        EXPECT_EQ(p.ChannelByte, row.channel);
        EXPECT_EQ(p.ChannelNo, row.channel);
        EXPECT_EQ(p.SignalType, 4);
        EXPECT_STREQ(p.Variable, "Fxyz");
        EXPECT_STREQ(p.Unit, "1/min");
        EXPECT_STREQ(p.Description, "");
        const float got[6] = {p.RangeLow, p.RangeHigh, p.Offset,
                              p.GainLow,  p.Gain,      p.ZeroCorrection};
        EXPECT_THAT(got, ElementsAre(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f));
        if (row.channelType != 9) {
            EXPECT_STREQ(p.LinUnit, "U");
            EXPECT_STREQ(p.LinName, "N");
            EXPECT_EQ(p.LinPoints[9][1], 42.0f);
        }
    }
    // Switching inputs fetch their switching settings.
    EXPECT_EQ(inst.Commands("PKTR").size(), 2u);
    EXPECT_THAT(inst.Commands("PKCR"), IsEmpty());
}

TEST_F(ChannelReadTest, CanDefinitionOfA4D0) {
    sim::SimInstrument& inst = Start(0xA4D0);
    Read(0);  // the calibration
    for (uint16_t ch : {26, 39}) {
        Describe(inst, ch, [&](sim::SimChannel& c) {
            c.measuringMethod = 11;  // the code 23 stands for it
            c.can.dataType = 2;
            c.can.dataSize = 16;
            c.can.sensorName = "ch" + std::to_string(ch);
        });
        CanChannelParameters can;
        std::memset(&can, 0, sizeof can);
        inst.ClearCommands();
        const ChannelParameters p = Read(ch, &can);
        EXPECT_EQ(p.MeasuringMethod, 11);
        EXPECT_EQ(Sent(inst), (std::vector<Bytes>{Pkr(static_cast<uint8_t>(ch)),
                                                  Pkcr(static_cast<uint8_t>(ch - 26))}));
        // This type's bit-counted data type is reported as 1.
        EXPECT_EQ(can.DataType, 1);
        EXPECT_EQ(can.DataSize, 16);
        EXPECT_STREQ(can.Sensorname, ("ch" + std::to_string(ch)).c_str());
    }
}

TEST_F(ChannelReadTest, Channel40IsRefusedBeforeAnyExchange) {
    sim::SimInstrument& inst = Start(0xA4D0);
    ChannelParameters p;
    EXPECT_EQ(NorvakLib_GetChannelParameter(0, 40, &p, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_THAT(inst.Commands(), IsEmpty());
    // The calibration is still read by the next valid call.
    Read(39);
    EXPECT_EQ(inst.Commands("AKA").size(), 1u);
}

// ---- a channel described once, read on every family ----------------------------------

TEST_F(ChannelReadTest, AChannelReadsTheSameOnEveryFamilyThatCarriesItsSettings) {
    for (uint16_t type : {0x93B0, 0x7140, 0xA4D0}) {
        SCOPED_TRACE(::testing::Message() << std::hex << type);
        sim::SimInstrument& inst = Start(type);
        Describe(inst, 2, [](sim::SimChannel& c) {
            c.channelByte = 0x5A;
            c.sensorType = 1;
            c.signalType = 2;  // 4-20 mA
            c.measuringMethod = 1;
            c.variable = "p";
            c.unit = "bar";
            c.rangeLow = 0.0f;
            c.rangeHigh = 16.0f;
            c.offset = 640.0f;
            c.gain = 0.005f;
            c.zeroCorrection = -0.01f;
        });
        const ChannelParameters p = Read(2);
        EXPECT_EQ(p.ChannelNo, 2);
        EXPECT_EQ(p.ChannelByte, 0x5A);
        EXPECT_EQ(p.SensorType, 1);
        EXPECT_EQ(p.SignalType, 2);
        EXPECT_EQ(p.MeasuringMethod, 1);
        EXPECT_STREQ(p.Variable, "p");
        EXPECT_STREQ(p.Unit, "bar");
        EXPECT_EQ(p.RangeHigh, 16.0f);
        EXPECT_EQ(p.Offset, 640.0f);
        EXPECT_EQ(p.Gain, 0.005f);
        EXPECT_EQ(p.ZeroCorrection, -0.01f);
    }
}

}  // namespace
}  // namespace norvak::test
