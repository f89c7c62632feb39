// Downloading what an instrument recorded: program the memory, record on the virtual
// instrument, list the series, read its parameters and all its records in several calls,
// and compare every value with what the instrument measured.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "memory_test_util.h"
#include "sim/channels_model.h"
#include "sim/series_model.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

// Distance in units of the last place between two finite floats of the same sign.
int64_t UlpDistance(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    if ((ia < 0) != (ib < 0)) return a == b ? 0 : INT64_MAX;
    return std::llabs(static_cast<int64_t>(ia) - ib);
}

class SeriesDownloadTest : public LibraryTest {
protected:
    template <class F>
    auto WithSeries(sim::SimInstrument& inst, F&& f) {
        return inst.Locked([&] {
            sim::SeriesModel* s = inst.Feature<sim::SeriesModel>();
            sim::ChannelsModel* c = inst.Feature<sim::ChannelsModel>();
            sim::MemoryModel* m = inst.Feature<sim::MemoryModel>();
            EXPECT_NE(s, nullptr);
            EXPECT_NE(c, nullptr);
            EXPECT_NE(m, nullptr);
            return f(*s, *c, *m);
        });
    }

    // Records `seconds` on slot 0 with `mask` every `intervalUs`.
    void Record(sim::SimInstrument& inst, uint64_t mask, uint32_t intervalUs, uint64_t us) {
        MemoryParameters p = memory::Params(mask, intervalUs, 600);
        ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
        inst.Locked([&] { inst.Feature<sim::MemoryModel>()->AdvanceTime(us); });
        ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    }

    // All records of series 0 in calls of at most `perCall` records.
    std::vector<float> Download(const SeriesParameterRecord& rec, unsigned delivered,
                                uint16_t perCall, std::vector<uint32_t>& callStarts) {
        std::vector<float> all;
        for (uint32_t first = 1; first <= rec.RecordCount; first += perCall) {
            const uint16_t count =
                static_cast<uint16_t>(std::min<uint32_t>(perCall, rec.RecordCount - first + 1));
            std::vector<float> block(size_t{delivered} * count, -12345.0f);
            const uint16_t size = static_cast<uint16_t>(block.size() * 4);
            EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, block.data(), size, first, count),
                      NORVAKLIB_OK)
                << "first " << first;
            callStarts.push_back(first);
            all.insert(all.end(), block.begin(), block.end());
        }
        return all;
    }
};

TEST_F(SeriesDownloadTest, RawRecordsComeBackAsTheMeasuredValues) {
    sim::SimInstrument& inst = Attach(0x71C0);
    // This variant of the hand-held recorder also calculates one channel (index 4, above
    // its two analogue inputs, its frequency input and its further input).
    sim::Identity id = inst.identity();
    id.channelCountD = 1;
    inst.SetIdentity(id);
    ConnectAndIdentify();
    WithSeries(inst, [](sim::SeriesModel& s, sim::ChannelsModel& c, sim::MemoryModel& m) {
        // Input 0: 0-10 V, linear, with a zero correction.
        sim::SimChannel& u = c.channels[0];
        u.variable = "U";
        u.unit = "V";
        u.signalType = 3;
        u.measuringMethod = 1;
        u.rangeLow = -0.5f;
        u.rangeHigh = 10.0f;
        u.offset = 3.0f;
        u.gain = 0.0025f;
        u.zeroCorrection = 0.125f;
        // Input 1: 4-20 mA through a linearisation table (output, input).
        sim::SimChannel& t = c.channels[1];
        t.variable = "T";
        t.unit = "C";
        t.signalType = 2;
        t.measuringMethod = 2;
        t.rangeLow = 4.0f;
        t.rangeHigh = 20.0f;
        t.offset = 0.0f;
        t.gain = 0.005f;
        t.linName = "PT100";
        t.linUnit = "mA";
        const float points[][2] = {{-50.0f, 4.0f}, {0.0f, 7.3f}, {100.0f, 13.9f}, {250.0f, 20.0f}};
        for (unsigned i = 0; i < 4; ++i) {
            t.linPoints[i][0] = points[i][0];
            t.linPoints[i][1] = points[i][1];
        }
        // Input 2: a flow meter, pulses per litre, in l/h.
        sim::SimChannel& q = c.channels[2];
        q.variable = "Q";
        q.unit = "l/h";
        q.signalType = 9;
        q.measuringMethod = 1;
        q.rangeHigh = 2.5f;
        s.gateTicks = 200;
        s.calculated = {sim::SimCalculatedChannel{4, 6, 0.0f, "dU", "V/s"}};
        s.recordedNames[0] = "BOILER-NORTH";  // twelve characters
        s.recordedTexts[0] = "Night run";
        m.SetSignal(0, sim::ChannelSignal{500, 37});
        m.SetSignal(1, sim::ChannelSignal{300, 23});  // starts below the zero offset
        m.SetSignal(2, sim::ChannelSignal{10, 3});
    });
    Record(inst, 0x7, 100000, 10000000);  // channels 0, 1, 2 every 100 ms for 10 s

    char names[13 * 4];
    std::memset(names, 'x', sizeof names);
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    EXPECT_EQ(std::string(names, 13), std::string("BOILER-NORTH\0", 13));
    EXPECT_EQ(names[13], 'x');  // one series, one entry

    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    EXPECT_EQ(rec.RecordVersion, 1);
    EXPECT_EQ(std::string(rec.SeriesName, 12), "BOILER-NORTH");
    EXPECT_EQ(rec.RecordCount, 100u);
    EXPECT_EQ(rec.SeriesChannelCount, 4);
    EXPECT_EQ(rec.SampleInterval, 100000u);
    EXPECT_STREQ(rec.SeriesText, "Night run");
    EXPECT_STREQ(rec.Channels[0].Variable, "U");
    EXPECT_STREQ(rec.Channels[1].Unit, "C");
    EXPECT_EQ(rec.Channels[0].SignalType, 3);
    EXPECT_EQ(rec.Channels[1].SignalType, 2);
    EXPECT_EQ(rec.Channels[0].RangeLow, -0.5f);
    EXPECT_EQ(rec.Channels[0].RangeHigh, 10.0f);
    EXPECT_EQ(rec.Channels[0].ZeroCorrection, 0.125f);
    EXPECT_STREQ(rec.Channels[1].LinName, "PT100");
    EXPECT_STREQ(rec.Channels[1].LinUnit, "mA");
    EXPECT_EQ(rec.Channels[1].LinPoints[2][0], 100.0f);
    EXPECT_EQ(rec.Channels[1].LinPoints[2][1], 13.9f);
    EXPECT_STREQ(rec.Channels[3].Variable, "dU");
    EXPECT_STREQ(rec.Channels[3].Unit, "V/s");
    // The record command carries the high byte of the count after identification.
    std::vector<uint32_t> starts;
    const std::vector<float> values = Download(rec, 4, 30, starts);
    ASSERT_EQ(values.size(), 400u);
    const std::vector<sim::CommandRecord> mr = inst.Commands("MR");
    ASSERT_EQ(mr.size(), 4u);
    EXPECT_EQ(mr[1].bytes, (Bytes{'M', 'R', 1, 31, 0, 0, 0, 30, 0}));

    inst.Locked([&] {
        sim::SeriesModel& s = *inst.Feature<sim::SeriesModel>();
        const std::vector<sim::SimSeries> all = s.AllSeries(inst);
        ASSERT_EQ(all.size(), 1u);
        const sim::SimSeries& series = all[0];
        ASSERT_EQ(series.channels.size(), 3u);
        size_t call = 0;
        for (size_t r = 0; r < 100; ++r) {
            while (call + 1 < starts.size() && starts[call + 1] <= r + 1) ++call;
            float measured[3];
            for (size_t c = 0; c < 3; ++c) {
                measured[c] = static_cast<float>(s.MeasuredValue(inst, series.channels[c], r));
                const float got = values[4 * r + c];
                EXPECT_LE(UlpDistance(got, measured[c]), 1)
                    << "record " << r + 1 << " channel " << c << ": " << got << " vs "
                    << measured[c];
            }
            // The rate of change of channel 0 per second; 0 on the first record of a call.
            const bool firstOfCall = starts[call] == r + 1;
            const float previous = r == 0 ? 0.0f : values[4 * (r - 1)];
            const float rate =
                firstOfCall ? 0.0f
                            : static_cast<float>((static_cast<double>(values[4 * r]) - previous) /
                                                 100.0 * 1000.0);
            EXPECT_EQ(values[4 * r + 3], rate) << "record " << r + 1;
        }
        // Channel 1 starts below its zero offset: count 0 is the table's lowest input.
        EXPECT_EQ(values[1], -50.0f);
    });
}

TEST_F(SeriesDownloadTest, FloatRecordsArePassedOnUnchanged) {
    sim::SimInstrument& inst = Attach(0x93B0);
    ConnectAndIdentify();
    WithSeries(inst, [](sim::SeriesModel& s, sim::ChannelsModel& c, sim::MemoryModel& m) {
        sim::SimChannel& p = c.channels[2];
        p.variable = "P";
        p.unit = "bar";
        p.signalType = 1;
        p.rangeLow = 0.0f;
        p.rangeHigh = 600.0f;
        p.gain = 0.17f;
        p.offset = 1.0f;
        sim::SimChannel& n = c.channels[8];
        n.variable = "n";
        n.unit = "1/min";
        n.signalType = 9;
        n.rangeHigh = 2.0f;
        s.gateTicks = 40000;
        m.SetSignal(2, sim::ChannelSignal{800, 11});
        m.SetSignal(8, sim::ChannelSignal{100, 1});
    });
    Record(inst, 0x104, 1000000, 250000000);  // channels 2 and 8 every second for 250 s

    // The reply length (12 bytes per name and 2) must fit the size as well.
    char names[14];
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, 13), NORVAKLIB_E_BUFFER_SIZE);
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    EXPECT_STREQ(names, " ");  // a series without a name
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    EXPECT_EQ(rec.RecordCount, 250u);
    EXPECT_EQ(rec.SeriesChannelCount, 2);
    EXPECT_EQ(rec.SampleInterval, 1000000u);
    EXPECT_STREQ(rec.Channels[0].Unit, "bar");
    // The channel type follows the index in the series (0), not the channel number (2).
    EXPECT_EQ(rec.Channels[0].ChannelType, 2);
    EXPECT_EQ(rec.Channels[0].RangeHigh, 600.0f);
    EXPECT_STREQ(rec.Channels[1].Variable, "n");
    for (const char* m : {"MU", "AR", "AKA", "AKV"}) EXPECT_TRUE(inst.Commands(m).empty()) << m;
    std::vector<uint32_t> starts;
    const std::vector<float> values = Download(rec, 2, 100, starts);
    ASSERT_EQ(values.size(), 500u);
    EXPECT_EQ(inst.Commands("MF").size(), 3u);
    inst.Locked([&] {
        sim::SeriesModel& s = *inst.Feature<sim::SeriesModel>();
        const sim::SimSeries series = s.AllSeries(inst)[0];
        for (size_t r = 0; r < 250; ++r)
            for (size_t c = 0; c < 2; ++c) {
                const float measured =
                    static_cast<float>(s.MeasuredValue(inst, series.channels[c], r));
                EXPECT_EQ(values[2 * r + c], measured) << "record " << r + 1;
            }
    });
    // The rpm channel: 100 pulses in 40000 ticks of 0.25 us is 10 kHz, 300 000 / min at 2
    // pulses per turn.
    EXPECT_FLOAT_EQ(values[1], 300000.0f);
}

TEST_F(SeriesDownloadTest, RawRecordsOfALoadedSeriesBehindFourLeadingLayoutBytes) {
    // A variant of the laboratory unit that sends raw records: its layout reply starts
    // with four bytes of its own from firmware 0x2063 on.
    sim::SimInstrument& inst = Attach(0xA4D0);
    sim::Identity id = inst.identity();
    id.featureFlags = 0;
    id.firmwareVersion = 0x2063;
    id.channelCountA = 4;  // frequency inputs from channel 4, inside the 16-bit masks
    inst.SetIdentity(id);
    ConnectAndIdentify();
    inst.Locked([&] {
        sim::SimSeries s;
        s.name = "LAB";
        s.timeUnitCode = 1;  // milliseconds on this type
        s.rate = 20;
        for (unsigned number : {1u, 3u, 4u}) {
            sim::SimSeriesChannel c;
            c.number = number;
            c.settings.variable = number == 4 ? "f" : "U";
            c.settings.unit = number == 4 ? "Hz" : "V";
            c.settings.signalType = number == 3 ? 1 : 3;
            c.settings.offset = 2.0f;
            c.settings.gain = 0.003f;
            c.settings.rangeLow = 1.0f;
            c.settings.rangeHigh = number == 4 ? 1000.0f : 10.0f;
            c.frequency = number == 4;
            for (int r = 0; r < 60; ++r) c.raw.push_back(number == 4 ? 3 + r : 700 + 13 * r);
            c.ticks.assign(60, 400);
            s.channels.push_back(c);
        }
        // A counter input (ticks * 256 + pulses, per unit) and a flow meter through a
        // table of (frequency, l/min) points, shown in l/h.
        sim::SimSeriesChannel counter;
        counter.number = 5;
        counter.frequency = true;
        counter.methodCode = 6;
        counter.settings.variable = "Z";
        counter.settings.unit = "m";
        counter.settings.rangeHigh = 8.0f;
        sim::SimSeriesChannel flow;
        flow.number = 6;
        flow.frequency = true;
        flow.settings.variable = "Q";
        flow.settings.unit = "l/h";
        flow.settings.measuringMethod = 2;
        const float points[][2] = {{10.0f, 0.5f}, {100.0f, 4.0f}, {1000.0f, 35.0f}};
        for (unsigned i = 0; i < 3; ++i) {
            flow.settings.linPoints[i][0] = points[i][0];
            flow.settings.linPoints[i][1] = points[i][1];
        }
        for (int r = 0; r < 60; ++r) {
            counter.raw.push_back(17 * r);
            counter.ticks.push_back(static_cast<uint32_t>(r / 4));
            flow.raw.push_back(1 + 3 * r);  // from below the first point to above the last
            flow.ticks.push_back(100);
        }
        s.channels.push_back(counter);
        s.channels.push_back(flow);
        inst.Feature<sim::SeriesModel>()->loaded.push_back(s);
    });
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    EXPECT_EQ(rec.SampleInterval, 20000u);
    EXPECT_EQ(rec.SeriesChannelCount, 5);
    EXPECT_STREQ(rec.Channels[4].LinName, "");
    EXPECT_EQ(rec.Channels[4].LinPoints[2][0], 1000.0f);
    EXPECT_EQ(rec.RecordCount, 60u);
    ASSERT_EQ(inst.Commands("MU").size(), 1u);
    std::vector<uint32_t> starts;
    const std::vector<float> values = Download(rec, 5, 25, starts);
    ASSERT_EQ(values.size(), 300u);
    inst.Locked([&] {
        sim::SeriesModel& s = *inst.Feature<sim::SeriesModel>();
        const sim::SimSeries series = s.AllSeries(inst)[0];
        for (size_t r = 0; r < 60; ++r)
            for (size_t c = 0; c < 5; ++c) {
                const float measured =
                    static_cast<float>(s.MeasuredValue(inst, series.channels[c], r));
                EXPECT_LE(UlpDistance(values[5 * r + c], measured), 1)
                    << "record " << r + 1 << " channel " << c;
            }
    });
    // The counter is exact: record 10 holds 2 ticks and 153 pulses.
    EXPECT_EQ(values[5 * 9 + 3], static_cast<float>((2 * 256 + 153) / 8.0));
}

// A stalled bulk pipe: the read fails, the library resets that pipe, and the next call
// reads the same records.
struct StallCase {
    uint16_t type;
    const char* mnemonic;
    uint32_t first;     // the first record asked for
    uint32_t expected;  // the stalled call's result
};

class SeriesBulkStallTest : public SeriesDownloadTest,
                            public ::testing::WithParamInterface<StallCase> {};

TEST_P(SeriesBulkStallTest, FailsTheCallAndIsReset) {
    const StallCase c = GetParam();
    sim::SimInstrument& inst = Attach(c.type);
    ConnectAndIdentify();
    Record(inst, 0x3, 1000000, 10000000);
    char names[20];
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    ASSERT_GE(rec.RecordCount, 3u);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0003), NORVAKLIB_OK);
    sim_.ClearTrace();
    const size_t requestsBefore = sim_.Requests().size();
    inst.Script(c.mnemonic, {Reaction::BulkStall()});
    float stalled[4] = {};
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, stalled, sizeof stalled, c.first, 2), c.expected);
    EXPECT_THAT(Trace(), ::testing::Contains("USBIO-ERROR: e0000004"));
    bool reset = false;
    const std::vector<sim::RequestRecord> requests = sim_.Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
        if (requests[i].code == kIoctlResetPipe && requests[i].role == sim::PipeRole::kEp5)
            reset = true;
    EXPECT_TRUE(reset) << "the bulk pipe was not reset";
    float values[4] = {};
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, values, sizeof values, c.first, 2), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands(c.mnemonic).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, SeriesBulkStallTest,
    ::testing::Values(StallCase{0x7140, "MR", 1, NORVAKLIB_E_USB_COMMUNICATION},
                      StallCase{0x93B0, "MF", 2, NORVAKLIB_E_USB_COMMUNICATION},
                      // No answer to the first records of a float series: it still loads.
                      StallCase{0x93B0, "MF", 1, NORVAKLIB_E_SERIES_LOADING}),
    [](const ::testing::TestParamInfo<StallCase>& info) {
        return std::string(info.param.mnemonic) + "_from_" + std::to_string(info.param.first);
    });

TEST_F(SeriesDownloadTest, EmptySeriesHasNoParameters) {
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    MemoryParameters p = memory::Params(0x3, 1000000, 600);
    p.Trigger1.Status = 3;  // the trigger key: started and stopped before a record is taken
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    char names[20];
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    SeriesParameterRecord rec;
    std::memset(&rec, 0xAB, sizeof rec);
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_E_SERIES_EMPTY);
    EXPECT_EQ(rec.RecordVersion, 0xABAB);
    EXPECT_TRUE(inst.Commands("MU").empty());
    float v[2];
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, v, sizeof v, 1, 1), NORVAKLIB_E_RECORDS);
}

}  // namespace
}  // namespace norvak::test
