// Programming channels: the checks of the caller's settings, "PKW" in each instrument
// type's own layout, the scaling from the calibration points, "PLW", the CAN definition
// ("PKCW"), the failure paths, and write-then-read round trips through the instrument.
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

void PutU16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutF32(Bytes& b, size_t at, float v) {
    PutU32(b, at, Bits(v));
}
void PutText(Bytes& b, size_t at, const std::string& s) {
    std::memcpy(b.data() + at, s.data(), s.size());
}
float F32At(const Bytes& b, size_t at) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b.at(at + i)) << (8 * i);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::vector<std::string> Mnemonics(const sim::SimInstrument& inst) {
    std::vector<std::string> m;
    for (const sim::CommandRecord& c : inst.Commands()) m.push_back(c.Mnemonic());
    return m;
}

std::string ErrorLine(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return "NorvakLib_GetChannelParameter(): " + std::string(hex) + "08x";
}

const char* const kEntryLine = "NorvakLib_GetChannelParameter()";

// A caller's record: the given type, sensor, signal and method, a range of -20 to 80
// and recognisable texts and table points.
ChannelParameters Settings(uint8_t channelType, uint8_t sensorType, uint8_t signalType,
                           uint8_t method) {
    ChannelParameters p;
    std::memset(&p, 0, sizeof p);
    p.Header = 0x7777;  // ignored, as are the four fields below and the scaling
    p.ChannelNo = 99;
    p.AuxValue = 98;
    p.ChannelByte = 97;
    p.ChannelType = channelType;
    p.SensorType = sensorType;
    p.SignalType = signalType;
    p.MeasuringMethod = method;
    std::strcpy(p.Variable, "T");
    std::strcpy(p.Unit, "degC");
    std::strcpy(p.Description, "Boiler");
    p.RangeLow = -20.0f;
    p.RangeHigh = 80.0f;
    p.Offset = 123.0f;
    p.GainLow = 456.0f;
    p.Gain = 789.0f;
    p.ZeroCorrection = 0.25f;
    std::strcpy(p.LinName, "Curve");
    std::strcpy(p.LinUnit, "mV");
    for (int i = 0; i < 10; ++i) {
        p.LinPoints[i][0] = static_cast<float>(i) * 1.5f;
        p.LinPoints[i][1] = static_cast<float>(i) * -2.0f;
    }
    return p;
}

// A CAN definition that passes every check.
CanChannelParameters GoodCan() {
    CanChannelParameters c;
    std::memset(&c, 0, sizeof c);
    c.CanField0 = 0x0181;
    c.CanField2 = 0x22;
    c.CanCalculation = 0;
    c.CanField4 = 0x18FEF100;
    c.CanSpec = 1;
    c.CanField9 = 0x99;
    c.DataType = 1;
    c.DataSize = 2;
    c.DataOfs = 3;
    c.DataOrder = 1;
    c.CanOpenmask = 2;
    c.CanField15 = 0x15;
    c.CanField16 = 0x1616;
    c.CanField18 = 0x18;
    c.CanField19 = 0x19;
    c.CanValues[0] = 0;
    c.CanValues[1] = 64255;
    c.Measvalues[0] = -40.0f;
    c.Measvalues[1] = 210.0f;
    std::strcpy(c.Sensorname, "Coolant");
    return c;
}

// The linearisation fields of Settings() as they go over the wire (104 bytes).
Bytes LinFields(const ChannelParameters& p) {
    Bytes b(104, 0);
    PutText(b, 0, p.LinUnit);
    PutText(b, 11, p.LinName);
    for (int i = 0; i < 10; ++i) {
        PutF32(b, 24 + 8 * i, p.LinPoints[i][0]);
        PutF32(b, 28 + 8 * i, p.LinPoints[i][1]);
    }
    return b;
}

class ChannelWriteTest : public LibraryTest {
protected:
    // Plugs in an instrument of `type` in place of any earlier one (with `variant` when
    // not negative), lets `setUp` describe it, connects and identifies it.
    template <class F>
    sim::SimInstrument& Start(uint16_t type, int variant, F&& setUp) {
        for (size_t i = 0; i < sim_.InstrumentCount(); ++i) sim_.Instrument(i).SetPlugged(false);
        sim::SimInstrument& inst = Attach(type);
        if (variant >= 0) {
            sim::Identity id = inst.identity();
            id.variantCode = static_cast<uint16_t>(variant);
            inst.SetIdentity(id);
        }
        inst.Locked([&] { setUp(Model(inst)); });
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    sim::SimInstrument& Start(uint16_t type, int variant = -1) {
        return Start(type, variant, [](sim::ChannelsModel&) {});
    }
    sim::ChannelsModel& Model(sim::SimInstrument& inst) {
        return *inst.Feature<sim::ChannelsModel>();
    }
    Bytes Last(const sim::SimInstrument& inst, const std::string& mnemonic) {
        const std::vector<sim::CommandRecord> c = inst.Commands(mnemonic);
        return c.empty() ? Bytes{} : c.back().bytes;
    }
    ChannelParameters Read(uint16_t channel, CanChannelParameters* can = nullptr) {
        ChannelParameters p;
        std::memset(&p, 0xCC, sizeof p);
        EXPECT_EQ(NorvakLib_GetChannelParameter(0, channel, &p, can), NORVAKLIB_OK);
        return p;
    }
};

// ---- checks before anything is sent -------------------------------------------------------

TEST_F(ChannelWriteTest, FrameFailures) {
    sim::SimInstrument& inst = Attach(0x93B0);
    Connect();
    inst.ClearCommands();
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS | NORVAKLIB_TRACE_ENTRY), NORVAKLIB_OK);
    const ChannelParameters p = Settings(1, 1, 1, 1);
    sim_.ClearTrace();
    EXPECT_EQ(NorvakLib_SetChannelParameter2(0, 2, &p), NORVAKLIB_E_NOT_IDENTIFIED);
    EXPECT_EQ(NorvakLib_SetChannelParameter(1, 2, &p, nullptr), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_SetChannelParameter(0, 2, nullptr, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_THAT(Trace(), ElementsAre(kEntryLine, ErrorLine(NORVAKLIB_E_NOT_IDENTIFIED), kEntryLine,
                                     ErrorLine(NORVAKLIB_E_NO_SUCH_SLOT), kEntryLine,
                                     ErrorLine(NORVAKLIB_E_PARAMETER)));
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetChannelParameter2(0, 2, &p), NORVAKLIB_E_NOT_INITIALIZED);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_THAT(inst.Commands(), IsEmpty());
}

struct CheckCase {
    const char* what;
    uint16_t type;
    int variant;
    uint16_t channel;
    ChannelParameters params;
    bool withCan;
    uint32_t expected;
};

TEST_F(ChannelWriteTest, ChecksRunInOrderAndSendNothing) {
    const CheckCase cases[] = {
        // The pending results: each later one replaces an earlier one.
        {"0x7140 method 0", 0x7140, -1, 0, Settings(1, 1, 1, 0), false,
         NORVAKLIB_E_MEASURING_METHOD},
        {"0x7140 method 0 and signal 0", 0x7140, -1, 0, Settings(1, 1, 0, 0), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        {"0x7140 signal 0 and wrong channel type", 0x7140, -1, 0, Settings(2, 1, 0, 1), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        {"0x93B0 signal 6 needs channel type 3", 0x93B0, -1, 2, Settings(1, 1, 6, 1), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        {"0x93B0 signal 7 needs channel type 4", 0x93B0, -1, 2, Settings(1, 1, 7, 1), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        {"0xA4D0 signal 7 on its type 4 channel, method 0", 0xA4D0, -1, 10, Settings(4, 1, 7, 0),
         false, NORVAKLIB_E_MEASURING_METHOD},
        // The 0x7140's layout: channel type, sensor type, method, then signal.
        {"0x7140 sensor type", 0x7140, -1, 1, Settings(1, 3, 1, 1), false, NORVAKLIB_E_SENSOR_TYPE},
        {"0x7140 method 3 on an analogue input", 0x7140, -1, 1, Settings(1, 1, 1, 3), false,
         NORVAKLIB_E_MEASURING_METHOD},
        {"0x7140 voltage signal on a current input", 0x7140, -1, 2, Settings(1, 1, 3, 1), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        {"0x7140 frequency input type", 0x7140, -1, 3, Settings(1, 3, 9, 1), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        {"0x7140 frequency input signal", 0x7140, -1, 3, Settings(5, 3, 8, 1), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        {"0x7140 CAN channel method 2", 0x7140, -1, 4, Settings(9, 4, 1, 2), false,
         NORVAKLIB_E_MEASURING_METHOD},
        {"0x7140 CAN channel method 11", 0x7140, -1, 4, Settings(9, 4, 1, 11), false,
         NORVAKLIB_E_MEASURING_METHOD},
        {"0x7140 CAN channel sensor", 0x7140, -1, 4, Settings(9, 1, 1, 3), false,
         NORVAKLIB_E_SENSOR_TYPE},
        {"0x7140 channel 5: signal check of channel type 1", 0x7140, -1, 5, Settings(1, 7, 5, 9),
         false, NORVAKLIB_E_SIGNAL_TYPE},
        {"0x7140 channel 5: pending signal 7", 0x7140, -1, 5, Settings(7, 7, 7, 9), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        // The 0x71C0 and its variant 66, which only has the pending checks.
        {"0x71C0 frequency input type", 0x71C0, 1, 2, Settings(1, 3, 9, 1), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        {"0x71C0 CAN channel sensor", 0x71C0, 1, 3, Settings(9, 3, 1, 3), false,
         NORVAKLIB_E_SENSOR_TYPE},
        {"0x71C0 variant 66, wrong type: pending signal 0", 0x71C0, 66, 0, Settings(7, 9, 0, 9),
         false, NORVAKLIB_E_SIGNAL_TYPE},
        {"0x71C0 variant 1, the same", 0x71C0, 1, 0, Settings(7, 9, 0, 9), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        // The family checks only the methods of channels 0 to 2.
        {"0x72A1 method 3 on channel 2", 0x72A1, -1, 2, Settings(9, 9, 1, 3), false,
         NORVAKLIB_E_MEASURING_METHOD},
        // 0xA4D0 and 0x93B0: channel type and method.
        {"0xA4D0 channel 8 is type 1", 0xA4D0, -1, 8, Settings(2, 1, 1, 1), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        {"0xA4D0 channel 24 method 3", 0xA4D0, -1, 24, Settings(8, 0, 3, 3), false,
         NORVAKLIB_E_MEASURING_METHOD},
        {"0xA4D0 channel 26 is a CAN channel", 0xA4D0, -1, 26, Settings(1, 4, 1, 3), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        {"0x93B0 channel 0 is type 2", 0x93B0, -1, 0, Settings(1, 1, 1, 1), false,
         NORVAKLIB_E_CHANNEL_TYPE},
        {"0x93B0 channel 8 method 12", 0x93B0, -1, 8, Settings(6, 2, 3, 12), false,
         NORVAKLIB_E_MEASURING_METHOD},
        {"0x93B0 channel 15 method 12", 0x93B0, -1, 15, Settings(9, 4, 1, 12), false,
         NORVAKLIB_E_MEASURING_METHOD},
        // Types without a channel layout, whatever is pending.
        {"0x72A2", 0x72A2, -1, 0, Settings(1, 1, 0, 1), false,
         NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT},
        {"0x5E0C", 0x5E0C, -1, 0, Settings(1, 1, 1, 1), false,
         NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT},
        // The CAN definition comes after the layout and the pending results.
        {"0x93B0 method 11 without a CAN definition", 0x93B0, -1, 12, Settings(9, 4, 1, 11), false,
         NORVAKLIB_E_CAN_PARAMETER_MISSING},
        {"0x93B0 pending before the CAN definition", 0x93B0, -1, 12, Settings(9, 4, 0, 11), false,
         NORVAKLIB_E_SIGNAL_TYPE},
        // Method 11 needs a CAN table index for its definition.
        {"0x93B0 channel 8 has no CAN index", 0x93B0, -1, 8, Settings(6, 2, 3, 11), true,
         NORVAKLIB_E_CAN_PARAMETER_IGNORED},
        {"0x7140 channel 5 has no CAN index", 0x7140, -1, 5, Settings(9, 4, 3, 11), true,
         NORVAKLIB_E_CAN_PARAMETER_IGNORED},
        {"0xA4D0 channel 40 has no record", 0xA4D0, -1, 40, Settings(9, 4, 1, 3), false,
         NORVAKLIB_E_PARAMETER},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimInstrument& inst = Start(c.type, c.variant);
        ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
        sim_.ClearTrace();
        const CanChannelParameters can = GoodCan();
        EXPECT_EQ(
            NorvakLib_SetChannelParameter(0, c.channel, &c.params, c.withCan ? &can : nullptr),
            c.expected);
        EXPECT_THAT(inst.Commands(), IsEmpty());
        EXPECT_THAT(Trace(), ElementsAre(ErrorLine(c.expected)));
        NorvakLib_SetDebugMask(0);
    }
}

TEST_F(ChannelWriteTest, PassingChecksReachTheInstrument) {
    struct Case {
        const char* what;
        uint16_t type;
        int variant;
        uint16_t channel;
        ChannelParameters params;
    };
    const Case cases[] = {
        {"0x71C0 variant 66 takes any layout", 0x71C0, 66, 0, Settings(7, 9, 5, 9)},
        {"0x72A0 channel 3 is not checked", 0x72A0, -1, 3, Settings(0, 0, 3, 12)},
        {"0xA4D0 channel 26 any method", 0xA4D0, -1, 26, Settings(9, 4, 1, 20)},
        {"0x7140 channel 4 method 19", 0x7140, -1, 4, Settings(9, 4, 1, 19)},
        {"0xA4D0 signal 6 on its type 3 channel", 0xA4D0, -1, 11, Settings(3, 1, 6, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimInstrument& inst = Start(c.type, c.variant);
        EXPECT_EQ(NorvakLib_SetChannelParameter2(0, c.channel, &c.params), NORVAKLIB_OK);
        EXPECT_EQ(inst.Commands("PKW").size(), 1u);
    }
}

TEST_F(ChannelWriteTest, CanChannelOf71C0PassesTheChecksAndFailsInTheRead) {
    sim::SimInstrument& inst = Start(0x71C0, 1);
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
    sim_.ClearTrace();
    const ChannelParameters p = Settings(9, 4, 1, 3);
    EXPECT_EQ(NorvakLib_SetChannelParameter2(0, 3, &p), NORVAKLIB_E_PARAMETER);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "AKV", "PKR"));
    EXPECT_THAT(Trace(), IsEmpty());  // a read failure has no error line
}

// ---- "PKW" in each layout ----------------------------------------------------------------

// The calibration used by the layout tests: 1000 counts of span on every input.
void LayoutCalibration(sim::ChannelsModel& m) {
    for (auto& e : m.aka) e = {100, 1100, -900};
    for (auto& e : m.akv) e = {-50, 950, -1050};
    for (unsigned ch = 0; ch < sim::kSimChannelCount; ++ch) {
        m.channels[ch].channelByte = static_cast<uint8_t>(0xC0 + ch);
        m.channels[ch].auxWord = 0xA55A;
        m.channels[ch].header = 0x3C;
        m.channels[ch].groupByte = 0x6D;
    }
}

// The scaling of Settings() with signal type 1 and 1000 counts.
const float kSpan = 100.0f;
const float kGain1000 = static_cast<float>(100.0 / 1000.0);

TEST_F(ChannelWriteTest, Layout7140) {
    struct Case {
        uint16_t type;
        uint16_t channel;
        ChannelParameters params;
        uint8_t byte6;
        uint8_t byte23;
    };
    ChannelParameters analogue = Settings(1, 1, 1, 2);
    std::strcpy(analogue.Variable, "Pabc");  // 4 characters: the whole field
    std::strcpy(analogue.Unit, "0123456789");
    const Case cases[] = {
        {0x7140, 1, analogue, 0, 1},
        {0x7140, 3, Settings(5, 3, 9, 1), 1, 0},
        {0x7140, 4, Settings(9, 4, 1, 6), 3, 0},   // the CAN code, no method byte
        {0x7140, 6, Settings(9, 4, 1, 12), 4, 0},  // beyond the table: CAN code kept
        {0x7140, 7, Settings(9, 4, 1, 14), 0, 0},  // a method without a CAN code
        {0x71C0, 0, Settings(1, 1, 2, 1), 0, 0},
        {0x71C0, 2, Settings(5, 3, 9, 2), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.type << " channel " << c.channel);
        sim::SimInstrument& inst = Start(c.type, 1, LayoutCalibration);
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, c.channel, &c.params), NORVAKLIB_OK);
        const ChannelParameters& p = c.params;
        Bytes expected(150, 0);
        PutText(expected, 0, "PKW");
        expected[3] = static_cast<uint8_t>(c.channel);
        expected[4] = static_cast<uint8_t>(0xC0 + c.channel);
        expected[6] = c.byte6;
        expected[7] = static_cast<uint8_t>(p.SignalType - 1);
        PutText(expected, 8, p.Variable);
        PutText(expected, 12, p.Unit);
        expected[23] = c.byte23;
        PutF32(expected, 24, p.RangeLow);
        PutF32(expected, 28, p.RangeHigh);
        const bool current = p.SignalType <= 2;
        // Signal 2 has its live zero; frequency signals divide by 1.
        PutF32(expected, 32, p.SignalType == 2 ? 200.0f : 0.0f);
        PutF32(expected, 36, current ? kGain1000 : kSpan);
        PutF32(expected, 40, p.ZeroCorrection);
        PutU16(expected, 44, 0xA55A);
        const Bytes lin = LinFields(p);
        std::copy(lin.begin(), lin.end(), expected.begin() + 46);
        EXPECT_EQ(Last(inst, "PKW"), expected);
        EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "AKV", "PKR", "PKW", "PLW"));
    }
}

TEST_F(ChannelWriteTest, LayoutOfTheFamily) {
    for (uint16_t type : {0x72A0, 0x72A1, 0x72A5}) {
        SCOPED_TRACE(::testing::Message() << std::hex << type);
        sim::SimInstrument& inst = Start(type, -1, LayoutCalibration);
        ChannelParameters p = Settings(1, 1, 2, 2);
        std::strcpy(p.Variable, "Flow");
        std::strcpy(p.Unit, "m3/h");
        std::strcpy(p.Description, "Main line 4-20 mA");  // 17 characters
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 1, &p), NORVAKLIB_OK);
        Bytes expected(160, 0);
        PutText(expected, 0, "PKW");
        expected[3] = 1;
        expected[4] = 0xC1;
        expected[5] = 1;  // signal code
        expected[6] = 1;  // method - 1
        PutText(expected, 8, "Flow");
        PutText(expected, 13, "m3/h");
        PutText(expected, 24, "Main line 4-20 ");  // its first 15 characters
        PutF32(expected, 40, -20.0f);
        PutF32(expected, 44, 80.0f);
        PutF32(expected, 48, 0.25f);
        EXPECT_EQ(Last(inst, "PKW"), expected);
        // No voltage calibration, no linearisation table.
        EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "PKR", "PKW"));
    }
}

TEST_F(ChannelWriteTest, LayoutA4D0) {
    struct Case {
        uint16_t channel;
        ChannelParameters params;
        uint8_t byte51;
    };
    const Case cases[] = {
        {5, Settings(1, 1, 1, 2), 2},    {26, Settings(9, 4, 1, 11), 23},
        {27, Settings(9, 4, 1, 5), 9},   {28, Settings(9, 4, 1, 18), 21},
        {29, Settings(9, 4, 1, 19), 19},  // above the coded methods: sent as it is
        {20, Settings(7, 2, 9, 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.channel);
        sim::SimInstrument& inst = Start(0xA4D0, -1, LayoutCalibration);
        const CanChannelParameters can = GoodCan();
        ASSERT_EQ(NorvakLib_SetChannelParameter(0, c.channel, &c.params, &can), NORVAKLIB_OK);
        const ChannelParameters& p = c.params;
        const bool analogue = c.channel < 8;
        Bytes expected(196, 0);
        PutText(expected, 0, "PKW");
        expected[3] = static_cast<uint8_t>(c.channel);
        expected[11] = static_cast<uint8_t>(0xC0 + c.channel);
        PutText(expected, 12, "T");
        PutText(expected, 16, "degC");
        PutText(expected, 32, "Boiler");
        expected[49] = p.SensorType;
        expected[50] = static_cast<uint8_t>(p.SignalType - 1);
        expected[51] = c.byte51;
        PutF32(expected, 52, -20.0f);
        PutF32(expected, 56, 80.0f);
        PutF32(expected, 60, 0.0f);
        PutF32(expected, 64, kSpan);
        PutF32(expected, 68, analogue ? kGain1000 : kSpan);
        PutF32(expected, 72, 0.25f);
        PutU16(expected, 76, 0xA55A);
        const Bytes lin = LinFields(p);
        std::copy(lin.begin(), lin.end(), expected.begin() + 80);
        EXPECT_EQ(Last(inst, "PKW"), expected);
    }
}

TEST_F(ChannelWriteTest, Layout93B0) {
    sim::SimInstrument& inst = Start(0x93B0, -1, LayoutCalibration);
    ChannelParameters p = Settings(1, 1, 4, 2);
    std::strcpy(p.Description, "Boiler return 19");  // 16 characters
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 3, &p), NORVAKLIB_OK);
    Bytes expected(204, 0);
    PutText(expected, 0, "PKW");
    expected[3] = 3;
    // The record: header, channel number, channel byte, group byte and channel bit as
    // read, the rest from the caller.
    expected[4 + 0] = 0x3C;
    expected[4 + 1] = 3;
    expected[4 + 2] = 0xC3;
    expected[4 + 3] = 1;
    expected[4 + 4] = 3;
    expected[4 + 5] = 2;
    expected[4 + 6] = 0x6D;
    PutU32(expected, 4 + 8, 1u << 3);
    PutText(expected, 4 + 12, "T");
    PutText(expected, 4 + 17, "degC");
    PutText(expected, 4 + 28, "Boiler return 1");
    PutF32(expected, 4 + 44, -20.0f);
    PutF32(expected, 4 + 48, 80.0f);
    PutF32(expected, 4 + 52, 0.0f);
    // +-10 V: half the span over each half of the counts (zero -50, full 950, negative -1050).
    PutF32(expected, 4 + 56, static_cast<float>(50.0 / 1000.0));
    PutF32(expected, 4 + 60, static_cast<float>(50.0 / 1000.0));
    PutF32(expected, 4 + 64, 0.25f);
    PutU16(expected, 4 + 68, 0xA55A);
    expected[4 + 70] = 1;  // the write mark
    const Bytes lin = LinFields(p);
    std::copy(lin.begin(), lin.end(), expected.begin() + 4 + 72);
    EXPECT_EQ(Last(inst, "PKW"), expected);

    // "PLW": mnemonic, channel, 1, the linearisation fields.
    Bytes plw = {'P', 'L', 'W', 3, 1};
    plw.insert(plw.end(), lin.begin(), lin.end());
    EXPECT_EQ(Last(inst, "PLW"), plw);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "AKV", "PKR", "PKW", "PLW"));
}

TEST_F(ChannelWriteTest, DescriptionIsCutTo15Characters) {
    struct Case {
        uint16_t type;
        uint16_t channel;
        size_t at;  // of the description in "PKW"
    };
    for (const Case& c : {Case{0x72A5, 0, 24}, Case{0xA4D0, 3, 32}, Case{0x93B0, 3, 32}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.type);
        sim::SimInstrument& inst = Start(c.type);
        ChannelParameters p = Settings(1, 1, 1, 1);
        std::strcpy(p.Description, "ABCDEFGHIJKLMNOPQRS");  // 19 characters
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, c.channel, &p), NORVAKLIB_OK);
        const Bytes pkw = Last(inst, "PKW");
        EXPECT_EQ(std::string(pkw.begin() + c.at, pkw.begin() + c.at + 16),
                  std::string("ABCDEFGHIJKLMNO") + '\0');
    }
}

TEST_F(ChannelWriteTest, CanDetailOfMethod10GoesBehindTheTableUnit) {
    sim::SimInstrument& inst = Start(0x93B0, -1, [](sim::ChannelsModel& m) {
        m.channels[14].linUnit = "keptUnit";
        m.channels[14].linPoints[9][1] = 9.5f;
    });
    ChannelParameters p = Settings(9, 4, 1, 10);
    uint8_t* detail = reinterpret_cast<uint8_t*>(&p) + NORVAKLIB_CAN_DETAIL_OFFSET;
    for (unsigned i = 0; i < NORVAKLIB_CAN_DETAIL_SIZE; ++i)
        detail[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 14, &p), NORVAKLIB_OK);
    const Bytes pkw = Last(inst, "PKW");
    // Record offsets 72 to 82 keep the table unit, 83 to 128 carry the detail, the rest
    // of the points keep what the instrument had.
    EXPECT_EQ(std::string(pkw.begin() + 4 + 72, pkw.begin() + 4 + 80), "keptUnit");
    for (unsigned i = 0; i < NORVAKLIB_CAN_DETAIL_SIZE; ++i)
        ASSERT_EQ(pkw[4 + 83 + i], 0x80 + i) << i;
    EXPECT_EQ(Bits(F32At(pkw, 4 + 96 + 8 * 9 + 4)), Bits(9.5f));
}

// ---- scaling ---------------------------------------------------------------------------

struct ScaleCase {
    const char* what;
    uint16_t channel;
    uint8_t channelType;
    uint8_t signal;
    sim::SimCalibration aka;
    sim::SimCalibration akv;
    float low, high;
    uint32_t expected;
    float offset, gainLow, gain;
};

TEST_F(ChannelWriteTest, ScalingBySignalType) {
    const sim::SimCalibration none = {0, 0, 0};
    const double inf = HUGE_VAL;
    const ScaleCase cases[] = {
        {"0-20 mA",
         5,
         1,
         1,
         {200, 3200, 0},
         none,
         0,
         50,
         NORVAKLIB_OK,
         0.0f,
         50.0f,
         static_cast<float>(50.0 / 3000.0)},
        {"4-20 mA",
         5,
         1,
         2,
         {0, 300, 0},
         none,
         0,
         100,
         NORVAKLIB_OK,
         60.0f,
         100.0f,
         static_cast<float>(100.0 / 300.0)},
        {"0-10 V",
         5,
         1,
         3,
         none,
         {-10, 3990, 0},
         0,
         10,
         NORVAKLIB_OK,
         0.0f,
         10.0f,
         static_cast<float>(10.0 / 4000.0)},
        {"+-10 V",
         5,
         1,
         4,
         none,
         {100, 4100, -2900},
         -10,
         10,
         NORVAKLIB_OK,
         0.0f,
         static_cast<float>(10.0 / 3000.0),
         static_cast<float>(10.0 / 4000.0)},
        {"+-10 V, zero at negative full scale",
         5,
         1,
         4,
         none,
         {100, 4100, 100},
         -10,
         10,
         NORVAKLIB_OK,
         0.0f,
         static_cast<float>(inf),
         static_cast<float>(10.0 / 4000.0)},
        {"0.5/4.5V",
         5,
         1,
         5,
         none,
         {0, 251, 0},
         0,
         100,
         NORVAKLIB_OK,
         static_cast<float>(251 * 0.05),
         100.0f,
         1.0f},
        {"1-5V",
         5,
         1,
         8,
         none,
         {1000, 3500, 0},
         0,
         250,
         NORVAKLIB_OK,
         static_cast<float>(2500 * 0.1),
         250.0f,
         static_cast<float>(250.0 / 1000.0)},
        {"0.5/4.5V, a span too small for one count",
         5,
         1,
         5,
         none,
         {7, 9, 0},
         0,
         30,
         NORVAKLIB_OK,
         static_cast<float>(2 * 0.05),
         30.0f,
         30.0f},
        {"zero span of counts",
         5,
         1,
         1,
         {700, 700, 0},
         none,
         2,
         12,
         NORVAKLIB_OK,
         0.0f,
         10.0f,
         10.0f},
        {"+-48 VDC", 11, 3, 6, none, none, -48, 48, NORVAKLIB_OK, 0.0f, 96.0f, 96.0f},
        {"+-2 ADC", 10, 4, 7, none, none, -2, 2, NORVAKLIB_OK, 0.0f, 4.0f, 4.0f},
        {"frequency", 12, 5, 9, none, none, 0, 1000, NORVAKLIB_OK, 0.0f, 1000.0f, 1000.0f},
        {"family frequency code", 12, 5, 10, none, none, 0, 5, NORVAKLIB_OK, 0.0f, 5.0f, 5.0f},
        {"full scale below zero point",
         5,
         1,
         2,
         {500, 499, 0},
         none,
         0,
         1,
         NORVAKLIB_E_CALIBRATION,
         0,
         0,
         0},
        {"voltage full scale below zero point",
         5,
         1,
         8,
         none,
         {500, 100, 0},
         0,
         1,
         NORVAKLIB_E_CALIBRATION,
         0,
         0,
         0},
        {"+-10 V zero point below negative full scale",
         5,
         1,
         4,
         none,
         {100, 4100, 101},
         -10,
         10,
         NORVAKLIB_E_CALIBRATION,
         0,
         0,
         0},
        {"input without calibration entry", 9, 1, 3, none, none, 0, 1, NORVAKLIB_OK, 0.0f, 1.0f,
         1.0f},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimInstrument& inst = Start(0xA4D0, -1, [&](sim::ChannelsModel& m) {
            m.aka[c.channel] = c.aka;
            m.akv[c.channel] = c.akv;
        });
        ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
        sim_.ClearTrace();
        ChannelParameters p = Settings(c.channelType, 1, c.signal, 1);
        p.RangeLow = c.low;
        p.RangeHigh = c.high;
        EXPECT_EQ(NorvakLib_SetChannelParameter2(0, c.channel, &p), c.expected);
        if (c.expected != NORVAKLIB_OK) {
            // Refused before anything is written.
            EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "AKV", "PKR"));
            EXPECT_THAT(Trace(), ElementsAre(ErrorLine(c.expected)));
            continue;
        }
        const Bytes pkw = Last(inst, "PKW");
        EXPECT_EQ(Bits(F32At(pkw, 60)), Bits(c.offset));
        EXPECT_EQ(Bits(F32At(pkw, 64)), Bits(c.gainLow));
        EXPECT_EQ(Bits(F32At(pkw, 68)), Bits(c.gain));
    }
}

// ---- the CAN definition -----------------------------------------------------------------

struct CanCase {
    const char* what;
    void (*change)(CanChannelParameters&);
    uint32_t expected;
};

TEST_F(ChannelWriteTest, CanDefinitionChecks) {
    const CanCase cases[] = {
        {"good", [](CanChannelParameters&) {}, NORVAKLIB_OK},
        {"calculation 2", [](CanChannelParameters& c) { c.CanCalculation = 2; },
         NORVAKLIB_E_CAN_CALCULATION},
        {"CanSpec 2", [](CanChannelParameters& c) { c.CanSpec = 2; }, NORVAKLIB_E_CAN_SPEC},
        {"data type 5", [](CanChannelParameters& c) { c.DataType = 5; }, NORVAKLIB_E_CAN_DATA_TYPE},
        {"calculation 2 and data type 9",
         [](CanChannelParameters& c) {
             c.CanCalculation = 2;
             c.DataType = 9;
         },
         NORVAKLIB_E_CAN_CALCULATION},
        {"bits 60 + 4",
         [](CanChannelParameters& c) {
             c.DataType = 2;
             c.DataOfs = 60;
             c.DataSize = 4;
         },
         NORVAKLIB_OK},
        {"bits 60 + 5",
         [](CanChannelParameters& c) {
             c.DataType = 2;
             c.DataOfs = 60;
             c.DataSize = 5;
         },
         NORVAKLIB_E_CAN_DATA_SIZE},
        {"bit offset 64",
         [](CanChannelParameters& c) {
             c.DataType = 2;
             c.DataOfs = 64;
             c.DataSize = 1;
         },
         NORVAKLIB_E_CAN_DATA_OFS},
        {"bit size 65",
         [](CanChannelParameters& c) {
             c.DataType = 2;
             c.DataOfs = 0;
             c.DataSize = 65;
         },
         NORVAKLIB_E_CAN_DATA_SIZE},
        {"byte offset 8",
         [](CanChannelParameters& c) {
             c.DataType = 0;
             c.DataOfs = 8;
         },
         NORVAKLIB_E_CAN_DATA_OFS},
        {"bytes 4 + 5",
         [](CanChannelParameters& c) {
             c.DataType = 0;
             c.DataOfs = 4;
             c.DataSize = 5;
         },
         NORVAKLIB_E_CAN_DATA_SIZE},
        {"bytes 0 + 8",
         [](CanChannelParameters& c) {
             c.DataType = 3;
             c.DataOfs = 0;
             c.DataSize = 8;
         },
         NORVAKLIB_OK},
        {"size 0", [](CanChannelParameters& c) { c.DataSize = 0; }, NORVAKLIB_E_CAN_DATA_SIZE},
        {"open mask 4", [](CanChannelParameters& c) { c.CanOpenmask = 4; },
         NORVAKLIB_E_CAN_OPENMASK},
        {"open mask before order",
         [](CanChannelParameters& c) {
             c.CanOpenmask = 4;
             c.DataOrder = 2;
         },
         NORVAKLIB_E_CAN_OPENMASK},
        {"order 2", [](CanChannelParameters& c) { c.DataOrder = 2; }, NORVAKLIB_E_CAN_DATA_ORDER},
        {"equal raw values", [](CanChannelParameters& c) { c.CanValues[1] = c.CanValues[0]; },
         NORVAKLIB_E_CAN_VALUES},
        {"equal raw and measured values",
         [](CanChannelParameters& c) {
             c.CanValues[1] = c.CanValues[0];
             c.Measvalues[1] = c.Measvalues[0];
         },
         NORVAKLIB_E_CAN_VALUES},
        {"equal measured values",
         [](CanChannelParameters& c) { c.Measvalues[1] = c.Measvalues[0]; },
         NORVAKLIB_E_CAN_MEASVALUES},
        {"bit field, equal measured values",
         [](CanChannelParameters& c) {
             c.DataType = 2;
             c.Measvalues[1] = c.Measvalues[0];
         },
         NORVAKLIB_E_CAN_MEASVALUES},
        {"type 3 with equal raw values",
         [](CanChannelParameters& c) {
             c.DataType = 3;
             c.CanValues[1] = c.CanValues[0];
         },
         NORVAKLIB_OK},
        {"calculation 1 with a first measured value",
         [](CanChannelParameters& c) { c.CanCalculation = 1; }, NORVAKLIB_E_CAN_MEASVALUES},
        {"calculation 1 through the origin",
         [](CanChannelParameters& c) {
             c.CanCalculation = 1;
             c.Measvalues[0] = 0.0f;
             c.CanValues[1] = c.CanValues[0];
         },
         NORVAKLIB_OK},
        {"15-character name",
         [](CanChannelParameters& c) { std::strcpy(c.Sensorname, "ABCDEFGHIJKLMNO"); },
         NORVAKLIB_OK},
        {"16-character name",
         [](CanChannelParameters& c) { std::memcpy(c.Sensorname, "ABCDEFGHIJKLMNOP", 16); },
         NORVAKLIB_E_CAN_SENSORNAME},
        {"16-character name over calculation 2",
         [](CanChannelParameters& c) {
             c.CanCalculation = 2;
             std::memcpy(c.Sensorname, "ABCDEFGHIJKLMNOP", 16);
         },
         NORVAKLIB_E_CAN_SENSORNAME},
    };
    sim::SimInstrument& inst = Start(0x93B0);
    Read(0);  // the calibration
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
    const ChannelParameters p = Settings(9, 4, 1, 11);
    for (const CanCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The channel as it was before any write (else its read fetches the definition).
        inst.Locked([&] { Model(inst).channels[12].measuringMethod = 1; });
        inst.ClearCommands();
        sim_.ClearTrace();
        CanChannelParameters can = GoodCan();
        c.change(can);
        EXPECT_EQ(NorvakLib_SetChannelParameter(0, 12, &p, &can), c.expected);
        if (c.expected == NORVAKLIB_OK) {
            EXPECT_THAT(Mnemonics(inst), ElementsAre("PKR", "PKW", "PLW", "PKCW"));
        } else {
            EXPECT_THAT(inst.Commands(), IsEmpty());
            EXPECT_THAT(Trace(), ElementsAre(ErrorLine(c.expected)));
        }
    }
}

TEST_F(ChannelWriteTest, CanDefinitionIsCheckedForAnyChannel) {
    sim::SimInstrument& inst = Start(0x93B0);
    const ChannelParameters p = Settings(1, 1, 1, 1);
    CanChannelParameters can = GoodCan();
    can.DataOrder = 7;
    EXPECT_EQ(NorvakLib_SetChannelParameter(0, 2, &p, &can), NORVAKLIB_E_CAN_DATA_ORDER);
    EXPECT_THAT(inst.Commands(), IsEmpty());
    // A good one is not sent for a channel with another method.
    can = GoodCan();
    EXPECT_EQ(NorvakLib_SetChannelParameter(0, 2, &p, &can), NORVAKLIB_OK);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "AKV", "PKR", "PKW", "PLW"));
}

TEST_F(ChannelWriteTest, FamilyGetsOnlyPkwEvenWithMethod11) {
    sim::SimInstrument& inst = Start(0x72A0);
    const ChannelParameters p = Settings(9, 4, 1, 11);
    EXPECT_EQ(NorvakLib_SetChannelParameter(0, 3, &p, nullptr), NORVAKLIB_OK);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "PKR", "PKW"));
    // With a CAN definition, too.
    inst.ClearCommands();
    const CanChannelParameters can = GoodCan();
    EXPECT_EQ(NorvakLib_SetChannelParameter(0, 3, &p, &can), NORVAKLIB_OK);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("PKR", "PKW"));
}

TEST_F(ChannelWriteTest, PkcwBytesAndIndexByType) {
    struct Case {
        uint16_t type;
        uint16_t channel;
        uint8_t index;
    };
    for (const Case& c :
         {Case{0x93B0, 12, 2}, Case{0xA4D0, 27, 1}, Case{0x93B0, 23, 13}, Case{0xA4D0, 39, 13}}) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.type << std::dec << " channel " << c.channel);
        sim::SimInstrument& inst = Start(c.type);
        const ChannelParameters p = Settings(9, 4, 1, 11);
        CanChannelParameters can = GoodCan();
        can.CanField0 = 0xBEEF;  // only its low byte is sent
        std::memset(can.Sensorname, 'x', sizeof can.Sensorname);
        std::memcpy(can.Sensorname, "Coolant", 8);  // bytes behind the zero are not sent
        ASSERT_EQ(NorvakLib_SetChannelParameter(0, c.channel, &p, &can), NORVAKLIB_OK);
        Bytes expected(57, 0);
        PutText(expected, 0, "PKCW");
        expected[4] = c.index;
        expected[5] = 0xEF;
        expected[6] = 0x22;
        expected[7] = 0;
        expected[8] = 0;
        PutU32(expected, 9, 0x18FEF100);
        expected[13] = 1;
        expected[14] = 0x99;
        expected[15] = 1;
        expected[16] = 2;
        expected[17] = 3;
        expected[18] = 1;
        expected[19] = 2;
        expected[20] = 0x15;
        PutU16(expected, 21, 0x1616);
        expected[23] = 0x18;
        expected[24] = 0x19;
        PutU32(expected, 25, 0);
        PutU32(expected, 29, 64255);
        PutF32(expected, 33, -40.0f);
        PutF32(expected, 37, 210.0f);
        PutText(expected, 41, "Coolant");
        EXPECT_EQ(Last(inst, "PKCW"), expected);
        EXPECT_THAT(Mnemonics(inst), ElementsAre("AKA", "AKV", "PKR", "PKW", "PLW", "PKCW"));
    }
}

// ---- refusals and missing replies --------------------------------------------------------

TEST_F(ChannelWriteTest, RefusalsAndMissingReplies) {
    struct Case {
        const char* what;
        const char* mnemonic;
        std::vector<Reaction> script;
        uint32_t expected;
        std::vector<std::string> sent;
        bool errorLine;
    };
    const Bytes refused = {1, 0};
    const std::vector<Case> cases = {
        {"PKR fails twice",
         "PKR",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {"PKR", "PKR"},
         false},
        {"PKW refused",
         "PKW",
         {Reaction::Reply(refused)},
         NORVAKLIB_E_PROGRAM_CHANNEL,
         {"PKR", "PKW"},
         false},
        {"PKW stalled once",
         "PKW",
         {Reaction::Stall()},
         NORVAKLIB_OK,
         {"PKR", "PKW", "PKW", "PLW", "PKCW"},
         false},
        {"PKW stalled twice",
         "PKW",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {"PKR", "PKW", "PKW"},
         false},
        {"PKW unanswered",
         "PKW",
         {Reaction::None()},
         NORVAKLIB_E_PROGRAM_CHANNEL,
         {"PKR", "PKW"},
         false},
        {"PKW answered with an empty transfer",
         "PKW",
         {Reaction::Reply({})},
         NORVAKLIB_E_PROGRAM_CHANNEL,
         {"PKR", "PKW"},
         false},
        {"PKW answered with one byte",
         "PKW",
         {Reaction::Reply({0})},
         NORVAKLIB_OK,
         {"PKR", "PKW", "PLW", "PKCW"},
         false},
        {"PLW refused",
         "PLW",
         {Reaction::Reply(refused)},
         NORVAKLIB_E_PROGRAM_CHANNEL,
         {"PKR", "PKW", "PLW"},
         true},
        {"PLW stalled twice",
         "PLW",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {"PKR", "PKW", "PLW", "PLW"},
         true},
        {"PLW unanswered",
         "PLW",
         {Reaction::None()},
         NORVAKLIB_E_PROGRAM_CHANNEL,
         {"PKR", "PKW", "PLW"},
         true},
        {"PKCW stalled once",
         "PKCW",
         {Reaction::Stall()},
         NORVAKLIB_OK,
         {"PKR", "PKW", "PLW", "PKCW", "PKCW"},
         false},
        {"PKCW stalled twice",
         "PKCW",
         {Reaction::Stall(), Reaction::Stall()},
         NORVAKLIB_E_USB_COMMUNICATION,
         {"PKR", "PKW", "PLW", "PKCW", "PKCW"},
         false},
        // Its reply is not looked at.
        {"PKCW refused",
         "PKCW",
         {Reaction::Reply(refused)},
         NORVAKLIB_OK,
         {"PKR", "PKW", "PLW", "PKCW"},
         false},
    };
    sim::SimInstrument& inst = Start(0x93B0);
    const ChannelParameters p = Settings(9, 4, 1, 11);
    const CanChannelParameters can = GoodCan();
    ChannelParameters first;
    ASSERT_EQ(NorvakLib_GetChannelParameter(0, 0, &first, nullptr), NORVAKLIB_OK);  // calibration
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inst.Locked([&] { Model(inst).channels[12].measuringMethod = 1; });
        inst.ClearCommands();
        sim_.ClearTrace();
        inst.Script(c.mnemonic, c.script);
        EXPECT_EQ(NorvakLib_SetChannelParameter(0, 12, &p, &can), c.expected);
        EXPECT_EQ(Mnemonics(inst), c.sent);
        if (c.errorLine)
            EXPECT_THAT(Trace(), ElementsAre(ErrorLine(c.expected)));
        else
            EXPECT_THAT(Trace(), IsEmpty());
    }
}

TEST_F(ChannelWriteTest, RefusedWritesLeaveTheInstrumentAsItWas) {
    sim::SimInstrument& inst = Start(0x93B0);
    inst.Locked([&] { Model(inst).pkwStatus = 2; });
    ChannelParameters p = Settings(1, 1, 1, 1);
    std::strcpy(p.Unit, "bar");
    EXPECT_EQ(NorvakLib_SetChannelParameter2(0, 4, &p), NORVAKLIB_E_PROGRAM_CHANNEL);
    EXPECT_STREQ(Read(4).Unit, "V");
    // The instrument takes the channel but not the table.
    inst.Locked([&] {
        Model(inst).pkwStatus = 0;
        Model(inst).plwStatus = 1;
    });
    EXPECT_EQ(NorvakLib_SetChannelParameter2(0, 4, &p), NORVAKLIB_E_PROGRAM_CHANNEL);
    const ChannelParameters back = Read(4);
    EXPECT_STREQ(back.Unit, "bar");
    EXPECT_STREQ(back.LinName, "Curve");  // "PKW" carries the table as well
}

// ---- write, then read ----------------------------------------------------------------------

void ExpectCommonSettings(const ChannelParameters& back, const ChannelParameters& sent) {
    EXPECT_STREQ(back.Variable, sent.Variable);
    EXPECT_STREQ(back.Unit, sent.Unit);
    EXPECT_EQ(Bits(back.RangeLow), Bits(sent.RangeLow));
    EXPECT_EQ(Bits(back.RangeHigh), Bits(sent.RangeHigh));
    EXPECT_EQ(Bits(back.ZeroCorrection), Bits(sent.ZeroCorrection));
}

void ExpectTable(const ChannelParameters& back, const ChannelParameters& sent) {
    EXPECT_STREQ(back.LinName, sent.LinName);
    EXPECT_STREQ(back.LinUnit, sent.LinUnit);
    EXPECT_EQ(std::memcmp(back.LinPoints, sent.LinPoints, sizeof sent.LinPoints), 0);
}

TEST_F(ChannelWriteTest, RoundTrip7140And71C0) {
    {
        sim::SimInstrument& inst = Start(0x7140, -1, LayoutCalibration);
        const ChannelParameters p = Settings(1, 1, 2, 2);
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 1, &p), NORVAKLIB_OK);
        const ChannelParameters back = Read(1);
        ExpectCommonSettings(back, p);
        ExpectTable(back, p);
        EXPECT_EQ(back.SignalType, 2);
        EXPECT_EQ(back.MeasuringMethod, 2);
        EXPECT_EQ(back.ChannelByte, 0xC1);
        EXPECT_EQ(Bits(back.Offset), Bits(200.0f));
        EXPECT_EQ(Bits(back.Gain), Bits(kGain1000));
        EXPECT_EQ(back.Description[0], 0);  // this type keeps no description

        // The CAN channel: its code byte comes back as its method.
        const ChannelParameters can = Settings(9, 4, 1, 20);
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 4, &can), NORVAKLIB_OK);
        const ChannelParameters canBack = Read(4);
        EXPECT_EQ(canBack.MeasuringMethod, 20);
        EXPECT_EQ(canBack.SensorType, 4);
        EXPECT_STREQ(canBack.Unit, "degC");
        inst.Locked([&] { EXPECT_EQ(Model(inst).channels[4].wireCode, 10); });

        // The frequency input's signal byte is written as the code; the instrument
        // answers it counted from 1, as the read expects: signal type 9 comes back as
        // 9, and the record read back is taken again.
        const ChannelParameters frequency = Settings(5, 3, 9, 1);
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 3, &frequency), NORVAKLIB_OK);
        EXPECT_EQ(inst.Commands("PKW").back().bytes[7], 8);
        const ChannelParameters frequencyBack = Read(3);
        EXPECT_EQ(frequencyBack.SignalType, 9);
        EXPECT_EQ(NorvakLib_SetChannelParameter2(0, 3, &frequencyBack), NORVAKLIB_OK);
    }
    {
        Start(0x71C0, 5, LayoutCalibration);
        const ChannelParameters p = Settings(1, 1, 1, 1);
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 0, &p), NORVAKLIB_OK);
        const ChannelParameters back = Read(0);
        ExpectCommonSettings(back, p);
        ExpectTable(back, p);
        EXPECT_EQ(back.SignalType, 1);
        EXPECT_EQ(back.MeasuringMethod, 1);
        EXPECT_EQ(back.SensorType, 0);  // this type reports no sensor type
        EXPECT_EQ(Bits(back.Gain), Bits(kGain1000));
    }
}

TEST_F(ChannelWriteTest, RoundTripFamily) {
    sim::SimInstrument& inst = Start(0x72A5, -1, LayoutCalibration);
    ChannelParameters p = Settings(1, 1, 2, 1);
    std::strcpy(p.Variable, "Flow");
    std::strcpy(p.Description, "Main line 4-20 mA");
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 2, &p), NORVAKLIB_OK);
    const ChannelParameters back = Read(2);
    ExpectCommonSettings(back, p);
    EXPECT_STREQ(back.Description, "Main line 4-20 ");
    EXPECT_EQ(back.SignalType, 2);
    EXPECT_EQ(back.SensorType, 1);
    EXPECT_EQ(back.MeasuringMethod, 1);
    // The family's scaling is the read's own, from the calibration: live zero 200 counts.
    EXPECT_EQ(Bits(back.Offset), Bits(static_cast<float>(1000.0 * static_cast<double>(0.2f))));
    // A frequency signal: the code written for type 11 reads back as type 10.
    const ChannelParameters frequency = Settings(5, 3, 11, 1);
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 3, &frequency), NORVAKLIB_OK);
    const ChannelParameters frequencyBack = Read(3);
    EXPECT_EQ(frequencyBack.SignalType, 10);
    EXPECT_EQ(frequencyBack.SensorType, 3);
    inst.Locked([&] { EXPECT_EQ(Model(inst).channels[3].wireCode, 10); });
}

TEST_F(ChannelWriteTest, RoundTripA4D0) {
    sim::SimInstrument& inst = Start(0xA4D0, -1, LayoutCalibration);
    const ChannelParameters p = Settings(1, 1, 1, 1);
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 5, &p), NORVAKLIB_OK);
    const ChannelParameters back = Read(5);
    ExpectCommonSettings(back, p);
    ExpectTable(back, p);
    EXPECT_EQ(back.SignalType, 1);
    EXPECT_EQ(Bits(back.GainLow), Bits(kSpan));
    EXPECT_EQ(Bits(back.Gain), Bits(kGain1000));
    // The method byte is written as the method and read as the method minus one.
    EXPECT_EQ(back.MeasuringMethod, 2);
    // The description is written, though the read layout does not carry it.
    EXPECT_EQ(back.Description[0], 0);
    inst.Locked([&] { EXPECT_EQ(Model(inst).channels[5].description, "Boiler"); });

    // A CAN channel: the definition arrives at index 1 of the instrument's table.
    const ChannelParameters can = Settings(9, 4, 1, 11);
    CanChannelParameters def = GoodCan();
    ASSERT_EQ(NorvakLib_SetChannelParameter(0, 27, &can, &def), NORVAKLIB_OK);
    inst.Locked([&] {
        const sim::SimCanDefinition& d = Model(inst).channels[27].can;
        EXPECT_EQ(d.field0, 0x81);
        EXPECT_EQ(d.byte3, 0);
        EXPECT_EQ(d.field4, 0x18FEF100u);
        EXPECT_EQ(d.dataType, 1);
        EXPECT_EQ(d.values[1], 64255u);
        EXPECT_EQ(d.measValues[1], 210.0f);
        EXPECT_EQ(d.sensorName, "Coolant");
        // The sensor type goes where the read looks for the CAN code, the code behind it.
        EXPECT_EQ(Model(inst).channels[27].wireCode, 4);
    });
    EXPECT_EQ(Read(27).MeasuringMethod, 12);
}

TEST_F(ChannelWriteTest, RoundTrip93B0WithCanDefinition) {
    sim::SimInstrument& inst = Start(0x93B0, -1, LayoutCalibration);
    const ChannelParameters p = Settings(9, 4, 1, 11);
    CanChannelParameters def = GoodCan();
    def.CanField0 = 0x81;  // the instrument keeps one byte of it
    def.DataType = 2;
    def.DataOfs = 12;
    def.DataSize = 20;
    ASSERT_EQ(NorvakLib_SetChannelParameter(0, 15, &p, &def), NORVAKLIB_OK);
    CanChannelParameters can;
    std::memset(&can, 0, sizeof can);
    const ChannelParameters back = Read(15, &can);
    ExpectCommonSettings(back, p);
    EXPECT_STREQ(back.Description, "Boiler");
    EXPECT_EQ(back.SensorType, 4);
    EXPECT_EQ(back.MeasuringMethod, 11);
    EXPECT_EQ(back.Header, 0x3C);
    EXPECT_EQ(Bits(back.Gain), Bits(kSpan));
    EXPECT_EQ(std::memcmp(&can, &def, sizeof can), 0);
    inst.Locked([&] { EXPECT_EQ(Model(inst).channels[15].writeMark, 1); });
    EXPECT_THAT(Mnemonics(inst),
                ElementsAre("AKA", "AKV", "PKR", "PKW", "PLW", "PKCW", "PKR", "PKCR"));
}

}  // namespace
}  // namespace norvak::test
