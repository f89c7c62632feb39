// The series functions one by one: the directory, the series header and layout, the
// channel settings of a series, the checks of the record reads; replies scripted where a
// worked reply is the point.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "memory_test_util.h"
#include "sim/series_model.h"

namespace norvak::test {
namespace {

using memory::Contains;
using memory::ErrorLine;

constexpr uint32_t kTraceErrors = 0x0004;

void Append(Bytes& b, const std::string& text, bool terminate = true) {
    b.insert(b.end(), text.begin(), text.end());
    if (terminate) b.push_back(0);
}

// A 12-byte name field.
Bytes Field(const std::string& name) {
    Bytes b(12, 0);
    std::memcpy(b.data(), name.data(), std::min<size_t>(12, name.size()));
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A series header reply of an identified instrument with 2-byte record counts.
struct Header {
    uint16_t records = 10;
    uint8_t channels = 2;
    uint8_t timeUnit = 0;
    uint16_t rate = 100;
    std::string identifiers = "U1 I2 ";
    std::vector<std::string> units = {"V", "mA"};
    std::string text = "text";
    Bytes Reply() const {
        Bytes b = {static_cast<uint8_t>(records),
                   static_cast<uint8_t>(records >> 8),
                   channels,
                   timeUnit,
                   static_cast<uint8_t>(rate),
                   static_cast<uint8_t>(rate >> 8),
                   0x34,
                   0x12,
                   1,
                   2,
                   3,
                   4,
                   0x78,
                   0x56,
                   0x34,
                   0x12};
        Append(b, identifiers);
        for (const std::string& u : units) Append(b, u);
        Append(b, text);
        return b;
    }
};

class SeriesTest : public LibraryTest {
protected:
    sim::SimInstrument& Open(uint16_t type) {
        sim::SimInstrument& inst = Attach(type);
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    // Loads a series of `records` records on channels 0 and 2 (analogue).
    void Load(sim::SimInstrument& inst, size_t records, const std::string& name = "LOADED") {
        inst.Locked([&] {
            sim::SimSeries s;
            s.name = name;
            for (unsigned number : {0u, 2u}) {
                sim::SimSeriesChannel c;
                c.number = number;
                c.raw.assign(records, 1000);
                s.channels.push_back(c);
            }
            inst.Feature<sim::SeriesModel>()->loaded.push_back(s);
        });
    }
    size_t SeriesCommands(sim::SimInstrument& inst) {
        size_t n = 0;
        for (const char* m : {"M?", "MI", "MU", "MR", "MF", "AR", "AKA", "AKV"})
            n += inst.Commands(m).size();
        return n;
    }
};

// ---- the directory -----------------------------------------------------------------------

struct DirectoryCase {
    const char* name;
    Bytes reply;
    uint16_t size;
    uint32_t result;
    Bytes expected;  // the caller's buffer afterwards (it starts as 'x' bytes)
};

class DirectoryTest : public SeriesTest, public ::testing::WithParamInterface<DirectoryCase> {};

Bytes Filled(size_t n) {
    return Bytes(n, 'x');
}

Bytes Entries(std::initializer_list<Bytes> entries, size_t size) {
    Bytes b = Filled(size);
    size_t at = 0;
    for (const Bytes& e : entries) {
        std::copy(e.begin(), e.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        at += 13;
    }
    return b;
}

Bytes Entry(const Bytes& field) {
    Bytes e = field;
    e.push_back(0);
    return e;
}

TEST_P(DirectoryTest, ListsTheNames) {
    const DirectoryCase& c = GetParam();
    sim::SimInstrument& inst = Open(0x7140);
    inst.Script("M?", {Reaction::Reply(c.reply)});
    Bytes names = Filled(c.expected.size());
    EXPECT_EQ(NorvakLib_GetNamesOfSeries(0, reinterpret_cast<char*>(names.data()), c.size),
              c.result);
    EXPECT_EQ(names, c.expected);
    ASSERT_EQ(inst.Commands("M?").size(), 1u);
    EXPECT_EQ(inst.Commands("M?")[0].bytes, (Bytes{'M', '?', 0}));
}

Bytes Unnamed() {
    Bytes f = Field("");
    for (size_t i = 2; i < 12; ++i) f[i] = 'Z';
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DirectoryTest,
    ::testing::Values(
        DirectoryCase{"TenBytesNoEntry", Bytes(10, 'A'), 100, NORVAKLIB_OK, Filled(40)},
        DirectoryCase{"ThreeNames", Concat({Field("A"), Field("BB"), Field("CCC")}), 100,
                      NORVAKLIB_OK,
                      Entries({Entry(Field("A")), Entry(Field("BB")), Entry(Field("CCC"))}, 45)},
        DirectoryCase{
            "WithoutName", Concat({Unnamed(), Field("B")}), 100, NORVAKLIB_OK,
            Entries({Concat({Bytes{' ', 0}, Bytes(10, 'Z'), Bytes{0}}), Entry(Field("B"))}, 30)},
        DirectoryCase{"TwelveCharacters", Field("ABCDEFGHIJKL"), 100, NORVAKLIB_OK,
                      Entries({Entry(Field("ABCDEFGHIJKL"))}, 20)},
        // 38 reply bytes against 30: the names of the first 30 bytes, two whole entries.
        DirectoryCase{"LongerThanSize", Concat({Field("A"), Field("B"), Field("C")}), 30,
                      NORVAKLIB_E_BUFFER_SIZE, Entries({Entry(Field("A")), Entry(Field("B"))}, 40)},
        // 26 bytes hold two names of the reply but only one 13-byte entry and a half.
        DirectoryCase{"EntriesThatDoNotFit", Concat({Field("A"), Field("B")}), 20,
                      NORVAKLIB_E_BUFFER_SIZE, Entries({Entry(Field("A"))}, 30)}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

TEST_F(SeriesTest, DirectoryWithoutReplyWritesNothing) {
    sim::SimInstrument& inst = Open(0x7140);
    inst.Script("M?", {Reaction::None()});
    Bytes names = Filled(26);
    EXPECT_EQ(NorvakLib_GetNamesOfSeries(0, reinterpret_cast<char*>(names.data()), 26),
              NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(names, Filled(26));
}

TEST_F(SeriesTest, NamesComeFromTheLastDirectoryOfTheSlotUntilTheNextConnect) {
    sim::SimInstrument& inst = Open(0x7140);
    Load(inst, 5, "FIRST");
    Load(inst, 5, "SECOND");
    char names[40];
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 1, &rec), NORVAKLIB_OK);
    EXPECT_EQ(std::string(rec.SeriesName, 12), std::string("SECOND\0\0\0\0\0\0", 12));
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ConnectAndIdentify();
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 1, &rec), NORVAKLIB_OK);
    EXPECT_EQ(std::string(rec.SeriesName, 12), std::string(12, '\0'));
}

TEST_F(SeriesTest, SeriesBeyondTheNameCacheHaveNoName) {
    sim::SimInstrument& inst = Open(0x7140);
    // 210 named series: the cache keeps the first 208 names (2500 bytes).
    Bytes directory;
    for (int i = 0; i < 210; ++i) directory = Concat({directory, Field("S" + std::to_string(i))});
    inst.Script("M?", {Reaction::Reply(directory)});
    std::vector<char> names(13 * 210);
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names.data(), static_cast<uint16_t>(names.size())),
              NORVAKLIB_OK);
    EXPECT_STREQ(names.data() + 13 * 209, "S209");
    SeriesParameterRecord rec;
    Header h;
    inst.Script("M?", {Reaction::Reply(h.Reply()), Reaction::Reply(h.Reply())});
    inst.Script("MU", {Reaction::None(), Reaction::None()});
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 207, &rec), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_STREQ(std::string(rec.SeriesName, 12).c_str(), "S207");
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 208, &rec), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(std::string(rec.SeriesName, 12), std::string(12, '\0'));
}

// ---- the entry checks of all four functions ------------------------------------------------

struct SeriesFunction {
    const char* name;
    std::function<uint32_t(uint16_t)> call;
};

char gNames[100];
SeriesParameterRecord gRecord;
ChannelParameters gParams;
float gValues[100];

const SeriesFunction kFunctions[] = {
    {"NorvakLib_GetNamesOfSeries",
     [](uint16_t s) { return NorvakLib_GetNamesOfSeries(s, gNames, sizeof gNames); }},
    {"NorvakLib_GetParameterOfSeries",
     [](uint16_t s) { return NorvakLib_GetParameterOfSeries(s, 0, &gRecord); }},
    {"NorvakLib_GetChannelParameterOfSeries",
     [](uint16_t s) { return NorvakLib_GetChannelParameterOfSeries(s, 0, 0, &gParams); }},
    // No parameters read: the process-wide record names slot 0, series 0, no records.
    {"NorvakLib_GetRecordsOfSeries",
     [](uint16_t s) { return NorvakLib_GetRecordsOfSeries(s, 0, gValues, 0, 1, 0); }},
};

class SeriesFrameTest : public SeriesTest, public ::testing::WithParamInterface<SeriesFunction> {};

TEST_P(SeriesFrameTest, ChecksBeforeAnythingIsSent) {
    const SeriesFunction& f = GetParam();
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    EXPECT_EQ(f.call(0), NORVAKLIB_E_NO_SUCH_SLOT);
    sim::SimInstrument& plain = Attach(0x5E0C);
    sim::SimInstrument& inst = Attach(0x71C0);
    Connect();
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    EXPECT_EQ(f.call(1), NORVAKLIB_E_NOT_IDENTIFIED);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &record), NORVAKLIB_OK);
    EXPECT_EQ(f.call(2), NORVAKLIB_E_NO_SUCH_SLOT);
    // The 0x5E0C has no recording memory.
    EXPECT_EQ(f.call(0), NORVAKLIB_E_NO_SERIES_SUPPORT);
    EXPECT_TRUE(Contains(Trace(), ErrorLine(f.name, NORVAKLIB_E_NO_SERIES_SUPPORT)));
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(f.call(0), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(SeriesCommands(inst) + SeriesCommands(plain), 0u);
}

INSTANTIATE_TEST_SUITE_P(Functions, SeriesFrameTest, ::testing::ValuesIn(kFunctions),
                         [](const ::testing::TestParamInfo<SeriesFunction>& info) {
                             return std::string(info.param.name).substr(10);
                         });

TEST_F(SeriesTest, NullCallerBuffersAreRefused) {
    Open(0x71C0);
    EXPECT_EQ(NorvakLib_GetNamesOfSeries(0, nullptr, 10), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 0, 0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, nullptr, 10, 1, 1), NORVAKLIB_E_PARAMETER);
}

// ---- the series header and layout --------------------------------------------------------

TEST_F(SeriesTest, HeaderIdentifiersUnitsAndValues) {
    sim::SimInstrument& inst = Open(0x7140);  // no channel queries on this model
    Load(inst, 10);
    Header h;
    h.identifiers = "U1 T12A  ";
    h.units = {"",
               "\xF8"
               "C",
               "bar"};
    h.channels = 3;
    h.timeUnit = 1;
    h.rate = 5;
    inst.Script("M?", {Reaction::Reply(h.Reply())});
    SeriesParameterRecord rec;
    std::memset(&rec, 0xCC, sizeof rec);
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("M?")[0].bytes, (Bytes{'M', '?', 1}));
    EXPECT_EQ(rec.RecordVersion, 1);
    EXPECT_EQ(rec.DeviceIndex, 0);
    EXPECT_EQ(rec.SeriesNumber, 0);
    EXPECT_EQ(rec.RecordCount, 10u);
    EXPECT_EQ(rec.SeriesChannelCount, 3);
    EXPECT_EQ(rec.HeaderWord, 0x1234);
    EXPECT_EQ(rec.HeaderByte1, 1);
    EXPECT_EQ(rec.HeaderByte4, 4);
    EXPECT_EQ(rec.HeaderLong, 0x12345678u);
    EXPECT_EQ(rec.SampleInterval, 5000000u);  // 5 s
    EXPECT_STREQ(rec.SeriesText, "text");
    EXPECT_STREQ(rec.Channels[0].Variable, "U1");
    EXPECT_STREQ(rec.Channels[1].Variable, "T12");
    EXPECT_STREQ(rec.Channels[2].Variable, "A");
    EXPECT_STREQ(rec.Channels[0].Unit, "...");
    EXPECT_STREQ(rec.Channels[1].Unit,
                 "\xB0"
                 "C");
    EXPECT_STREQ(rec.Channels[2].Unit, "bar");
    EXPECT_EQ(rec.reserved1[0], 0);
    EXPECT_EQ(rec.Channels[3].Variable[0], 0);
    // On this model the channel records carry the delivered channel numbers (0 and 2).
    EXPECT_EQ(rec.Channels[0].AuxValue, 1);
    EXPECT_EQ(rec.Channels[1].AuxValue, 3);
    EXPECT_TRUE(inst.Commands("MI").empty());
    ASSERT_EQ(inst.Commands("MU").size(), 1u);
    EXPECT_EQ(inst.Commands("MU")[0].bytes, (Bytes{'M', 'U', 1}));
    EXPECT_EQ(inst.Commands("AR").size(), 1u);
    EXPECT_EQ(inst.Commands("AKA").size(), 1u);
    EXPECT_EQ(inst.Commands("AKV").size(), 1u);
}

TEST_F(SeriesTest, IntervalOfTheMicrosecondTypes) {
    sim::SimInstrument& inst = Open(0xA4D0);
    Header h;
    h.records = 10;
    h.timeUnit = 1;
    h.rate = 5;
    Bytes reply = h.Reply();
    reply.insert(reply.begin() + 2, {0, 0});  // four-byte record count
    inst.Script("M?", {Reaction::Reply(reply)});
    inst.Script("MI", {Reaction::None(), Reaction::None(), Reaction::None(), Reaction::None()});
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    EXPECT_EQ(rec.SampleInterval, 5000u);  // 5 ms
    EXPECT_EQ(rec.RecordCount, 10u);
}

struct FailingHeader {
    const char* name;
    Header header;
    uint32_t result;
};

class FailingHeaderTest : public SeriesTest, public ::testing::WithParamInterface<FailingHeader> {};

TEST_P(FailingHeaderTest, LeavesTheCallerRecordAndSkipsTheLayout) {
    sim::SimInstrument& inst = Open(0x71C0);
    inst.Script("M?", {Reaction::Reply(GetParam().header.Reply())});
    SeriesParameterRecord rec;
    std::memset(&rec, 0xCC, sizeof rec);
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 3, &rec), GetParam().result);
    EXPECT_EQ(rec.RecordVersion, 0xCCCC);
    EXPECT_TRUE(inst.Commands("MU").empty());
    // The channel queries still ran, one per channel (the instrument knows no such series
    // and answers no mask, so no settings are asked).
    EXPECT_EQ(inst.Commands("MI").size(), size_t{GetParam().header.channels});
    // The record reads now know series 3 of slot 0 (with its count).
    float v[4];
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 2, v, sizeof v, 1, 1),
              NORVAKLIB_E_SERIES_PARAMETER_UNKNOWN);
}

Header EmptySeries() {
    Header h;
    h.records = 0;
    return h;
}
Header ShortIdentifier(uint16_t records) {
    Header h;
    h.records = records;
    h.channels = 1;
    h.identifiers = "U";
    h.units = {"V"};
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, FailingHeaderTest,
    ::testing::Values(FailingHeader{"EmptySeries", EmptySeries(), NORVAKLIB_E_SERIES_EMPTY},
                      FailingHeader{"ShortIdentifier", ShortIdentifier(5),
                                    NORVAKLIB_E_USB_COMMUNICATION},
                      FailingHeader{"ShortIdentifierOfEmptySeries", ShortIdentifier(0),
                                    NORVAKLIB_E_USB_COMMUNICATION}),
    [](const ::testing::TestParamInfo<FailingHeader>& info) { return info.param.name; });

TEST_F(SeriesTest, HeaderWithoutReply) {
    sim::SimInstrument& inst = Open(0x71C0);
    inst.Script("M?", {Reaction::None()});
    SeriesParameterRecord rec;
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_TRUE(inst.Commands("MI").empty());
}

TEST_F(SeriesTest, ShortLayoutReplyIsReportedAfterTheRecordIsWritten) {
    sim::SimInstrument& inst = Open(0x7140);
    Load(inst, 10);
    inst.Script("MU", {Reaction::Reply(Bytes(7, 0))});
    SeriesParameterRecord rec;
    std::memset(&rec, 0xCC, sizeof rec);
    EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(rec.RecordCount, 10u);
    EXPECT_EQ(rec.Channels[0].AuxValue, 0);  // no channel numbers without a layout
    EXPECT_TRUE(inst.Commands("AR").empty());
}

TEST_F(SeriesTest, SeriesNumberTravelsAsNPlusOne) {
    sim::SimInstrument& inst = Open(0x71C0);
    for (int i = 0; i < 3; ++i) Load(inst, 4);
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 2, &rec), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("M?")[0].bytes, (Bytes{'M', '?', 3}));
    const std::vector<sim::CommandRecord> mi = inst.Commands("MI");
    ASSERT_EQ(mi.size(), 4u);
    EXPECT_EQ(mi[0].bytes, (Bytes{'M', 'I', 2, 'S'}));     // the series itself
    EXPECT_EQ(mi[1].bytes, (Bytes{'M', 'I', 3, 'K', 0}));  // n + 1 and the channel number
    EXPECT_EQ(mi[3].bytes, (Bytes{'M', 'I', 3, 'K', 2}));
    EXPECT_EQ(inst.Commands("MU")[0].bytes, (Bytes{'M', 'U', 3}));
    EXPECT_EQ(inst.Commands("AR")[0].bytes, Text("AR"));
    EXPECT_EQ(inst.Commands("AKA")[0].bytes, Text("AKA"));
}

// ---- the channel settings of a series ------------------------------------------------------

struct Settings {
    std::string signal = "0-10 V";
    bool extraByte = false;
    std::string range = "0/600";
    uint8_t marker = 0x01;
    std::string table = "Tank(l)";
    Bytes Reply() const {
        Bytes b;
        Append(b, "Q");
        Append(b, "l/min");
        Append(b, "Flow in");
        Append(b, "300");  // low 8 bits: 44
        b.push_back(0x5A);
        b.push_back(0x00);
        Append(b, signal);
        if (extraByte) b.push_back(0x01);
        Append(b, range);
        Append(b, "0.25");
        Append(b, "unused");
        b.push_back(marker);
        Append(b, table);
        Append(b, "0/0 1/10.5 2/20 3/30 4/40");
        Append(b, "5/50 6/60 7/70 8/80 9/-90.25");
        return b;
    }
};

Bytes MaskReply(uint64_t mask) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    return b;
}

ChannelParameters Preset() {
    ChannelParameters p;
    std::memset(&p, 0, sizeof p);
    p.SignalType = 77;
    p.RangeLow = -1.0f;
    p.RangeHigh = -2.0f;
    std::strcpy(p.LinName, "old");
    std::strcpy(p.LinUnit, "ou");
    p.LinPoints[9][1] = 99.0f;
    return p;
}

TEST_F(SeriesTest, ChannelSettingsItemByItem) {
    sim::SimInstrument& inst = Open(0x93B0);
    inst.Script("MI", {Reaction::Reply(MaskReply(0x29)), Reaction::Reply(Settings{}.Reply())});
    ChannelParameters p = Preset();
    ASSERT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 4, 1, &p), NORVAKLIB_OK);
    const std::vector<sim::CommandRecord> mi = inst.Commands("MI");
    ASSERT_EQ(mi.size(), 2u);
    EXPECT_EQ(mi[0].bytes, (Bytes{'M', 'I', 4, 'S'}));
    EXPECT_EQ(mi[1].bytes, (Bytes{'M', 'I', 5, 'K', 3}));  // the second set bit of 0x29
    EXPECT_EQ(p.ChannelType, 2);                           // of index 1, not of channel number 3
    EXPECT_STREQ(p.Variable, "Q");
    EXPECT_STREQ(p.Unit, "l/min");
    EXPECT_STREQ(p.Description, "Flow in");
    EXPECT_EQ(p.AuxValue, 300 & 0xFF);
    EXPECT_EQ(p.ChannelByte, 0x5A);
    EXPECT_EQ(p.SignalType, 3);
    EXPECT_EQ(p.RangeLow, 0.0f);
    EXPECT_EQ(p.RangeHigh, 600.0f);
    EXPECT_EQ(p.ZeroCorrection, 0.25f);
    EXPECT_STREQ(p.LinName, "Tank");
    EXPECT_STREQ(p.LinUnit, "l");
    EXPECT_EQ(p.LinPoints[1][0], 1.0f);
    EXPECT_EQ(p.LinPoints[1][1], 10.5f);
    EXPECT_EQ(p.LinPoints[9][0], 9.0f);
    EXPECT_EQ(p.LinPoints[9][1], -90.25f);
    EXPECT_EQ(p.SensorType, 0);  // not reported: kept
}

struct SettingsCase {
    const char* name;
    uint16_t channel;  // index in the series (mask 0x1FF: also the channel number)
    Settings settings;
    uint8_t signalType;
    float rangeLow, rangeHigh;
    const char* linName;
    const char* linUnit;
    float lastPoint;
};

Settings With(std::function<void(Settings&)> f) {
    Settings s;
    f(s);
    return s;
}

class SettingsTest : public SeriesTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, Reads) {
    const SettingsCase& c = GetParam();
    sim::SimInstrument& inst = Open(0x93B0);
    inst.Script("MI", {Reaction::Reply(MaskReply(0x1FF)), Reaction::Reply(c.settings.Reply())});
    ChannelParameters p = Preset();
    ASSERT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 0, c.channel, &p), NORVAKLIB_OK);
    EXPECT_EQ(p.SignalType, c.signalType);
    EXPECT_EQ(p.RangeLow, c.rangeLow);
    EXPECT_EQ(p.RangeHigh, c.rangeHigh);
    EXPECT_STREQ(p.LinName, c.linName);
    EXPECT_STREQ(p.LinUnit, c.linUnit);
    EXPECT_EQ(p.LinPoints[9][1], c.lastPoint);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SettingsTest,
    ::testing::Values(
        SettingsCase{"FourToTwenty", 2, With([](Settings& s) { s.signal = "4-20 mA"; }), 2, 0, 600,
                     "Tank", "l", -90.25f},
        SettingsCase{"PlusMinusTen", 2, With([](Settings& s) {
                         s.signal =
                             "Input \xB1"
                             "10 V";
                     }),
                     4, 0, 600, "Tank", "l", -90.25f},
        SettingsCase{"Without", 2, With([](Settings& s) { s.signal = "OHNE"; }), 11, 0, 600, "Tank",
                     "l", -90.25f},
        SettingsCase{"WithBeforeWithout", 2, With([](Settings& s) { s.signal = "OHNE MIT"; }), 10,
                     0, 600, "Tank", "l", -90.25f},
        SettingsCase{"UnknownSignalKept", 2, With([](Settings& s) { s.signal = "xyz"; }), 77, 0,
                     600, "Tank", "l", -90.25f},
        SettingsCase{"ByteBeforeRange", 2, With([](Settings& s) { s.extraByte = true; }), 3, 0, 600,
                     "Tank", "l", -90.25f},
        // Channel type 5 (index 6): the low end only; type 6 (index 8): no range.
        SettingsCase{"FrequencyRange", 6, With([](Settings& s) { s.range = "1000"; }), 3, 1000, -2,
                     "Tank", "l", -90.25f},
        SettingsCase{"NoRange", 8, Settings{}, 3, -1, -2, "Tank", "l", -90.25f},
        SettingsCase{"NameWithoutUnit", 2, With([](Settings& s) { s.table = "Tank"; }), 3, 0, 600,
                     "Tank", "ou", -90.25f},
        SettingsCase{"NoTable", 2, With([](Settings& s) { s.marker = 0x00; }), 3, 0, 600, "old",
                     "ou", 99.0f}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST_F(SeriesTest, ChannelSettingsWithoutAnswerLeaveTheRecord) {
    sim::SimInstrument& inst = Open(0x93B0);
    const ChannelParameters before = Preset();
    // A mask with too few channels: no channel number, no settings query.
    inst.Script("MI", {Reaction::Reply(MaskReply(0x1))});
    ChannelParameters p = before;
    EXPECT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 0, 1, &p), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("MI").size(), 1u);
    // No answer to the settings query.
    inst.Script("MI", {Reaction::Reply(MaskReply(0x3)), Reaction::None()});
    EXPECT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 0, 1, &p), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("MI").size(), 3u);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    // A reply that ends after the unit.
    Bytes shortReply;
    Append(shortReply, "X");
    Append(shortReply, "kg", false);
    inst.Script("MI", {Reaction::Reply(MaskReply(0x3)), Reaction::Reply(shortReply)});
    EXPECT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 0, 1, &p), NORVAKLIB_OK);
    EXPECT_STREQ(p.Variable, "X");
    EXPECT_STREQ(p.Unit, "kg");
    EXPECT_EQ(p.SignalType, 77);
}

TEST_F(SeriesTest, ChannelSettingsOfThe7140AreNotAsked) {
    sim::SimInstrument& inst = Open(0x7140);
    ChannelParameters p = Preset();
    const ChannelParameters before = p;
    EXPECT_EQ(NorvakLib_GetChannelParameterOfSeries(0, 0, 0, &p), NORVAKLIB_OK);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    EXPECT_EQ(SeriesCommands(inst), 0u);
}

// ---- the checks of the record reads --------------------------------------------------------

class RecordChecksTest : public SeriesTest {
protected:
    // Series 1 of slot 0 with 150 records of two delivered channels.
    sim::SimInstrument& Prepare(uint16_t type) {
        sim::SimInstrument& inst = Open(type);
        Load(inst, 3);
        Load(inst, 150);
        SeriesParameterRecord rec;
        EXPECT_EQ(NorvakLib_GetParameterOfSeries(0, 1, &rec), NORVAKLIB_OK);
        EXPECT_EQ(rec.SeriesChannelCount, 2);
        inst.ClearCommands();
        return inst;
    }
};

struct RecordCheck {
    const char* name;
    uint16_t series;
    uint16_t size;
    uint32_t first;
    uint16_t count;
    uint32_t result;
};

class RecordCheckTest : public RecordChecksTest,
                        public ::testing::WithParamInterface<RecordCheck> {};

TEST_P(RecordCheckTest, RefusedBeforeAnythingIsSent) {
    const RecordCheck& c = GetParam();
    sim::SimInstrument& inst = Prepare(0x71C0);  // send buffer 800 bytes
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    std::vector<float> values(2000, 7.0f);
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, c.series, values.data(), c.size, c.first, c.count),
              c.result);
    EXPECT_EQ(values, std::vector<float>(2000, 7.0f));
    EXPECT_EQ(SeriesCommands(inst), 0u);
    EXPECT_TRUE(Contains(Trace(), ErrorLine("NorvakLib_GetRecordsOfSeries", c.result)));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RecordCheckTest,
    ::testing::Values(
        RecordCheck{"OtherSeries", 0, 800, 1, 1, NORVAKLIB_E_SERIES_PARAMETER_UNKNOWN},
        RecordCheck{"BeyondTheLastRecord", 1, 800, 150, 2, NORVAKLIB_E_RECORDS},
        RecordCheck{"FirstZeroCountZero", 1, 800, 0, 0, NORVAKLIB_E_RECORDS},
        RecordCheck{"BufferTooSmall", 1, 2 * 10 * 4 - 1, 1, 10, NORVAKLIB_E_BUFFER_SIZE},
        // 2 channels x 101 records x 4 bytes exceed the 800-byte send buffer.
        RecordCheck{"BeyondTheSendBuffer", 1, 8000, 1, 101, NORVAKLIB_E_BLOCK_SIZE}),
    [](const ::testing::TestParamInfo<RecordCheck>& info) { return info.param.name; });

TEST_F(RecordChecksTest, LastRecordAlone) {
    sim::SimInstrument& inst = Prepare(0x71C0);
    float v[2];
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v, sizeof v, 150, 1), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("MR").size(), 1u);
    EXPECT_EQ(inst.Commands("MR")[0].bytes, (Bytes{'M', 'R', 2, 150, 0, 0, 0, 1, 0}));
}

TEST_F(RecordChecksTest, ReplyThatCannotFitTheReplyBufferIsRefused) {
    // Frequency values of eight bytes (four of ticks, four of pulses) take more reply than
    // output: 600 records of one channel are 2400 output bytes but 4800 reply bytes.
    sim::SimInstrument& inst = Attach(0x7140);
    sim::Identity id = inst.identity();
    id.recordSizeCode = 0x44;
    id.sendBufferSize = 4000;
    inst.SetIdentity(id);
    ConnectAndIdentify();
    inst.Locked([&] {
        sim::SimSeries s;
        sim::SimSeriesChannel c;
        c.number = 8;  // the first frequency input
        c.frequency = true;
        c.raw.assign(700, 5);
        s.channels.push_back(c);
        inst.Feature<sim::SeriesModel>()->loaded.push_back(s);
    });
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    inst.ClearCommands();
    std::vector<float> v(600);
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, v.data(), 2400, 1, 600), NORVAKLIB_E_BLOCK_SIZE);
    EXPECT_TRUE(inst.Commands("MR").empty());
    // 500 records fill the 4000 reply bytes exactly.
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, v.data(), 2000, 1, 500), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("MR").size(), 1u);
}

TEST_F(RecordChecksTest, OutputIsCheckedAgainstTheDeliveredChannelsToo) {
    // The header counts one channel, the layout delivers two (channels 0 and 2).
    sim::SimInstrument& inst = Open(0x7140);
    Load(inst, 10);
    Header h;
    h.channels = 1;
    inst.Script("M?", {Reaction::Reply(h.Reply())});
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    ASSERT_EQ(rec.SeriesChannelCount, 1);
    inst.ClearCommands();
    std::vector<float> v(20, 7.0f);
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, v.data(), 4 * 5, 1, 5), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_TRUE(inst.Commands("MR").empty());
    EXPECT_EQ(v, std::vector<float>(20, 7.0f));
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 0, v.data(), 8 * 5, 1, 5), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("MR").size(), 1u);
}

TEST_F(RecordChecksTest, MissingOrWrongRawReplies) {
    sim::SimInstrument& inst = Prepare(0x71C0);
    std::vector<float> v(20, 7.0f);
    inst.Script("MR", {Reaction::None()});
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v.data(), 80, 1, 10),
              NORVAKLIB_E_USB_COMMUNICATION);
    inst.Script("MR", {Reaction::BulkReply(Bytes(39, 0))});  // one byte short of 10 x 4
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v.data(), 80, 1, 10),
              NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(v, std::vector<float>(20, 7.0f));
    EXPECT_EQ(inst.Commands("MR").size(), 2u);
}

TEST_F(RecordChecksTest, FloatInstrumentStillLoading) {
    sim::SimInstrument& inst = Prepare(0x93B0);
    std::vector<float> v(20, 7.0f);
    inst.Locked([&] { inst.Feature<sim::SeriesModel>()->loading = true; });
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v.data(), 80, 1, 10), NORVAKLIB_E_SERIES_LOADING);
    inst.Script("MF", {Reaction::None()});
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v.data(), 80, 2, 10),
              NORVAKLIB_E_USB_COMMUNICATION);
    inst.Script("MF", {Reaction::BulkReply(Bytes(79, 0))});
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v.data(), 80, 2, 10),
              NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(v, std::vector<float>(20, 7.0f));
    const std::vector<sim::CommandRecord> mf = inst.Commands("MF");
    ASSERT_EQ(mf.size(), 3u);
    EXPECT_EQ(mf[0].bytes, (Bytes{'M', 'F', 2, 1, 0, 0, 0, 10, 0}));
    inst.Locked([&] { inst.Feature<sim::SeriesModel>()->loading = false; });
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v.data(), 80, 1, 10), NORVAKLIB_OK);
}

TEST_F(RecordChecksTest, ParametersOfAnotherSeriesInBetween) {
    sim::SimInstrument& inst = Prepare(0x71C0);
    SeriesParameterRecord rec;
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &rec), NORVAKLIB_OK);
    inst.ClearCommands();
    float v[2];
    EXPECT_EQ(NorvakLib_GetRecordsOfSeries(0, 1, v, sizeof v, 1, 1),
              NORVAKLIB_E_SERIES_PARAMETER_UNKNOWN);
    EXPECT_TRUE(inst.Commands("MR").empty());
}

}  // namespace
}  // namespace norvak::test
