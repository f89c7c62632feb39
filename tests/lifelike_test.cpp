// Lifelike virtual instruments: every channel measures something that fits its unit, the
// online list, the channel settings and the stored series tell the same story, and the
// library's own conversions of the instrument's bytes (packed decimals, counts through
// the calibration, periods, pulse counts, switch bits, floats) give back the sensor's
// value at the instant of the reading, within the resolution of the encoding.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "memory_test_util.h"
#include "online_support.h"
#include "sim/lifelike.h"
#include "sim/memory_model.h"
#include "sim/online_model.h"

namespace norvak::test {
namespace {

// The text of a zero-terminated field.
std::string Field(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

class LifelikeTest : public OnlineTest {
protected:
    sim::SimInstrument& AttachLifelike(uint16_t typeCode) {
        sim::SimInstrument& inst = sim_.Attach(sim::MakeLifelikeInstrument(typeCode));
        ConnectAndIdentify();
        EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config_), NORVAKLIB_OK);
        return inst;
    }
    static std::shared_ptr<const sim::SensorBank> Sensors(sim::SimInstrument& inst) {
        return inst.Locked([&] { return inst.Feature<sim::OnlineFeature>()->sensors; });
    }
    // The online list's entries in use.
    unsigned Listed() const {
        unsigned n = 0;
        while (n < 32 && config_.Channels[n].ChannelMask != 0) ++n;
        return n;
    }
    std::string ListedUnit(unsigned i) const {
        return Field(config_.Channels[i].Unit, sizeof config_.Channels[i].Unit);
    }
    // Records `channels` (a mask) every `intervalUs` for `seconds` of the memory's clock.
    void Record(sim::SimInstrument& inst, uint64_t channels, uint32_t intervalUs,
                uint64_t seconds) {
        MemoryParameters p = memory::Params(channels, intervalUs, 3600);
        ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
        inst.Locked([&] { inst.Feature<sim::MemoryModel>()->AdvanceTime(seconds * 1000000); });
        ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    }

    OnlineChannelConfiguration config_{};
};

// How far the sensor moves within 100 us of `us`: the command log's time of a command
// and the instrument's clock when it handles it are that close.
double Slack(const sim::Sensor& s, uint64_t us) {
    const double v = s.At(us);
    return std::max(std::fabs(s.At(us + 100) - v), std::fabs(s.At(us - 100) - v));
}

// One unit in the last of `digits` significant digits of a packed decimal.
double PackedResolution(double v, int digits) {
    const double a = std::max(std::fabs(v), 1e-7);
    return std::pow(10.0, std::floor(std::log10(a)) - (digits - 1));
}

// ---- what the channels are -----------------------------------------------------------

// The range a sensor of each unit keeps to over an hour of the instrument's clock.
struct UnitRange {
    const char* unit;
    double low, high;
};
const UnitRange kUnitRanges[] = {
    {"\xB0"
     "C",
     15.0, 500.0},
    {"mA", 4.0, 20.0},
    {"V", -10.0, 30.0},
    {"Hz", 49.5, 50.5},
    {"1/min", 900.0, 3500.0},
    {"bar", 0.0, 10.0},
    {"A", -2.0, 2.0},
    {"%", 0.0, 100.0},
    {"km/h", 0.0, 200.0},
    {"l/h", 0.0, 100.0},
    {"Nm", 0.0, 800.0},
    {"kW", 0.0, 20.0},
};

// Test names: the type code, and the rate of a stream.
std::string TypeName(uint16_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "x%04X", type);
    return text;
}
template <class T>
std::string CaseName(const ::testing::TestParamInfo<T>& info) {
    if constexpr (std::is_same_v<T, uint16_t>)
        return TypeName(info.param);
    else if constexpr (requires { info.param.rate; }) {
        std::string name = TypeName(info.param.type) + "_rate" + std::to_string(info.param.rate);
        if (info.param.mask != 0) {
            char mask[24];
            std::snprintf(mask, sizeof mask, "_mask%llX",
                          static_cast<unsigned long long>(info.param.mask));
            name += mask;
        }
        return name;
    } else
        return TypeName(info.param.type);
}

const uint16_t kAllFamilies[] = {0x7140, 0x93B0, 0xA4D0, 0x72A0, 0x72A5, 0x71C0, 0x5E0C};
const uint16_t kRecordingFamilies[] = {0x7140, 0x93B0, 0xA4D0, 0x71C0};

class LifelikeChannelsTest : public LifelikeTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(LifelikeChannelsTest, EveryChannelMeasuresWhatItsUnitSaysAndSettingsAgreeWithTheList) {
    sim::SimInstrument& inst = AttachLifelike(GetParam());
    const auto sensors = Sensors(inst);
    ASSERT_NE(sensors, nullptr);
    const unsigned listed = Listed();
    ASSERT_GE(listed, 4u);
    std::map<std::string, int> kinds;
    for (unsigned ch = 0; ch < listed; ++ch) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        const std::string unit = ListedUnit(ch);
        const sim::Sensor& s = sensors->SensorOf(ch);
        // Over an hour, at 0.7 s steps.
        double low = 1e300, high = -1e300, previous = -1.0;
        for (uint64_t us = 0; us < 3600000000ull; us += 700000) {
            const double v = s.At(us);
            low = std::min(low, v), high = std::max(high, v);
            if (s.kind == sim::Sensor::Kind::kCounter) {
                EXPECT_GE(v, previous);
            }
            previous = v;
        }
        if (s.kind == sim::Sensor::Kind::kSwitch) {
            EXPECT_EQ(unit, "");
            EXPECT_EQ(low, 0.0);
            EXPECT_EQ(high, 1.0);  // it toggles
        } else if (s.kind == sim::Sensor::Kind::kCounter) {
            EXPECT_EQ(unit, "cnt");
            EXPECT_GT(high, 10000.0);  // it counts
        } else {
            EXPECT_GT(high - low, 0.0) << unit;  // never a constant
            bool known = false;
            for (const UnitRange& r : kUnitRanges) {
                if (unit != r.unit) continue;
                known = true;
                EXPECT_GE(low, r.low) << unit;
                EXPECT_LE(high, r.high) << unit;
            }
            EXPECT_TRUE(known) << "unit '" << unit << "'";
        }
        ++kinds[unit];
        // What the library reads of the channel's settings says the same.
        ChannelParameters p{};
        const uint32_t r = NorvakLib_GetChannelParameter2(0, static_cast<uint16_t>(ch), &p);
        if (r == NORVAKLIB_E_PARAMETER || r == NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT)
            continue;  // beyond the channels the type's settings can be read of
        ASSERT_EQ(r, NORVAKLIB_OK);
        EXPECT_EQ(Field(p.Unit, sizeof p.Unit), unit);
        const uint8_t kind = inst.Locked(
            [&] { return inst.Feature<sim::ChannelsModel>()->channels[ch].sensorType; });
        if (s.kind == sim::Sensor::Kind::kWave && kind == 1 && p.SensorType == 1) {
            // An analogue input's range holds what it measures.
            EXPECT_LE(p.RangeLow, low);
            EXPECT_GE(p.RangeHigh, high);
        }
    }
    // A family's inputs are of several kinds, not one repeated.
    EXPECT_GE(kinds.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Families, LifelikeChannelsTest, ::testing::ValuesIn(kAllFamilies),
                         CaseName<LifelikeChannelsTest::ParamType>);

class LifelikeWriteTest : public LifelikeTest, public ::testing::WithParamInterface<uint16_t> {};

// The settings the instrument reports are settings it takes: each channel whose settings
// can be read is written back unchanged, passing the type's own checks, and reads back
// with the same quantity, unit, signal and range.
TEST_P(LifelikeWriteTest, EveryChannelsSettingsPassTheTypesWriteCheck) {
    sim::SimInstrument& inst = AttachLifelike(GetParam());
    (void)inst;
    unsigned written = 0;
    for (unsigned ch = 0; ch < Listed(); ++ch) {
        SCOPED_TRACE(testing::Message() << "channel " << ch);
        ChannelParameters p{};
        const uint32_t r = NorvakLib_GetChannelParameter2(0, static_cast<uint16_t>(ch), &p);
        if (r == NORVAKLIB_E_PARAMETER) continue;  // beyond the channels the type describes
        ASSERT_EQ(r, NORVAKLIB_OK);
        // The 0xA4D0's read reports channels 8 and 9 as analogue inputs of the second
        // kind (channel type 2), while its write takes channel type 1 there.
        if (GetParam() == 0xA4D0 && (ch == 8 || ch == 9)) p.ChannelType = 1;
        ASSERT_EQ(NorvakLib_SetChannelParameter2(0, static_cast<uint16_t>(ch), &p), NORVAKLIB_OK);
        ChannelParameters back{};
        ASSERT_EQ(NorvakLib_GetChannelParameter2(0, static_cast<uint16_t>(ch), &back),
                  NORVAKLIB_OK);
        EXPECT_EQ(Field(back.Variable, sizeof back.Variable), Field(p.Variable, sizeof p.Variable));
        EXPECT_EQ(Field(back.Unit, sizeof back.Unit), Field(p.Unit, sizeof p.Unit));
        EXPECT_EQ(back.SignalType, p.SignalType);
        EXPECT_EQ(back.RangeLow, p.RangeLow);
        EXPECT_EQ(back.RangeHigh, p.RangeHigh);
        ++written;
    }
    EXPECT_GE(written, 3u);
}

const uint16_t kWritableFamilies[] = {0x7140, 0x93B0, 0xA4D0, 0x72A0, 0x72A1, 0x72A5, 0x71C0};

INSTANTIATE_TEST_SUITE_P(Families, LifelikeWriteTest, ::testing::ValuesIn(kWritableFamilies),
                         CaseName<LifelikeWriteTest::ParamType>);

class LifelikeSeriesTest : public LifelikeTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(LifelikeSeriesTest, StoredSeriesNameTheChannelsAsTheListAndSettingsDo) {
    sim::SimInstrument& inst = AttachLifelike(GetParam());
    // The 0x71C0's settings can be read of its first three channels.
    const unsigned channels = GetParam() == 0x71C0 ? 3 : 4;
    Record(inst, (uint64_t{1} << channels) - 1, 100000, 2);
    char names[13 * 2] = {};
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    auto s = std::make_unique<SeriesParameterRecord>();
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, s.get()), NORVAKLIB_OK);
    ASSERT_EQ(s->SeriesChannelCount, channels);
    EXPECT_EQ(s->RecordCount, 20u);
    for (unsigned i = 0; i < channels; ++i) {
        SCOPED_TRACE(testing::Message() << "channel " << i);
        EXPECT_EQ(Field(s->Channels[i].Unit, sizeof s->Channels[i].Unit), ListedUnit(i));
        ChannelParameters p{};
        ASSERT_EQ(NorvakLib_GetChannelParameter2(0, static_cast<uint16_t>(i), &p), NORVAKLIB_OK);
        EXPECT_EQ(Field(s->Channels[i].Variable, sizeof s->Channels[i].Variable),
                  Field(p.Variable, sizeof p.Variable));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, LifelikeSeriesTest, ::testing::ValuesIn(kRecordingFamilies),
                         CaseName<LifelikeSeriesTest::ParamType>);

// ---- values through the library's conversions ---------------------------------------------

struct ActualCase {
    uint16_t type;
    uint64_t mask;
    int digits;  // of the packed decimals; 0: counts through the calibration ("YRA")
};
const ActualCase kActualCases[] = {
    {0x7140, 0x3FFF, 4},  // temperatures, loops, sines, mains, CAN, pressure, shaft, counter
    {0x93B0, 0xFFFFFF, 5},
    {0xA4D0, 0xFFFFFFFF, 5},
    {0x72A1, 0xF, 0},  // loops and a transmitter on current inputs
};

class LifelikeActualTest : public LifelikeTest, public ::testing::WithParamInterface<ActualCase> {};

TEST_P(LifelikeActualTest, ActualValuesAreTheSensorsAtTheInstantOfTheQuery) {
    const ActualCase& c = GetParam();
    sim::SimInstrument& inst = AttachLifelike(c.type);
    const auto sensors = Sensors(inst);
    std::vector<ChannelParameters> settings(4);
    for (uint16_t ch = 0; ch < 4 && c.digits == 0; ++ch) {
        ASSERT_EQ(NorvakLib_GetChannelParameter2(0, ch, &settings[ch]), NORVAKLIB_OK);
    }
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        inst.ClearCommands();
        float values[32] = {};
        ASSERT_EQ(NorvakLib_GetActualValues(0, c.mask, values, sizeof values), NORVAKLIB_OK);
        const auto commands = inst.Commands(c.digits != 0 ? "S" : "YRA");
        ASSERT_EQ(commands.size(), 1u);
        const uint64_t at = commands[0].timeUs;
        unsigned k = 0;
        for (unsigned ch = 0; ch < 32; ++ch) {
            if ((c.mask >> ch & 1) == 0) continue;
            const double expected = sensors->Value(ch, at);
            double tolerance = c.digits != 0 ? PackedResolution(expected, c.digits)
                                             : std::fabs(settings[ch].Gain) + 1e-4;
            if (sensors->SensorOf(ch).kind != sim::Sensor::Kind::kWave) tolerance = 1.0;
            tolerance += Slack(sensors->SensorOf(ch), at);
            EXPECT_NEAR(values[k], expected, tolerance) << "round " << round << " channel " << ch;
            ++k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, LifelikeActualTest, ::testing::ValuesIn(kActualCases),
                         CaseName<LifelikeActualTest::ParamType>);

struct StreamCase {
    uint16_t type;
    uint64_t mask;  // 0: every listed channel
    uint32_t rate;  // ms; below 10 high-speed
};
// Every channel of every family that streams, in normal mode (packed decimals) and in
// high-speed mode where the type has it: counts through the calibration (inputs 0 to 7)
// and from a zero point of 0 (inputs 8 and up: the pair 8 and 9 that shares one
// reading, the +-2 A and +-48 V inputs, and on the 0x7140 its further inputs, which it
// sends as counts too), periods, a pulse count, switch bits (on the 0x93B0 two of them
// in the reading of channels 8 and 9), floats (channels 24 and 25, the CAN channels).
const StreamCase kStreamCases[] = {
    {0x7140, 0, 100},   {0x7140, 0, 1},   {0x7140, 0x3C0, 2},  // the pair alone
    {0x7140, 0x200, 2},                                        // channel 9 without 8
    {0x93B0, 0, 100},   {0x93B0, 0, 3},   {0xA4D0, 0, 100},   {0xA4D0, 0, 2},   {0x72A0, 0, 100},
    {0x72A1, 0xF, 2},   {0x72A5, 0xF, 5}, {0x71C0, 0, 100},   {0x5E0C, 0, 100},
};

class LifelikeStreamTest : public LifelikeTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LifelikeStreamTest, StreamedRecordsAreTheSensorsAtEachRecordsInstant) {
    const StreamCase& c = GetParam();
    sim::SimInstrument& inst = AttachLifelike(c.type);
    const auto sensors = Sensors(inst);
    const bool highSpeed = c.rate < 10;
    const uint64_t mask = c.mask != 0 ? c.mask : (uint64_t{1} << Listed()) - 1;
    std::vector<unsigned> selected;
    for (unsigned ch = 0; ch < 32; ++ch)
        if (mask >> ch & 1) selected.push_back(ch);
    const uint32_t records = 20;
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, mask, c.rate, records, nullptr, nullptr),
              NORVAKLIB_OK);
    std::vector<float> got;
    ASSERT_TRUE(WaitFor([&] {
        float values[2000];
        uint16_t count = 0;
        while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK)
            got.insert(got.end(), values, values + count * selected.size());
        return got.size() >= records * selected.size();
    }));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    const auto start = inst.Commands(highSpeed ? "O" : "S");
    ASSERT_EQ(start.size(), 1u);
    const uint64_t intervalUs =
        inst.Locked([&] { return inst.Feature<sim::OnlineFeature>()->stream.intervalUs; });
    std::vector<ChannelParameters> settings(selected.size());
    for (size_t i = 0; i < selected.size(); ++i)
        if (highSpeed && selected[i] < 24) {
            ASSERT_EQ(
                NorvakLib_GetChannelParameter2(0, static_cast<uint16_t>(selected[i]), &settings[i]),
                NORVAKLIB_OK);
        }
    for (uint32_t r = 0; r < records; ++r) {
        const uint64_t at = start[0].timeUs + r * intervalUs;
        for (size_t i = 0; i < selected.size(); ++i) {
            const unsigned ch = selected[i];
            const double expected = sensors->Value(ch, at);
            const ChannelParameters& p = settings[i];
            double tolerance;
            if (!highSpeed)
                tolerance =
                    PackedResolution(expected, c.type == 0x93B0 || c.type == 0xA4D0 ? 5 : 4);
            else if (ch < 24 && p.SensorType == 1)
                tolerance = std::max(std::fabs(p.Gain), std::fabs(p.GainLow)) + 1e-5;  // a count
            else if (ch < 24 && p.SensorType == 3)
                tolerance = std::fabs(expected) * 1e-3;  // a period of many ticks
            else
                tolerance = std::fabs(expected) * 1e-6;  // a float or a switch bit
            if (sensors->SensorOf(ch).kind == sim::Sensor::Kind::kCounter) tolerance = 1.0;
            if (sensors->SensorOf(ch).kind == sim::Sensor::Kind::kSwitch) tolerance = 0.0;
            tolerance += Slack(sensors->SensorOf(ch), at);
            EXPECT_NEAR(got[r * selected.size() + i], expected, tolerance)
                << "record " << r << " channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, LifelikeStreamTest, ::testing::ValuesIn(kStreamCases),
                         CaseName<LifelikeStreamTest::ParamType>);

struct RecordingCase {
    uint16_t type;
    uint64_t mask;
    double frequencyTolerance;  // relative, of a tick and a pulse count per record; 0: floats
};
// The 0x7140 and the 0x71C0 store counts and tick and pulse counts that the
// library converts; the 0x93B0 and the 0xA4D0 convert their series themselves.
const RecordingCase kRecordingCases[] = {
    {0x7140, 0x001F, 0.005},  // mains on channel 3; channel 4 (CAN) stored as counts too
    {0x71C0, 0x0007, 0.005},
    {0xA4D0, 0xFFFF, 0.0},
    {0x93B0, 0xFFFF, 0.0},
};

class LifelikeRecordingTest : public LifelikeTest,
                              public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(LifelikeRecordingTest, RecordedValuesAreTheSensorsAtEachSamplesInstant) {
    const RecordingCase& c = GetParam();
    sim::SimInstrument& inst = AttachLifelike(c.type);
    const auto sensors = Sensors(inst);
    // A minute in, so that the counter has counted; 50 records, 200 ms apart.
    inst.Locked([&] { inst.Feature<sim::MemoryModel>()->AdvanceTime(60000000); });
    Record(inst, c.mask, 200000, 10);
    const sim::StoredSeries stored =
        inst.Locked([&] { return inst.Feature<sim::MemoryModel>()->Series().at(0); });
    char names[13 * 2] = {};
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    auto p = std::make_unique<SeriesParameterRecord>();
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, p.get()), NORVAKLIB_OK);
    const unsigned channels = p->SeriesChannelCount;
    ASSERT_EQ(channels, static_cast<unsigned>(std::popcount(c.mask)));
    ASSERT_EQ(p->RecordCount, 50u);
    std::vector<float> values(10 * channels);
    for (uint32_t first = 1; first <= 50; first += 10) {
        ASSERT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, values.data(),
                                               static_cast<uint16_t>(values.size() * 4), first, 10),
                  NORVAKLIB_OK);
        for (uint32_t k = 0; k < 10; ++k) {
            const uint64_t at = stored.startUs + (first - 1 + k) * stored.scanIntervalUs;
            for (unsigned i = 0; i < channels; ++i) {
                const unsigned ch = stored.channels[i];
                const double expected = sensors->Value(ch, at);
                double tolerance;
                if (c.frequencyTolerance == 0.0)
                    tolerance = std::fabs(expected) * 1e-6;  // the instrument's float
                else if (stored.forms.at(i).frequency)
                    tolerance = std::fabs(expected) * c.frequencyTolerance;
                else
                    tolerance = std::fabs(inst.Locked([&] {
                                    return inst.Feature<sim::ChannelsModel>()->channels[ch].gain;
                                })) +
                                1e-5;  // a count
                if (sensors->SensorOf(ch).kind == sim::Sensor::Kind::kCounter) tolerance = 1e-6;
                EXPECT_NEAR(values[k * channels + i], expected, tolerance)
                    << "record " << first + k << " channel " << ch;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, LifelikeRecordingTest, ::testing::ValuesIn(kRecordingCases),
                         CaseName<LifelikeRecordingTest::ParamType>);

}  // namespace
}  // namespace norvak::test
