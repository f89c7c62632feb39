// Input filter settings of the 0x93B0 and the 0xA4D0: the image the instrument answers
// to "PGR" turned into the caller's record, checked values sent back with "PGW".
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "sim/filters_model.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr uint16_t kShort = 0x93B0;
constexpr uint16_t kLong = 0xA4D0;

void PutU16(Bytes& b, size_t offset, uint16_t v) {
    b[offset] = static_cast<uint8_t>(v);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

Bytes Pgw(const Bytes& image) {
    Bytes b = Text("PGW");
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

std::vector<Bytes> BytesOf(const std::vector<sim::CommandRecord>& commands) {
    std::vector<Bytes> out;
    for (const sim::CommandRecord& c : commands) out.push_back(c.bytes);
    return out;
}

// The mnemonics received since the last ClearCommands, in order.
std::vector<std::string> Mnemonics(const sim::SimInstrument& inst) {
    std::vector<std::string> out;
    for (const sim::CommandRecord& c : inst.Commands()) out.push_back(c.Mnemonic());
    return out;
}

class FiltersTest : public LibraryTest {
protected:
    // An identified instrument of `type` in slot 0 with an empty command log.
    sim::SimInstrument& Identified(uint16_t type) {
        sim::SimInstrument& inst = Attach(type);
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    static sim::FiltersState& StateOf(sim::SimInstrument& inst) {
        return inst.Feature<sim::FiltersModel>()->state;
    }
    static Bytes ImageOf(sim::SimInstrument& inst) {
        return inst.Locked([&] { return StateOf(inst).image; });
    }
    static void SetImage(sim::SimInstrument& inst, const Bytes& image) {
        inst.Locked([&] { StateOf(inst).image = image; });
    }
    // A record filled with a byte pattern, so that fields left alone can be seen.
    static FilterParameters Poisoned() {
        FilterParameters f;
        std::memset(&f, 0xCC, sizeof f);
        return f;
    }
};

// An image of `size` bytes with a distinct value in every byte.
Bytes Patterned(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(0x80 + 3 * i);
    return b;
}

TEST_F(FiltersTest, ReadsTheShortImageIntoTheRecord) {
    sim::SimInstrument& inst = Identified(kShort);
    Bytes image = Patterned(100);
    image[0] = 0x9A;
    image[15] = 3;
    const uint8_t hw[6] = {1, 2, 3, 3, 2, 1};
    for (size_t i = 0; i < 6; ++i) {
        image[16 + i] = hw[i];
        PutU16(image, 28 + 2 * i, static_cast<uint16_t>(0x0100 * i + 16 - i));
    }
    PutU16(image, 40, 0);  // stored code 0 is reported as mode 1
    PutU16(image, 42, 3);
    PutU16(image, 44, 9999);
    PutU16(image, 46, 0x1234);
    SetImage(inst, image);

    FilterParameters f = Poisoned();
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR")));
    EXPECT_EQ(f.FilterHeader, 0x9A);
    EXPECT_EQ(f.HardwareFilter, 3);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(f.ChannelHardwareFilter[i], hw[i]) << i;
        EXPECT_EQ(f.AverageFilter[i], 0x0100 * i + 16 - i) << i;
    }
    EXPECT_EQ(f.FrequencyMode[0], 1);
    EXPECT_EQ(f.FrequencyMode[1], 4);
    EXPECT_EQ(f.GateTime[0], 9999);
    EXPECT_EQ(f.GateTime[1], 0x1234);
    // What the image does not carry reads as 0, hardware filter codes as 2.
    for (size_t k = 2; k < 8; ++k) {
        EXPECT_EQ(f.FrequencyMode[k], 0) << k;
        EXPECT_EQ(f.GateTime[k], 0) << k;
    }
    for (size_t i = 6; i < 24; ++i) {
        EXPECT_EQ(f.AverageFilter[i], 0) << i;
        EXPECT_EQ(f.ChannelHardwareFilter[i], 2) << i;
    }
}

TEST_F(FiltersTest, ReadsTheLongImageIntoTheRecord) {
    sim::SimInstrument& inst = Identified(kLong);
    Bytes image = Patterned(198);
    image[0] = 0x42;
    for (size_t k = 0; k < 4; ++k) {
        PutU16(image, 126 + 2 * k, static_cast<uint16_t>(k + 1));
        PutU16(image, 142 + 2 * k, static_cast<uint16_t>(0x0300 + k));
    }
    for (size_t i = 0; i < 20; ++i) PutU16(image, 158 + 2 * i, static_cast<uint16_t>(0x0101 * i));
    SetImage(inst, image);

    FilterParameters f = Poisoned();
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR")));
    EXPECT_EQ(f.FilterHeader, 0x42);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(f.FrequencyMode[k], k + 1) << k;  // no offset on this type
        EXPECT_EQ(f.GateTime[k], 0x0300 + k) << k;
    }
    for (size_t k = 4; k < 8; ++k) {
        EXPECT_EQ(f.FrequencyMode[k], 0) << k;
        EXPECT_EQ(f.GateTime[k], 0) << k;
    }
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(f.AverageFilter[i], 0x0101 * i) << i;
    for (size_t i = 20; i < 24; ++i) EXPECT_EQ(f.AverageFilter[i], 0) << i;
    EXPECT_EQ(f.HardwareFilter, 0);
    for (size_t i = 0; i < 24; ++i)
        EXPECT_EQ(f.ChannelHardwareFilter[i], i == 8 || i == 9 ? 1 : 2) << i;
}

TEST_F(FiltersTest, WritesTheShortImageWithTheUnnamedBytesCarried) {
    sim::SimInstrument& inst = Identified(kShort);
    const Bytes before = ImageOf(inst);
    ASSERT_THAT(before, SizeIs(100));
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    f.FilterHeader = 0x77;  // not written back
    f.HardwareFilter = 0;
    for (uint16_t i = 0; i < 6; ++i) {
        f.ChannelHardwareFilter[i] = static_cast<uint16_t>(3 - i % 3);
        f.AverageFilter[i] = static_cast<uint16_t>(16 - i);
    }
    f.FrequencyMode[0] = 1;  // stored as 0
    f.FrequencyMode[1] = 4;  // stored as 3
    f.GateTime[0] = 0;
    f.GateTime[1] = 9999;
    // Entries the type does not have are neither checked nor sent.
    f.AverageFilter[6] = 0xFFFF;
    f.ChannelHardwareFilter[6] = 0;
    f.FrequencyMode[2] = 0;
    f.GateTime[2] = 0xFFFF;
    inst.ClearCommands();
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_OK);

    Bytes expected = before;
    expected[15] = 0;
    for (size_t i = 0; i < 6; ++i) {
        expected[16 + i] = static_cast<uint8_t>(3 - i % 3);
        PutU16(expected, 28 + 2 * i, static_cast<uint16_t>(16 - i));
    }
    PutU16(expected, 40, 0);
    PutU16(expected, 42, 3);
    PutU16(expected, 44, 0);
    PutU16(expected, 46, 9999);
    // A fresh "PGR" first, then the whole image in 103 bytes.
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR"), Pgw(expected)));
    EXPECT_THAT(inst.Commands("PGW")[0].bytes, SizeIs(103));
    EXPECT_EQ(ImageOf(inst), expected);
    // Read back, the instrument reports what was written.
    FilterParameters back;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &back), NORVAKLIB_OK);
    EXPECT_EQ(back.FilterHeader, before[0]);
    EXPECT_EQ(back.FrequencyMode[0], 1);
    EXPECT_EQ(back.FrequencyMode[1], 4);
    EXPECT_EQ(back.GateTime[1], 9999);
    EXPECT_EQ(back.AverageFilter[6], 0);
}

TEST_F(FiltersTest, WritesTheLongImageWithTheUnnamedBytesCarried) {
    sim::SimInstrument& inst = Identified(kLong);
    const Bytes before = ImageOf(inst);
    ASSERT_THAT(before, SizeIs(198));
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    f.FilterHeader = 0x55;
    f.HardwareFilter = 99;  // this type has none: not checked
    for (uint16_t i = 0; i < 24; ++i) f.ChannelHardwareFilter[i] = 0;
    for (uint16_t i = 0; i < 20; ++i) f.AverageFilter[i] = static_cast<uint16_t>(256 - 11 * i);
    f.AverageFilter[20] = 0xFFFF;
    const uint16_t modes[4] = {0, 4, 2, 1};
    const uint16_t gates[4] = {999, 0, 500, 1};
    for (size_t k = 0; k < 4; ++k) {
        f.FrequencyMode[k] = modes[k];
        f.GateTime[k] = gates[k];
    }
    f.FrequencyMode[4] = 0xFFFF;
    inst.ClearCommands();
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_OK);

    Bytes expected = before;
    for (size_t k = 0; k < 4; ++k) {
        PutU16(expected, 126 + 2 * k, modes[k]);
        PutU16(expected, 142 + 2 * k, gates[k]);
    }
    for (size_t i = 0; i < 20; ++i)
        PutU16(expected, 158 + 2 * i, static_cast<uint16_t>(256 - 11 * i));
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR"), Pgw(expected)));
    EXPECT_THAT(inst.Commands("PGW")[0].bytes, SizeIs(201));
    EXPECT_EQ(ImageOf(inst), expected);
}

// A write takes the settings of the image read in the same call, not an older one.
TEST_F(FiltersTest, WriteStartsFromTheImageTheInstrumentHoldsNow) {
    sim::SimInstrument& inst = Identified(kShort);
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    Bytes changed = Patterned(100);
    changed[15] = 1;
    for (size_t i = 0; i < 6; ++i) changed[16 + i] = 1;
    SetImage(inst, changed);
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_OK);
    const Bytes sent = inst.Commands("PGW").back().bytes;
    ASSERT_THAT(sent, SizeIs(103));
    // The bytes outside the record's fields come from the new image.
    for (size_t i : {1u, 14u, 22u, 27u, 48u, 99u}) EXPECT_EQ(sent[3 + i], changed[i]) << i;
}

struct CheckCase {
    const char* name;
    uint16_t type;
    std::function<void(FilterParameters&)> change;
    uint32_t expected;
};

class FilterCheckTest : public FiltersTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FilterCheckTest, ValueChecksDecideWhetherAnythingIsSent) {
    const CheckCase& c = GetParam();
    sim::SimInstrument& inst = Identified(c.type);
    const Bytes before = ImageOf(inst);
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    c.change(f);
    inst.ClearCommands();
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), c.expected);
    if (c.expected == NORVAKLIB_OK) {
        EXPECT_THAT(Mnemonics(inst), ElementsAre("PGR", "PGW"));
    } else {
        // The image was read, nothing was sent, the instrument keeps its settings.
        EXPECT_THAT(Mnemonics(inst), ElementsAre("PGR"));
        EXPECT_EQ(ImageOf(inst), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, FilterCheckTest,
    ::testing::Values(
        // 0x93B0
        CheckCase{"HardwareFilter0", kShort, [](FilterParameters& f) { f.HardwareFilter = 0; },
                  NORVAKLIB_OK},
        CheckCase{"HardwareFilter3", kShort, [](FilterParameters& f) { f.HardwareFilter = 3; },
                  NORVAKLIB_OK},
        CheckCase{"HardwareFilter4", kShort, [](FilterParameters& f) { f.HardwareFilter = 4; },
                  NORVAKLIB_E_FILTER_HARDWARE},
        CheckCase{"ChannelHardwareFilter0", kShort,
                  [](FilterParameters& f) { f.ChannelHardwareFilter[3] = 0; },
                  NORVAKLIB_E_FILTER_HARDWARE},
        CheckCase{"ChannelHardwareFilter4", kShort,
                  [](FilterParameters& f) { f.ChannelHardwareFilter[5] = 4; },
                  NORVAKLIB_E_FILTER_HARDWARE},
        CheckCase{"ChannelHardwareFilter1And3", kShort,
                  [](FilterParameters& f) {
                      f.ChannelHardwareFilter[0] = 1;
                      f.ChannelHardwareFilter[5] = 3;
                  },
                  NORVAKLIB_OK},
        CheckCase{"AverageFilter16", kShort, [](FilterParameters& f) { f.AverageFilter[5] = 16; },
                  NORVAKLIB_OK},
        CheckCase{"AverageFilter17", kShort, [](FilterParameters& f) { f.AverageFilter[0] = 17; },
                  NORVAKLIB_E_FILTER_AVERAGE},
        CheckCase{"ShortAverageFilter6Ignored", kShort,
                  [](FilterParameters& f) { f.AverageFilter[6] = 0xFFFF; }, NORVAKLIB_OK},
        CheckCase{"FrequencyMode0", kShort, [](FilterParameters& f) { f.FrequencyMode[0] = 0; },
                  NORVAKLIB_E_FILTER_FREQUENCY},
        CheckCase{"FrequencyMode5", kShort, [](FilterParameters& f) { f.FrequencyMode[1] = 5; },
                  NORVAKLIB_E_FILTER_FREQUENCY},
        CheckCase{"FrequencyMode1And4", kShort,
                  [](FilterParameters& f) {
                      f.FrequencyMode[0] = 1;
                      f.FrequencyMode[1] = 4;
                  },
                  NORVAKLIB_OK},
        CheckCase{"GateTime9999", kShort, [](FilterParameters& f) { f.GateTime[1] = 9999; },
                  NORVAKLIB_OK},
        CheckCase{"GateTime10000", kShort, [](FilterParameters& f) { f.GateTime[1] = 10000; },
                  NORVAKLIB_E_FILTER_GATE_TIME},
        CheckCase{"LaterGateTimeWinsOverAverage", kShort,
                  [](FilterParameters& f) {
                      f.AverageFilter[0] = 17;
                      f.GateTime[1] = 10000;
                  },
                  NORVAKLIB_E_FILTER_GATE_TIME},
        CheckCase{"LaterFrequencyWinsOverGateTime", kShort,
                  [](FilterParameters& f) {
                      f.GateTime[0] = 10000;
                      f.FrequencyMode[1] = 0;
                  },
                  NORVAKLIB_E_FILTER_FREQUENCY},
        CheckCase{"LaterChannelFilterWinsOverAverage", kShort,
                  [](FilterParameters& f) {
                      f.AverageFilter[2] = 17;
                      f.ChannelHardwareFilter[2] = 0;
                  },
                  NORVAKLIB_E_FILTER_HARDWARE},
        CheckCase{"LaterAverageWinsOverHardwareFilter", kShort,
                  [](FilterParameters& f) {
                      f.HardwareFilter = 4;
                      f.AverageFilter[0] = 17;
                  },
                  NORVAKLIB_E_FILTER_AVERAGE},
        CheckCase{"LaterAverageWinsOverEarlierChannelFilter", kShort,
                  [](FilterParameters& f) {
                      f.ChannelHardwareFilter[0] = 0;
                      f.AverageFilter[1] = 17;
                  },
                  NORVAKLIB_E_FILTER_AVERAGE},
        // 0xA4D0
        CheckCase{"AverageFilter256", kLong, [](FilterParameters& f) { f.AverageFilter[19] = 256; },
                  NORVAKLIB_OK},
        CheckCase{"AverageFilter257", kLong, [](FilterParameters& f) { f.AverageFilter[19] = 257; },
                  NORVAKLIB_E_FILTER_AVERAGE},
        CheckCase{"LongAverageFilter20Ignored", kLong,
                  [](FilterParameters& f) { f.AverageFilter[20] = 0xFFFF; }, NORVAKLIB_OK},
        CheckCase{"LongFrequencyMode0", kLong, [](FilterParameters& f) { f.FrequencyMode[0] = 0; },
                  NORVAKLIB_OK},
        CheckCase{"LongFrequencyMode4", kLong, [](FilterParameters& f) { f.FrequencyMode[3] = 4; },
                  NORVAKLIB_OK},
        CheckCase{"LongFrequencyMode5", kLong, [](FilterParameters& f) { f.FrequencyMode[3] = 5; },
                  NORVAKLIB_E_FILTER_FREQUENCY},
        CheckCase{"LongGateTime999", kLong, [](FilterParameters& f) { f.GateTime[0] = 999; },
                  NORVAKLIB_OK},
        CheckCase{"LongGateTime1000", kLong, [](FilterParameters& f) { f.GateTime[0] = 1000; },
                  NORVAKLIB_E_FILTER_GATE_TIME},
        CheckCase{"LongHardwareFiltersNotChecked", kLong,
                  [](FilterParameters& f) {
                      f.HardwareFilter = 0xFFFF;
                      f.ChannelHardwareFilter[0] = 0;
                  },
                  NORVAKLIB_OK},
        CheckCase{"LongFrequencyInput4Ignored", kLong,
                  [](FilterParameters& f) {
                      f.FrequencyMode[4] = 9;
                      f.GateTime[4] = 9999;
                  },
                  NORVAKLIB_OK},
        CheckCase{"LongGateTimeWinsInItsInput", kLong,
                  [](FilterParameters& f) {
                      f.FrequencyMode[0] = 5;
                      f.GateTime[0] = 1000;
                  },
                  NORVAKLIB_E_FILTER_GATE_TIME},
        CheckCase{"LongLaterFrequencyWins", kLong,
                  [](FilterParameters& f) {
                      f.GateTime[0] = 1000;
                      f.FrequencyMode[1] = 5;
                  },
                  NORVAKLIB_E_FILTER_FREQUENCY},
        CheckCase{"LongFrequencyWinsOverAverage", kLong,
                  [](FilterParameters& f) {
                      f.AverageFilter[0] = 300;
                      f.FrequencyMode[3] = 9;
                  },
                  NORVAKLIB_E_FILTER_FREQUENCY}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

struct RepeatCase {
    const char* name;
    std::vector<Reaction> replies;  // the instrument's answers to the "PGW" sent
    uint32_t expected;
    size_t writes;
};

class FilterWriteRepeatTest : public FiltersTest,
                              public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(FilterWriteRepeatTest, WriteIsRepeatedOnceOnNoAnswerOrRefusal) {
    const RepeatCase& c = GetParam();
    sim::SimInstrument& inst = Identified(kShort);
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    inst.Script("PGW", c.replies);
    inst.ClearCommands();
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), c.expected);
    const std::vector<sim::CommandRecord> writes = inst.Commands("PGW");
    ASSERT_THAT(writes, SizeIs(c.writes));
    // The repeat sends the same image.
    for (const sim::CommandRecord& w : writes) EXPECT_EQ(w.bytes, writes[0].bytes);
    EXPECT_THAT(inst.Commands("PGR"), SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FilterWriteRepeatTest,
    ::testing::Values(
        RepeatCase{"AcceptedAtOnce", {Reaction::Reply({0})}, NORVAKLIB_OK, 1},
        RepeatCase{
            "RefusedThenAccepted", {Reaction::Reply({1}), Reaction::Reply({0})}, NORVAKLIB_OK, 2},
        RepeatCase{"SilentThenAccepted", {Reaction::None(), Reaction::Reply({0})}, NORVAKLIB_OK, 2},
        RepeatCase{"RefusedTwice",
                   {Reaction::Reply({1}), Reaction::Reply({0xFF})},
                   NORVAKLIB_E_PROGRAM_FILTER,
                   2},
        RepeatCase{"SilentThenRefused",
                   {Reaction::None(), Reaction::Reply({2})},
                   NORVAKLIB_E_PROGRAM_FILTER,
                   2},
        RepeatCase{"RefusedThenSilent",
                   {Reaction::Reply({1}), Reaction::None()},
                   NORVAKLIB_E_USB_COMMUNICATION,
                   2},
        RepeatCase{
            "SilentTwice", {Reaction::None(), Reaction::None()}, NORVAKLIB_E_USB_COMMUNICATION, 2}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// The instrument model's own refusal goes through the same repeat.
TEST_F(FiltersTest, ModelRefusalIsRepeatedAndCounted) {
    sim::SimInstrument& inst = Identified(kLong);
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    f.GateTime[2] = 321;
    inst.Locked([&] { StateOf(inst).refuseWrites = 1; });
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_OK);
    EXPECT_THAT(inst.Commands("PGW"), SizeIs(2));
    EXPECT_EQ(inst.Locked([&] { return StateOf(inst).writesTaken; }), 1);
    const Bytes image = ImageOf(inst);
    EXPECT_EQ(image[146] | (image[147] << 8), 321);

    inst.Locked([&] { StateOf(inst).refuseWrites = 2; });
    f.GateTime[2] = 5;
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_PROGRAM_FILTER);
    EXPECT_EQ(ImageOf(inst), image);
}

TEST_F(FiltersTest, ReadIsRepeatedOnceWhenTheInstrumentIsSilent) {
    sim::SimInstrument& inst = Identified(kShort);
    inst.Script("PGR", {Reaction::None()});
    FilterParameters f = Poisoned();
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR"), Text("PGR")));
    EXPECT_EQ(f.FilterHeader, ImageOf(inst)[0]);

    inst.ClearCommands();
    inst.Script("PGR", {Reaction::None(), Reaction::None()});
    f = Poisoned();
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR"), Text("PGR")));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) ASSERT_EQ(raw[i], 0xCC) << i;

    // A write whose read fails sends no image.
    inst.ClearCommands();
    inst.Script("PGR", {Reaction::None(), Reaction::None()});
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("PGR", "PGR"));
}

// The 0x7140 has no filter settings: refused before anything is sent, whatever else
// the call would have failed on.
TEST_F(FiltersTest, The7140IsRefusedAtOnceEvenOnAClosedSession) {
    sim::SimInstrument& inst = Identified(0x7140);
    FilterParameters f = Poisoned();
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_NO_FILTER);
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_NO_FILTER);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_NO_FILTER);
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_NO_FILTER);
    EXPECT_THAT(inst.Commands(), IsEmpty());
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) ASSERT_EQ(raw[i], 0xCC) << i;
    // A closed session with another type is refused as closed.
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);  // clears the device records
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_NO_SUCH_SLOT);
}

TEST_F(FiltersTest, OtherTypesAreRefusedAfterTheRead) {
    sim::SimInstrument& inst = Identified(0x72A0);
    // This instrument answers "PGR" with something, but it is not a filter image.
    inst.Script("PGR", {Reaction::Reply(Patterned(100)), Reaction::Reply(Patterned(100))});
    FilterParameters f = Poisoned();
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_NOT_SUPPORTED_FUNCTION);
    EXPECT_THAT(BytesOf(inst.Commands()), ElementsAre(Text("PGR"), Text("PGR")));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) ASSERT_EQ(raw[i], 0xCC) << i;
    // Without an answer the missing reply is what counts.
    inst.ClearCommands();
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("PGR", "PGR"));
}

// The filter functions do not ask for identification: an instrument that was not
// identified still gets "PGR", and its unknown type refuses the call.
TEST_F(FiltersTest, UnidentifiedSlotIsReadButNotSupported) {
    sim::SimInstrument& inst = Attach(kShort);
    Connect();
    inst.ClearCommands();
    FilterParameters f = Poisoned();
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_NOT_SUPPORTED_FUNCTION);
    EXPECT_THAT(Mnemonics(inst), ElementsAre("PGR"));
}

TEST_F(FiltersTest, SessionSlotAndPointerChecksSendNothing) {
    sim::SimInstrument& inst = Identified(kShort);
    FilterParameters f = Poisoned();
    EXPECT_EQ(NorvakLib_GetFilterParameter(1, &f), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_SetFilterParameter(1, &f), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetFilterParameter(0x10000 - 1, &f), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, nullptr), NORVAKLIB_E_PARAMETER);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_THAT(inst.Commands(), IsEmpty());
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) ASSERT_EQ(raw[i], 0xCC) << i;
}

// Only the entry line is traced, also when the call fails.
TEST_F(FiltersTest, TracesTheEntryLineAndNoErrorLine) {
    sim::SimInstrument& inst = Identified(kShort);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    sim_.ClearTrace();
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    f.GateTime[0] = 10000;
    EXPECT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_FILTER_GATE_TIME);
    EXPECT_EQ(NorvakLib_GetFilterParameter(3, &f), NORVAKLIB_E_NO_SUCH_SLOT);
    inst.Script("PGR", {Reaction::None(), Reaction::None()});
    EXPECT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_THAT(Trace(),
                ElementsAre("NorvakLib_GetFilterParameter()", "NorvakLib_SetFilterParameter()",
                            "NorvakLib_GetFilterParameter()", "NorvakLib_GetFilterParameter()"));
}

// In thread-safe mode every path gives the guard back: a call after each failure gets
// it at once instead of timing out.
TEST_F(FiltersTest, EveryPathReleasesTheGuard) {
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    sim::SimInstrument& shortInst = Attach(kShort);
    sim::SimInstrument& other = Attach(0x72A0);
    ConnectAndIdentify();
    uint16_t count = 0;
    FilterParameters f;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &f), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    f.AverageFilter[0] = 17;
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_FILTER_AVERAGE);
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    f.AverageFilter[0] = 1;
    shortInst.Script("PGW", {Reaction::Reply({1}), Reaction::Reply({1})});
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_E_PROGRAM_FILTER);
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &f), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    other.Script("PGR", {Reaction::Reply({0, 0})});
    ASSERT_EQ(NorvakLib_GetFilterParameter(1, &f), NORVAKLIB_E_NOT_SUPPORTED_FUNCTION);
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
}

// Each slot keeps its own image: a write to one instrument carries that instrument's
// bytes, never those of another slot.
TEST_F(FiltersTest, SlotsKeepTheirOwnImages) {
    sim::SimInstrument& first = Attach(kShort);
    sim::SimInstrument& second = Attach(kShort);
    ConnectAndIdentify();
    Bytes a = Patterned(100);
    Bytes b(100, 0x11);
    for (Bytes* img : {&a, &b}) {
        (*img)[15] = 1;
        for (size_t i = 0; i < 6; ++i) (*img)[16 + i] = 2;
        for (size_t k = 0; k < 2; ++k) PutU16(*img, 40 + 2 * k, 1);
        for (size_t i = 0; i < 6; ++i) PutU16(*img, 28 + 2 * i, 3);
        for (size_t k = 0; k < 2; ++k) PutU16(*img, 44 + 2 * k, 7);
    }
    SetImage(first, a);
    SetImage(second, b);
    FilterParameters fa;
    FilterParameters fb;
    ASSERT_EQ(NorvakLib_GetFilterParameter(0, &fa), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetFilterParameter(1, &fb), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetFilterParameter(1, &fb), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetFilterParameter(0, &fa), NORVAKLIB_OK);
    EXPECT_EQ(first.Commands("PGW").back().bytes, Pgw(a));
    EXPECT_EQ(second.Commands("PGW").back().bytes, Pgw(b));
}

}  // namespace
}  // namespace norvak::test
