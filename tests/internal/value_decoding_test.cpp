// The value decoders, bit for bit. Every expected bit pattern below was worked out by
// hand from the decoding arithmetic written beside it: double precision throughout,
// f32(...) marking a rounding to float, tenth = f32(0.1) = 0.10000000149011612.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/session.h"
#include "instrument/device_table.h"

namespace norvak {
namespace {

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// ---- normal values ---------------------------------------------------------------

struct NormalCase {
    uint8_t bytes[3];
    uint8_t format;
    uint32_t expected;
    const char* arithmetic;
};

TEST(DecodeNormalValue, BytePatterns) {
    const NormalCase cases[] = {
        // Layout 1: sign, exponent code e (bits 6-4), decimal places d (bits 2-0), 4 digits.
        {{0x02, 0x12, 0x34}, 1, 0x414570A4, "f32(1234 * tenth * tenth) = 12.34"},
        {{0xE0, 0x00, 0x15}, 1, 0xC4BB8000, "-15 * 10 * 10 = -1500 (e = 6)"},
        {{0x43, 0x12, 0x34}, 1, 0x3F9DF3B7, "e = 4 leaves d = 3: f32(1234 * tenth^3) = 1.2340001"},
        {{0x50, 0x12, 0x34}, 1, 0x4640D000, "e = 5: 1234 * 10 = 12340"},
        {{0x77, 0x12, 0x34}, 1, 0x4996A280, "e = 7, d ignored: 1234 * 10^3 = 1234000"},
        {{0x80, 0x00, 0x00}, 1, 0x80000000, "-(0) = -0.0"},
        {{0x00, 0xFF, 0xFF}, 1, 0x46823200, "nibbles 15: ((15*10+15)*10+15)*10+15 = 16665"},
        {{0x07, 0x99, 0x99}, 1, 0x3A830F14, "f32(9999 * tenth^7) = 0.00099990005"},
        {{0x08, 0x12, 0x34}, 1, 0x449A4000, "bit 3 is not used: 1234"},
        // Layout 2: sign, decimal places (bits 6-4), 5 digits; every format but 1.
        {{0x11, 0x23, 0x45}, 2, 0x449A5000, "f32(12345 * tenth) = 1234.5"},
        {{0x71, 0x23, 0x45}, 2, 0x3AA1CEF3, "f32(12345 * tenth^7) = 0.0012345001"},
        {{0xFF, 0xFF, 0xFF}, 2, 0xBC888830, "f32(-166665 * tenth^7) = -0.0166665"},
        {{0x80, 0x00, 0x00}, 0, 0x80000000, "-(0) = -0.0"},
        {{0x00, 0x00, 0x07}, 255, 0x40E00000, "7"},
    };
    for (const NormalCase& c : cases)
        EXPECT_EQ(Bits(DecodeNormalValue(c.bytes, c.format)), c.expected) << c.arithmetic;
    // The same bytes in the two layouts: layout 2 reads bits 6-4 of byte 0 as decimal
    // places (0) and its low nibble as a fifth digit: 21234.
    const uint8_t b[3] = {0x02, 0x12, 0x34};
    EXPECT_EQ(Bits(DecodeNormalValue(b, 2)), Bits(21234.0f));
}

// ---- high-speed values -----------------------------------------------------------

class HighSpeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Channels();
        savedRecord_ = DeviceRecordOf(0);
        State().currentDevice = 0;
        SetType(0x7140);
        Channels().ClearCalibration();
    }
    void TearDown() override {
        Channels() = saved_;
        DeviceRecordOf(0) = savedRecord_;
    }
    void SetType(uint16_t type) { DeviceRecordOf(0).typeCode = type; }
    ChannelRecord& Record(unsigned channel, uint8_t sensorType) {
        ChannelRecord& r = Channels().table[channel];
        r = ChannelRecord{};
        r.sensorType = sensorType;
        r.measuringMethod = kMethodLinear;
        return r;
    }
    static void Text(char* field, size_t size, const char* text) {
        std::memset(field, 0, size);
        std::strncpy(field, text, size - 1);
    }
    static std::vector<uint8_t> I16(int16_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8), 0xEE,
                0xEE};
    }
    static std::vector<uint8_t> U32(uint32_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    }
    static uint32_t Decode(uint16_t channel, const std::vector<uint8_t>& raw) {
        const uint32_t returned = Bits(DecodeHighSpeedValue(channel, raw.data()));
        float stored;
        DecodeHighSpeedValueInto(channel, raw.data(), &stored);
        EXPECT_EQ(Bits(stored), returned);
        return returned;
    }

private:
    ChannelState saved_;
    DeviceRecord savedRecord_;
};

TEST_F(HighSpeedTest, AnalogueSignals) {
    ChannelState& c = Channels();
    c.akaCalibration[1].zeroPoint = 400;
    c.akvCalibration[1].zeroPoint = 20;
    c.akvCalibration[2].zeroPoint = 20;
    c.akvCalibration[3].zeroPoint = 20;

    // 0-10 V (code 2): x = 4020 - 20 = 4000; y = f32(4000 * f32(0.0025)) = 10, + 0 = 10.
    ChannelRecord& v = Record(3, kSensorAnalogue);
    v.signalCode = 2;
    v.gain = 0.0025f;
    EXPECT_EQ(Decode(3, I16(4020)), 0x41200000u);

    // 4-20 mA (code 1) below the zero point of the current calibration: n = 300,
    // x = 300 - 400 < 0 -> 0; y = f32((0 - 410) * f32(0.0031)) = -1.271, y = f32(y + -2),
    // result f32(y - f32(0.02)) = -3.291. (The voltage zero point 20 would give x > 0.)
    ChannelRecord& i = Record(1, kSensorAnalogue);
    i.signalCode = 1;
    i.offset = 410.0f;
    i.gain = 0.0031f;
    i.rangeLow = -2.0f;
    i.zeroCorrection = 0.02f;
    EXPECT_EQ(Decode(1, I16(300)), 0xC0529FBEu);

    // +-10 V (code 3): x = n - 20; GainLow below the zero point, Gain from it on; RangeLow
    // is not added. y = f32((x - 0.5) * g); result f32(y - 0.125).
    ChannelRecord& b = Record(2, kSensorAnalogue);
    b.signalCode = 3;
    b.offset = 0.5f;
    b.gainLow = 0.005f;
    b.gain = 0.0049f;
    b.rangeLow = 3.0f;
    b.zeroCorrection = 0.125f;
    // n = -1980: f32((-2000 - 0.5) * f32(0.005)) - 0.125 = -10.1275
    EXPECT_EQ(Decode(2, I16(-1980)), 0xC1220A3Du);
    // n = 2020: f32((2000 - 0.5) * f32(0.0049)) - 0.125 = 9.67255
    EXPECT_EQ(Decode(2, I16(2020)), 0x411AC2C4u);
    // n = 3293: the product is rounded before ZeroCorrection is taken off:
    // f32(f32(3272.5 * f32(0.0049)) - 0.125) = 0x417E9062 (unrounded: 0x417E9063).
    EXPECT_EQ(Decode(2, I16(3293)), 0x417E9062u);
    // n = 20 (at the zero point): f32((0 - 0.5) * f32(0.0049)) - 0.125 = -0.12745
    EXPECT_EQ(Decode(2, I16(20)), 0xBE028241u);
    // Only the first two bytes count.
    EXPECT_EQ(Decode(2, {0xE4, 0x07, 0x12, 0x34}), 0x411AC2C4u);
}

TEST_F(HighSpeedTest, AnalogueThroughTheTable) {
    // 0-20 mA, zero point 0: y = f32(1200 * f32(0.01)) = f32(11.99999973) = 12.0; the
    // table (first 0, second 4), (100, 20): 0 + (12 - 4) * 100 / 16 = 50. ZeroCorrection
    // does not apply to a table.
    ChannelRecord& r = Record(0, kSensorAnalogue);
    r.signalCode = 0;
    r.gain = 0.01f;
    r.zeroCorrection = 1.0f;
    r.measuringMethod = kMethodTable;
    r.linPoints[0][0] = 0.0f;
    r.linPoints[0][1] = 4.0f;
    r.linPoints[1][0] = 100.0f;
    r.linPoints[1][1] = 20.0f;
    EXPECT_EQ(Decode(0, I16(1200)), 0x42480000u);
}

TEST_F(HighSpeedTest, AnalogueInputsWithoutCalibrationCountFromZero) {
    // Entries 0 to 7 hold zero points far from 0, which channels 8 and up must not take.
    ChannelState& c = Channels();
    for (CalibrationEntry& e : c.akaCalibration) e.zeroPoint = 700;
    for (CalibrationEntry& e : c.akvCalibration) e.zeroPoint = -900;
    struct Case {
        uint16_t channel;
        uint8_t signalCode;
        float offset, gainLow, gain, rangeLow;
        int16_t counts;
        uint32_t expected;
    };
    const Case cases[] = {
        // 0-10 V: f32(1000 * 0.5) + 5 = 505.
        {8, 2, 0.0f, 0.0f, 0.5f, 5.0f, 1000, 0x43FC8000u},
        // 0-20 mA with an offset: f32((1000 - 200) * 0.25) + 1 = 201.
        {9, 0, 200.0f, 0.0f, 0.25f, 1.0f, 1000, 0x43490000u},
        // Below 0 counts a unipolar input reads its range start: 0 * 0.5 + 5.
        {10, 5, 0.0f, 0.0f, 0.5f, 5.0f, -40, 0x40A00000u},
        // +-10 V, zero point 0: 400 * 0.0025 = 1; -400 * GainLow 0.005 = -2.
        {11, 3, 0.0f, 0.005f, 0.0025f, 3.0f, 400, 0x3F800000u},
        {11, 3, 0.0f, 0.005f, 0.0025f, 3.0f, -400, 0xC0000000u},
        // The largest channel with a record.
        {39, 2, 0.0f, 0.0f, 2.0f, 0.0f, 3, 0x40C00000u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << k.channel << " counts " << k.counts);
        ChannelRecord& r = Record(k.channel, kSensorAnalogue);
        r.signalCode = k.signalCode;
        r.offset = k.offset;
        r.gainLow = k.gainLow;
        r.gain = k.gain;
        r.rangeLow = k.rangeLow;
        EXPECT_EQ(Decode(k.channel, I16(k.counts)), k.expected);
    }
}

TEST_F(HighSpeedTest, BipolarRecordWithoutGainLowUsesItsGainBelowTheZeroPoint) {
    // The 0x7140's records carry no GainLow: it reads 0.
    Channels().akvCalibration[5].zeroPoint = 100;
    ChannelRecord& r = Record(5, kSensorAnalogue);
    r.signalCode = 3;
    r.gain = 0.0025f;
    r.gainLow = 0.0f;
    // -800 counts from the zero point: -800 * 0.0025 = -2, not -0.
    EXPECT_EQ(Decode(5, I16(-700)), 0xC0000000u);
    EXPECT_EQ(Decode(5, I16(900)), 0x40000000u);
}

TEST_F(HighSpeedTest, ChannelsWithoutRecordDecodeToZero) {
    EXPECT_EQ(Decode(40, U32(0x3F800000)), 0x00000000u);
    EXPECT_EQ(Decode(0xFFFF, U32(0x3F800000)), 0x00000000u);
}

TEST_F(HighSpeedTest, FrequencyInputs) {
    ChannelRecord& r = Record(12, kSensorFrequency);
    Text(r.variable, sizeof r.variable, "n");
    r.rangeHigh = 2.0f;
    // 1e6 ticks of 2e-8 s: f = 1 / 0.02 = 50 Hz; "n": f32(50 * 60 / 2) = 1500.
    EXPECT_EQ(Decode(12, U32(1000000)), 0x44BB8000u);
    // No signal, zero ticks, zero scale factor: 0.
    EXPECT_EQ(Decode(12, U32(0x7FFFFFFF)), 0x00000000u);
    EXPECT_EQ(Decode(12, U32(0)), 0x00000000u);
    r.rangeHigh = 0.0f;
    EXPECT_EQ(Decode(12, U32(1000000)), 0x00000000u);

    // "f" without a scale factor: the frequency itself; negative ticks give -50.
    Text(r.variable, sizeof r.variable, "f");
    EXPECT_EQ(Decode(12, U32(static_cast<uint32_t>(-1000000))), 0xC2480000u);
    // "v" with k = 4: f32(1 / (123457 * 2e-8) / 4) = 101.2498.
    Text(r.variable, sizeof r.variable, "v");
    r.rangeHigh = 4.0f;
    EXPECT_EQ(Decode(12, U32(123457)), 0x42CA7FE9u);

    // The 0x72A0 family counts ticks of 1.388889e-08 s: 1 / 0.01388889 = 71.99999424,
    // f32 0x428FFFFF (just below 72).
    SetType(0x72A5);
    Text(r.variable, sizeof r.variable, "f");
    r.rangeHigh = 0.0f;
    EXPECT_EQ(Decode(12, U32(1000000)), 0x428FFFFFu);
    // "n", 333 ticks, k = 7.5: f32(1 / (333 * 1.388889e-08) * 60 / 7.5).
    Text(r.variable, sizeof r.variable, "n");
    r.rangeHigh = 7.5f;
    EXPECT_EQ(Decode(12, U32(333)), 0x49D3260Du);
}

TEST_F(HighSpeedTest, PulseCounts) {
    ChannelRecord& r = Record(13, kSensorFrequency);
    r.rangeHigh = 2.5f;
    for (const char* q : {"N", "V", "s"}) {
        Text(r.variable, sizeof r.variable, q);
        // Unit "l": c = f32(2.5 * 1000) = 2500, result f32(2500 * 0.001) = 2.5.
        Text(r.unit, sizeof r.unit, "l");
        EXPECT_EQ(Decode(13, U32(1000)), 0x40200000u) << q;
        // Other units: the scaled count, f32(f32(0.37) * 12345) = 4567.65.
        Text(r.unit, sizeof r.unit, "m3");
        r.rangeHigh = 0.37f;
        EXPECT_EQ(Decode(13, U32(12345)), 0x458EBD33u) << q;
        // "liter" begins with l as well: f32(4567.65 * 0.001).
        Text(r.unit, sizeof r.unit, "liter");
        EXPECT_EQ(Decode(13, U32(12345)), 0x40922A30u) << q;
        // The scaled count is rounded before the litres are taken: f32(f32(0.37) * 28183)
        // = 10427.71 (0x4622EED7), * 0.001 -> 0x4126D7E6 (unrounded: 0x4126D7E7).
        EXPECT_EQ(Decode(13, U32(28183)), 0x4126D7E6u) << q;
        r.rangeHigh = 2.5f;
    }
    // Through the table: f32(250) on (0, 0), (1000, 7.7): 0 + 250 * f32(7.7) / 1000.
    r.measuringMethod = kMethodTable;
    r.linPoints[1][0] = 1000.0f;
    r.linPoints[1][1] = 7.7f;
    EXPECT_EQ(Decode(13, U32(250)), 0x3FF66666u);
}

TEST_F(HighSpeedTest, RatesFromTheFrequency) {
    ChannelRecord& r = Record(14, kSensorFrequency);
    Text(r.variable, sizeof r.variable, "Q");
    r.rangeHigh = 3.6f;
    // f = f32(50); u = f32(50 * 0.001 * f32(3.6)) = 0.18; "l/h": f32(u * 60) = 10.8.
    Text(r.unit, sizeof r.unit, "l/h");
    EXPECT_EQ(Decode(14, U32(1000000)), 0x412CCCCCu);
    Text(r.unit, sizeof r.unit, "l/min");
    EXPECT_EQ(Decode(14, U32(1000000)), 0x3E3851EBu);
    // 777 ticks: f = f32(1 / 1.554e-5); k = f32(0.0123).
    r.rangeHigh = 0.0123f;
    Text(r.unit, sizeof r.unit, "l/h");
    EXPECT_EQ(Decode(14, U32(777)), 0x423DF61Du);
    Text(r.unit, sizeof r.unit, "m3/h");
    EXPECT_EQ(Decode(14, U32(777)), 0x3F4AA01Fu);
    // 855 ticks, "l/h": both roundings count, f = f32(1 / 1.71e-5), u = f32(f * 0.001 * k),
    // f32(u * 60) = 0x422CA1AE (without either rounding: 0x422CA1AF).
    Text(r.unit, sizeof r.unit, "l/h");
    EXPECT_EQ(Decode(14, U32(855)), 0x422CA1AEu);
    // Through the table: f32(50) on (0, 0), (80, 3.3): 50 * f32(3.3) / 80.
    r.measuringMethod = kMethodTable;
    r.linPoints[1][0] = 80.0f;
    r.linPoints[1][1] = 3.3f;
    EXPECT_EQ(Decode(14, U32(1000000)), 0x40040000u);
    // 777 ticks: the frequency is rounded before the table: f32(f32(64350.06) * 3.3 / 80)
    // = 0x4525E70A (unrounded: 0x4525E70B).
    EXPECT_EQ(Decode(14, U32(777)), 0x4525E70Au);
}

TEST_F(HighSpeedTest, SwitchingInputs) {
    ChannelRecord& r = Record(16, kSensorSwitching);
    Text(r.variable, sizeof r.variable, "E");
    EXPECT_EQ(Decode(16, U32(0x00000001)), Bits(1.0f));
    EXPECT_EQ(Decode(16, U32(0x00000008)), Bits(0.0f));
    EXPECT_EQ(Decode(16, U32(0xFFFFFFFE)), Bits(0.0f));
    Text(r.variable, sizeof r.variable, "S");
    EXPECT_EQ(Decode(16, U32(0x00000008)), Bits(1.0f));
    EXPECT_EQ(Decode(16, U32(0x00000001)), Bits(0.0f));
    EXPECT_EQ(Decode(16, U32(0xFFFFFFF7)), Bits(0.0f));
}

TEST_F(HighSpeedTest, OtherSensorTypesPassTheFloatThrough) {
    for (uint8_t type : {0, 4, 5, 255}) {
        Record(30, type);
        EXPECT_EQ(Decode(30, U32(0x40490FDB)), 0x40490FDBu) << int{type};
        EXPECT_EQ(Decode(30, U32(0x80000000)), 0x80000000u) << int{type};
        EXPECT_EQ(Decode(30, U32(0x7FC12345)), 0x7FC12345u) << int{type};
        // A signalling NaN keeps its bits when stored.
        float stored;
        const std::vector<uint8_t> snan = U32(0x7F800001);
        DecodeHighSpeedValueInto(30, snan.data(), &stored);
        EXPECT_EQ(Bits(stored), 0x7F800001u) << int{type};
    }
}

TEST_F(HighSpeedTest, PeriodToFrequency) {
    EXPECT_EQ(PeriodToFrequency(0x7FFFFFFF), 0.0);
    EXPECT_EQ(PeriodToFrequency(0), 0.0);
    EXPECT_EQ(PeriodToFrequency(1000000), 1.0 / (1000000 * 2e-08));
    EXPECT_EQ(PeriodToFrequency(-7), 1.0 / (-7 * 2e-08));
    for (uint16_t type : {0x72A0, 0x72A1, 0x72A2, 0x72A3, 0x72A5, 0x72A6}) {
        SetType(type);
        EXPECT_EQ(PeriodToFrequency(1000000), 1.0 / (1000000 * 1.388889e-08)) << type;
    }
    SetType(0x72B0);
    EXPECT_EQ(PeriodToFrequency(1000000), 1.0 / (1000000 * 2e-08));
}

TEST(IsCountQuantity, OnlyNVs) {
    for (int c = -128; c < 128; ++c) {
        const bool expected = c == 'N' || c == 'V' || c == 's';
        EXPECT_EQ(IsCountQuantity(static_cast<char>(c)), expected) << c;
    }
}

// ---- linearisation ---------------------------------------------------------------

struct LinCase {
    float x;
    uint32_t expected;
    const char* arithmetic;
};

void SetPoints(float (&points)[kLinPointCount][2],
               std::initializer_list<std::pair<float, float>> list) {
    for (auto& p : points) p[0] = p[1] = 0.0f;
    unsigned i = 0;
    for (const auto& p : list) {
        points[i][0] = p.first;
        points[i][1] = p.second;
        ++i;
    }
}

uint32_t Lin(uint8_t sensorType, const float (&points)[kLinPointCount][2], float x) {
    return Bits(static_cast<float>(Linearize(sensorType, points, x)));
}

TEST(Linearize, AnalogueMapsSecondToFirstAndShiftsBeyondTheEnds) {
    float p[kLinPointCount][2];
    SetPoints(p, {{0.0f, 4.0f}, {100.0f, 20.0f}});
    const LinCase cases[] = {
        {12.0f, Bits(50.0f), "0 + (12 - 4) * 100 / 16"},
        {2.0f, Bits(-2.0f), "2 - 4 + 0"},
        {25.0f, Bits(105.0f), "25 - 20 + 100"},
        {4.0f, Bits(0.0f), "at S[0]: 4 - 4 + 0"},
        {20.0f, Bits(100.0f), "at S[1]: 0 + 16 * 100 / 16"},
    };
    for (const LinCase& c : cases)
        EXPECT_EQ(Lin(kSensorAnalogue, p, c.x), c.expected) << c.arithmetic;
    // Points (F, S) = (f32(0.5), f32(4.1)), (f32(99.7), f32(19.9)):
    SetPoints(p, {{0.5f, 4.1f}, {99.7f, 19.9f}});
    const LinCase fractional[] = {
        {12.3f, 0x424FEF27, "0.5 + (12.3 - 4.1) * (99.7 - 0.5) / (19.9 - 4.1) = 51.98354"},
        {2.2f, 0xBFB33332, "2.2 - 4.1 + 0.5 = -1.39999986"},
        {25.7f, 0x42D30000, "25.7 - 19.9 + 99.7 = 105.4999981"},
    };
    for (const LinCase& c : fractional)
        EXPECT_EQ(Lin(kSensorAnalogue, p, c.x), c.expected) << c.arithmetic;
    // A single point shifts everything by its offset.
    SetPoints(p, {{10.0f, 2.0f}});
    EXPECT_EQ(Lin(kSensorAnalogue, p, 1.0f), Bits(9.0f));
    EXPECT_EQ(Lin(kSensorAnalogue, p, 5.0f), Bits(13.0f));
}

TEST(Linearize, OtherTypesMapFirstToSecondAndExtendTheEndSegments) {
    float p[kLinPointCount][2];
    SetPoints(p, {{0.0f, 0.0f}, {100.0f, 10.0f}});
    const LinCase cases[] = {
        {50.0f, Bits(5.0f), "0 + 50 * 10 / 100"},
        {-10.0f, Bits(-1.0f), "0 + (-10 - 0) * 10 / 100"},
        {200.0f, Bits(20.0f), "0 + 200 * 10 / 100"},
        {0.0f, Bits(0.0f), "at F[0]: S[0]"},
        {100.0f, Bits(10.0f), "at F[1]: 0 + 100 * 10 / 100"},
    };
    for (const LinCase& c : cases)
        EXPECT_EQ(Lin(kSensorFrequency, p, c.x), c.expected) << c.arithmetic;
    SetPoints(p, {{0.5f, 4.1f}, {99.7f, 19.9f}});
    const LinCase fractional[] = {
        {37.3f, 0x411F6172, "4.1 + (37.3 - 0.5) * (19.9 - 4.1) / (99.7 - 0.5) = 9.96129"},
        {-3.3f, 0x405FAA1D, "4.1 + (-3.3 - 0.5) * 15.8 / 99.2 = 3.49476"},
        {150.1f, 0x41DF6B5B, "4.1 + (150.1 - 0.5) * 15.8 / 99.2 = 27.92742"},
    };
    for (const LinCase& c : fractional)
        EXPECT_EQ(Lin(kSensorFrequency, p, c.x), c.expected) << c.arithmetic;
}

TEST(Linearize, AllTenPointsAndTheEndOfTheTable) {
    float p[kLinPointCount][2];
    // F = i, S = f32(1.1 * i * i), i = 0 to 9: all ten in use.
    for (unsigned i = 0; i < kLinPointCount; ++i) {
        p[i][0] = static_cast<float>(i);
        p[i][1] = static_cast<float>(i * i * 1.1);
    }
    // 8.5: on the last segment, S[8] + 0.5 * (S[9] - S[8]) / 1 = 79.75
    EXPECT_EQ(Lin(kSensorFrequency, p, 8.5f), 0x429F8000u);
    // 10.25: the last segment extended, S[8] + 2.25 * (S[9] - S[8]) = 112.4750
    EXPECT_EQ(Lin(kSensorFrequency, p, 10.25f), 0x42E0F332u);
    // 0.5: the first segment, 0 + 0.5 * f32(1.1) = 0.55
    EXPECT_EQ(Lin(kSensorFrequency, p, 0.5f), 0x3F0CCCCDu);

    // The table ends before the first later point whose first value is 0: the point
    // (50, 9999) behind it is not used, so 20 lies on the extended segment (0,0)-(10,100).
    SetPoints(p, {{0.0f, 0.0f}, {10.0f, 100.0f}, {0.0f, 1.0f}, {50.0f, 9999.0f}});
    EXPECT_EQ(Lin(kSensorFrequency, p, 20.0f), Bits(200.0f));
    // Analogue: 20 lies on (S 0 .. 100): 0 + 20 * 10 / 100 = 2; 150 beyond it:
    // 150 - 100 + 10 = 60 (the point (50, 9999) would have given an interpolation).
    EXPECT_EQ(Lin(kSensorAnalogue, p, 20.0f), Bits(2.0f));
    EXPECT_EQ(Lin(kSensorAnalogue, p, 150.0f), Bits(60.0f));
}

TEST(Linearize, FewerThanTwoPointsLeaveNonAnalogueInputsUnchanged) {
    float p[kLinPointCount][2];
    SetPoints(p, {{5.0f, 7.0f}});
    for (uint8_t type : {kSensorNone, kSensorSwitching, kSensorFrequency, kSensorCan}) {
        EXPECT_EQ(Lin(type, p, 3.25f), Bits(3.25f));
        EXPECT_EQ(Lin(type, p, -1e30f), Bits(-1e30f));
    }
    // All points zero: point 0 alone.
    SetPoints(p, {});
    EXPECT_EQ(Lin(kSensorFrequency, p, 42.5f), Bits(42.5f));
    EXPECT_EQ(Lin(kSensorAnalogue, p, 42.5f), Bits(42.5f));
}

TEST(Linearize, RecordOverloadUsesTheRecordsTypeAndPoints) {
    ChannelRecord r{};
    SetPoints(r.linPoints, {{0.0f, 4.0f}, {100.0f, 20.0f}});
    r.sensorType = kSensorAnalogue;
    EXPECT_EQ(Bits(static_cast<float>(Linearize(r, 12.0f))), Bits(50.0f));
    r.sensorType = kSensorFrequency;
    EXPECT_EQ(Bits(static_cast<float>(Linearize(r, 50.0f))), Bits(12.0f) /* 4 + 50 * 16 / 100 */);
}

}  // namespace
}  // namespace norvak
