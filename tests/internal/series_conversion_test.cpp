// The conversion of stored raw records into measured values, bit for bit, on a layout and
// device record set up directly. Expected values are the worked arithmetic beside them:
// double precision throughout, rounded to float once at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "instrument/device_table.h"
#include "series/series_internal.h"
#include "series/series_state.h"

namespace norvak {
namespace {

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

class SeriesConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Series().Clear();
        saved_ = DeviceRecordOf(0);
        DeviceRecord& d = DeviceRecordOf(0);
        d = DeviceRecord{};
        d.typeCode = kType71C0;
        d.channelCountA = 2;
        d.channelCountB = 1;
        d.channelCountC = 1;
        d.channelCountD = 0;
        d.recordSizeCode = 0x12;  // one byte of ticks, two of pulses
        d.takt = 1.0f;            // a tick of one second: f is the pulse count over the ticks
    }
    void TearDown() override {
        DeviceRecordOf(0) = saved_;
        Series().Clear();
    }
    ChannelDescriptor& D(unsigned k) { return Series().layout.descriptors[k]; }
    static void Points(ChannelDescriptor& d, std::initializer_list<std::pair<float, float>> list) {
        unsigned i = 0;
        for (const auto& p : list) {
            d.linPoints[i][0] = p.first;
            d.linPoints[i][1] = p.second;
            ++i;
        }
    }
    static float Analogue(uint16_t counts, unsigned k) {
        const uint8_t raw[2] = {static_cast<uint8_t>(counts), static_cast<uint8_t>(counts >> 8)};
        return static_cast<float>(ConvertAnalogue(raw, k));
    }
    // A frequency value of one tick byte and two pulse bytes.
    static float Frequency(uint8_t ticks, int16_t pulses, unsigned k = 2) {
        const uint16_t p = static_cast<uint16_t>(pulses);
        const uint8_t raw[3] = {ticks, static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8)};
        return static_cast<float>(ConvertFrequency(raw, k, 0));
    }
    void SetMasks(uint16_t delivered, uint16_t stored) {
        uint8_t* h = Series().layout.header;
        h[0] = static_cast<uint8_t>(delivered);
        h[1] = static_cast<uint8_t>(delivered >> 8);
        h[2] = static_cast<uint8_t>(stored);
        h[3] = static_cast<uint8_t>(stored >> 8);
    }
    DeviceRecord saved_;
};

TEST_F(SeriesConversionTest, AnalogueLinearWithZeroOffsets) {
    ChannelDescriptor& d = D(0);
    d.offset = 3.0f;
    d.gain = 0.0025f;
    d.rangeLow = -0.5f;
    d.zeroCorrection = 0.125f;
    Series().layout.akaOffsets[0] = 400;
    Series().layout.akvOffsets[0] = 20;
    // (1000 - 400 - 3) * f64(0.0025f) + f64(-0.5f) - f64(0.125f)
    const double gain = 0.0025f;
    EXPECT_EQ(Bits(Analogue(1000, 0)), Bits(static_cast<float>(597.0 * gain - 0.5 - 0.125)));
    // The 0-10 V signal takes the voltage offsets.
    d.signalCode = 2;
    EXPECT_EQ(Bits(Analogue(1000, 0)), Bits(static_cast<float>(977.0 * gain - 0.5 - 0.125)));
    // A count below its zero offset is the value of count 0.
    EXPECT_EQ(Bits(Analogue(5, 0)), Bits(static_cast<float>(-3.0 * gain - 0.5 - 0.125)));
    // Any other method: the scaled counts alone.
    d.methodCode = 7;
    EXPECT_EQ(Bits(Analogue(1000, 0)), Bits(static_cast<float>(977.0 * gain)));
}

TEST_F(SeriesConversionTest, AnalogueTableOfOutputInputPairs) {
    ChannelDescriptor& d = D(1);
    d.methodCode = 1;
    d.gain = 1.0f;
    Points(d, {{0.0f, 0.0f}, {100.0f, 50.0f}, {0.0f, 70.0f}});  // the third pair ends the table
    EXPECT_EQ(Analogue(25, 1), 50.0f);
    EXPECT_EQ(Analogue(60, 1), 110.0f);  // slope 1 beyond the last point
    d.rangeLow = -5.0f;
    EXPECT_EQ(Analogue(0, 1), -5.0f);  // y = -5
}

TEST_F(SeriesConversionTest, FrequencyTableOfInputOutputPairs) {
    ChannelDescriptor& d = D(2);
    d.valueKind = 1;
    d.methodCode = 1;
    Points(d, {{1.0f, 10.0f}, {11.0f, 110.0f}, {21.0f, 160.0f}, {0.0f, 5.0f}});
    EXPECT_EQ(Frequency(1, 6), 60.0f);
    EXPECT_EQ(Frequency(1, 31), 210.0f);  // the last segment continued
    EXPECT_EQ(Frequency(1, -9), -90.0f);  // the first segment continued
    EXPECT_EQ(Frequency(1, 1), 10.0f);
    Points(d, {{0.0f, 0.0f}, {100.0f, 10.0f}, {0.0f, 0.0f}});
    EXPECT_EQ(Frequency(1, 50), 5.0f);
    // All ten points in use: between the ninth and the tenth, and beyond the tenth.
    for (unsigned i = 0; i < 10; ++i) {
        d.linPoints[i][0] = static_cast<float>(10 * (i + 1));
        d.linPoints[i][1] = static_cast<float>(i * i);
    }
    EXPECT_EQ(Frequency(1, 95), 72.5f);   // 64 + 5 * 17 / 10
    EXPECT_EQ(Frequency(1, 110), 98.0f);  // 81 + 10 * 17 / 10
    // Below the first point in l/h: multiplied by 60 as everywhere else.
    std::strcpy(d.unit, "l/h");
    EXPECT_EQ(Frequency(1, 5), static_cast<float>((0.0 + (5.0 - 10.0) * 1.0 / 10.0) * 60.0));
    EXPECT_EQ(Frequency(1, 95), 72.5f * 60.0f);
}

TEST_F(SeriesConversionTest, FrequencyScalings) {
    ChannelDescriptor& d = D(2);
    d.valueKind = 1;
    // Revolutions: f * 60 / RangeHigh; 0 without a RangeHigh.
    std::strcpy(d.variable, "n");
    d.rangeHigh = 2.0f;
    EXPECT_EQ(Frequency(1, 10), 300.0f);
    d.rangeHigh = 0.0f;
    EXPECT_EQ(Frequency(1, 10), 0.0f);
    // Linear, a letter other than "v": f * RangeHigh * 0.001, by 60 for l/h.
    std::strcpy(d.variable, "Q");
    std::strcpy(d.unit, "l/h");
    d.rangeHigh = 1.0f;
    EXPECT_EQ(Frequency(1, 1000), 60.0f);
    // "v": f / RangeHigh.
    std::strcpy(d.variable, "v");
    std::strcpy(d.unit, "m/s");
    d.rangeHigh = 4.0f;
    EXPECT_EQ(Frequency(2, 10), 1.25f);
    // No ticks: f = 0.
    EXPECT_EQ(Frequency(0, 10), 0.0f);
    // Counter value: (ticks * 256 + pulses) / RangeHigh.
    d.methodCode = 6;
    EXPECT_EQ(Frequency(3, 100), static_cast<float>((3 * 256 + 100) / 4.0));
    // A method this library does not know: 0.
    d.methodCode = 3;
    EXPECT_EQ(Frequency(1, 10), 0.0f);
    // The clock of the instrument: 200 ticks of 1 us and 7 pulses.
    DeviceRecordOf(0).takt = 1e-6f;
    d.methodCode = 0;
    EXPECT_EQ(Bits(Frequency(200, 7)),
              Bits(static_cast<float>(7.0 / (200.0 * static_cast<double>(1e-6f)) / 4.0)));
}

// Records of channel 0 (analogue, gain 0.5: counts / 2) and calculated channel 4.
std::vector<uint8_t> CountsRecords(std::initializer_list<uint16_t> counts) {
    std::vector<uint8_t> b;
    for (uint16_t c : counts) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

TEST_F(SeriesConversionTest, RateOfChangeStartsAtZeroInEveryCall) {
    DeviceRecordOf(0).channelCountD = 1;
    D(0).gain = 0.5f;
    D(4).valueKind = 6;
    SetMasks(0x11, 0x01);
    uint8_t* h = Series().layout.header;
    h[8] = 100;  // 100 ms
    h[10] = 0;
    Series().layout.recordSize = RecordSizeOf(Series().layout, 0);
    ASSERT_EQ(Series().layout.recordSize, 2);
    const std::vector<uint8_t> raw = CountsRecords({10, 11});  // 5.0, then 5.5
    float out[4];
    ASSERT_EQ(ConvertStoredRecords(raw.data(), 2, 0, out), 4u);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 5.5f);
    EXPECT_EQ(out[3], 5.0f);  // 0.5 / 100 ms * 1000
    // The same second record alone starts a call: 0 again.
    ASSERT_EQ(ConvertStoredRecords(raw.data() + 2, 1, 0, out), 2u);
    EXPECT_EQ(out[1], 0.0f);
    // In seconds and minutes.
    h[10] = 1;
    ConvertStoredRecords(raw.data(), 2, 0, out);
    EXPECT_EQ(Bits(out[3]), Bits(static_cast<float>(0.5 / 100000.0 * 1000.0)));
    h[10] = 2;
    ConvertStoredRecords(raw.data(), 2, 0, out);
    EXPECT_EQ(Bits(out[3]), Bits(static_cast<float>(0.5 / 6000000.0 * 1000.0)));
}

TEST_F(SeriesConversionTest, CalculatedChannelsByOperationCode) {
    // Six analogue inputs (V[k] = counts / 4 + k), two frequency inputs (V[6] = pulses),
    // no further inputs, one calculated channel at index 8.
    DeviceRecord& dev = DeviceRecordOf(0);
    dev.channelCountA = 6;
    dev.channelCountB = 2;
    dev.channelCountC = 0;
    dev.channelCountD = 1;
    for (unsigned k = 0; k < 6; ++k) {
        D(k).gain = 0.25f;
        D(k).rangeLow = static_cast<float>(k);
    }
    D(6).valueKind = 1;
    D(6).rangeHigh = 1000.0f;  // f * 1000 * 0.001 = f
    D(8).zeroCorrection = 0.75f;
    SetMasks(0x100, 0x7F);
    Series().layout.header[8] = 10;
    Series().layout.recordSize = RecordSizeOf(Series().layout, 0);
    ASSERT_EQ(Series().layout.recordSize, 6 * 2 + 3);
    std::vector<uint8_t> raw = CountsRecords({13, 27, 45, 66, 81, 102});
    raw.insert(raw.end(), {1, 30, 0});
    double v[7];
    for (unsigned k = 0; k < 6; ++k)
        v[k] = static_cast<float>(
            std::initializer_list<double>{13, 27, 45, 66, 81, 102}.begin()[k] * 0.25 + k);
    v[6] = 30.0;
    const double c = 0.0016666667f;
    const double expected[] = {0.0,
                               v[0] - v[1] - 0.75,
                               v[2] - v[3] - 0.75,
                               v[4] - v[5] - 0.75,
                               v[0] + v[1],
                               v[4] + v[5],
                               0.0,  // first record
                               0.0,  // first record
                               v[0] * v[6] * c,
                               v[1] - v[2],
                               v[1] + v[2],
                               (v[0] - v[1]) * v[6] * c,
                               0.0};
    for (uint8_t code = 0; code <= 12; ++code) {
        D(8).valueKind = code;
        float out = -1.0f;
        ASSERT_EQ(ConvertStoredRecords(raw.data(), 1, 0, &out), 1u);
        EXPECT_EQ(Bits(out), Bits(static_cast<float>(expected[code]))) << "code " << int{code};
    }
    // Without calculated channels nothing is computed: the delivered bit gives 0.
    dev.channelCountD = 0;
    D(8).valueKind = 4;
    float out = -1.0f;
    ConvertStoredRecords(raw.data(), 1, 0, &out);
    EXPECT_EQ(out, 0.0f);
}

TEST_F(SeriesConversionTest, RecordSizeFromTheStoredMask) {
    DeviceRecord& dev = DeviceRecordOf(0);
    dev.channelCountA = 2;
    dev.channelCountB = 2;
    dev.channelCountC = 2;
    dev.recordSizeCode = 0x31;
    D(2).valueKind = 1;
    D(3).valueKind = 0;  // a further input stored as counts
    SetMasks(0, 0xFF);   // bits 6 and 7 lie above the further inputs: not stored
    EXPECT_EQ(RecordSizeOf(Series().layout, 0), 2 + 2 + 4 + 2 + 2 + 2);
}

TEST_F(SeriesConversionTest, IdentifiersAreCutAfterLettersAndDigits) {
    struct Case {
        const char in[6];
        const char* out;
    };
    const Case cases[] = {{"U1 I2", "U1"}, {"T12A ", "T12"}, {"AB12C", "AB12"},
                          {"12AB ", "12"}, {" U1  ", ""},    {"ABCDE", "ABCD"}};
    for (const Case& c : cases) {
        char v[5];
        std::memcpy(v, c.in, 5);
        CutIdentifier(v);
        EXPECT_STREQ(v, c.out) << c.in;
    }
}

TEST_F(SeriesConversionTest, SignalTexts) {
    EXPECT_EQ(SignalTypeOfText("0-20 mA", 0), 1);
    EXPECT_EQ(SignalTypeOfText("Sensor 1-5V", 0), 8);
    EXPECT_EQ(SignalTypeOfText("\xB1"
                               "48 VDC",
                               0),
              6);
    EXPECT_EQ(SignalTypeOfText("NOTHING", 0), 11);    // "NO" inside a longer word
    EXPECT_EQ(SignalTypeOfText("SUMMIT NO", 0), 10);  // "MIT" too: the with-words come first
    EXPECT_EQ(SignalTypeOfText("AVEC", 0), 10);
    EXPECT_EQ(SignalTypeOfText("ZONDER", 3), 11);
    EXPECT_EQ(SignalTypeOfText("plain", 3), 3);
}

}  // namespace
}  // namespace norvak
