// Memory parameters: the unit encoding, the three parameter block layouts, the checks of
// a write in their order, reading the parameters back, refusals and missing replies.
#include <cstdio>
#include <functional>
#include <string>

#include "memory_test_util.h"

namespace norvak::test {
namespace {

using memory::ErrorLine;
using memory::LastSentBlock;
using memory::Params;
using memory::Trigger;
using memory::WithModel;

constexpr uint32_t kTraceErrors = 0x0004;

class MemoryParameterTest : public LibraryTest {
protected:
    sim::SimInstrument& Open(uint16_t type) {
        sim::SimInstrument& inst = Attach(type);
        if ((type & 0xFFF0) == 0x72A0) {
            // The family instruments report no recording memory; made to report one,
            // they reach the check for a type without a memory layout.
            sim::Identity id = inst.identity();
            id.seriesSupport = 1;
            inst.SetIdentity(id);
        }
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
};

// ---- unit encoding ---------------------------------------------------------------------

struct EncodingCase {
    uint32_t timeS;
    uint32_t intervalUs;
    uint32_t result;
    // Sent on success (the 0xA4D0 writes the codes as they are).
    uint16_t timeValue;
    uint8_t timeUnit;
    uint16_t intervalValue;
    uint8_t intervalUnit;
};

class UnitEncodingTest : public MemoryParameterTest,
                         public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(UnitEncodingTest, SendsTheValueInItsLargestExactUnit) {
    const EncodingCase c = GetParam();
    sim::SimInstrument& inst = Open(0xA4D0);
    const MemoryParameters p = Params(0x1, c.intervalUs, c.timeS);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), c.result);
    if (c.result != NORVAKLIB_OK) {
        EXPECT_TRUE(inst.Commands("PSW").empty());
        return;
    }
    const Bytes block = LastSentBlock(inst);
    ASSERT_EQ(block.size(), 176u);
    EXPECT_EQ(block[20] | (block[21] << 8), c.timeValue);
    EXPECT_EQ(block[22], c.timeUnit);
    EXPECT_EQ(block[24] | (block[25] << 8), c.intervalValue);
    EXPECT_EQ(block[26], c.intervalUnit);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, UnitEncodingTest,
    ::testing::Values(EncodingCase{90, 1000000, NORVAKLIB_OK, 90, 2, 1, 2},
                      EncodingCase{3600, 1000000, NORVAKLIB_OK, 1, 4, 1, 2},
                      EncodingCase{1020, 1000000, NORVAKLIB_OK, 17, 3, 1, 2},
                      EncodingCase{999 * 3600, 60000000, NORVAKLIB_OK, 999, 4, 1, 3},
                      EncodingCase{1000, 1000000, NORVAKLIB_E_MEMORY_TIME, 0, 0, 0, 0},
                      EncodingCase{0, 1000000, NORVAKLIB_E_MEMORY_TIME, 0, 0, 0, 0},
                      EncodingCase{60, 500, NORVAKLIB_OK, 1, 3, 500, 0},
                      EncodingCase{60, 1000, NORVAKLIB_OK, 1, 3, 1, 1},
                      EncodingCase{60, 60000000, NORVAKLIB_OK, 1, 3, 1, 3},
                      EncodingCase{60, 120000, NORVAKLIB_OK, 1, 3, 120, 1},
                      EncodingCase{60, 1500, NORVAKLIB_E_SCAN_RATE, 0, 0, 0, 0},
                      EncodingCase{60, 0, NORVAKLIB_E_SCAN_RATE, 0, 0, 0, 0},
                      // 1000 s is not representable either: the interval's code wins.
                      EncodingCase{1000, 1500, NORVAKLIB_E_SCAN_RATE, 0, 0, 0, 0},
                      EncodingCase{0, 1500, NORVAKLIB_E_SCAN_RATE, 0, 0, 0, 0}));

// ---- the three layouts -----------------------------------------------------------------

// Leaves non-zero bytes in the command buffer, where the parameter block goes next.
void DirtyCommandBuffer() {
    const Bytes junk(200, 0xEE);
    ASSERT_EQ(NorvakLib_IoWrite(0, junk.data(), static_cast<uint16_t>(junk.size())), NORVAKLIB_OK);
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(MemoryParameterTest, LayoutAForTheHandheldLoggers) {
    sim::SimInstrument& inst = Open(0x7140);
    DirtyCommandBuffer();
    MemoryParameters p = Params(0x0B, 2000000, 5400);  // channels 0, 1, 3; 2 s; 90 min
    p.Header = 9;
    p.Pretrigger = 20;
    p.Trigger1 = Trigger(1, 1, 5, 0x11223344);
    p.Trigger2 = Trigger(3, 1, 7, 0x55667788);  // layout A has no second trigger
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    Bytes expected(62, 0);
    Put16(expected, 0, 0x000B);
    Put16(expected, 4, 90);
    expected[6] = 2;  // minutes
    Put16(expected, 8, 2);
    expected[10] = 1;  // seconds
    expected[44] = 20;
    Put16(expected, 46, 5 + 2);  // a channel trigger is the channel + 2
    Put32(expected, 48, 0x11223344);
    expected[52] = 0;  // condition 1 is 0 on the wire
    ASSERT_EQ(inst.Commands("PSW").size(), 1u);
    EXPECT_EQ(inst.Commands("PSW")[0].bytes.size(), 65u);
    EXPECT_EQ(LastSentBlock(inst), expected);
}

TEST_F(MemoryParameterTest, LayoutAWritesTheTriggerKeyAndConditionZero) {
    sim::SimInstrument& inst = Open(0x71C0);
    MemoryParameters p = Params(0x1F | (uint64_t{0xFF} << 24), 60000000, 3600);
    p.Trigger1 = Trigger(3, 0, 0, 7);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    const Bytes block = LastSentBlock(inst);
    ASSERT_EQ(block.size(), 62u);
    EXPECT_EQ(block[0], 0x1F);  // bits 24 and up are not sent
    EXPECT_EQ(block[1], 0x00);
    EXPECT_EQ(block[4], 1);
    EXPECT_EQ(block[6], 3);  // hours
    EXPECT_EQ(block[8], 1);
    EXPECT_EQ(block[10], 2);  // minutes
    EXPECT_EQ(block[46], 1);  // the trigger key
    EXPECT_EQ(block[52], 1);  // condition 0 is 1 on the wire
}

TEST_F(MemoryParameterTest, LayoutBForTheLaboratoryUnit) {
    sim::SimInstrument& inst = Open(0xA4D0);
    DirtyCommandBuffer();
    MemoryParameters p = Params(0x0000000500030001ull, 250000, 7200);
    p.Header = 7;
    p.Pretrigger = 30;
    p.TriggerLink = 2;
    p.Trigger1 = Trigger(1, 0, 4, 0xAABBCCDD);
    p.Trigger2 = Trigger(3, 1, 0, 0x01020304);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    Bytes expected(176, 0);
    expected[0] = 7;
    Put32(expected, 4, 0x00030001);
    Put32(expected, 8, 0x00000005);
    Put16(expected, 20, 2);
    expected[22] = 4;  // hours
    Put16(expected, 24, 250);
    expected[26] = 1;  // milliseconds
    expected[156] = 30;
    expected[157] = 2;
    expected[160] = 1;
    expected[161] = 1;  // the condition + 1
    Put16(expected, 162, 4);
    Put32(expected, 164, 0xAABBCCDD);
    expected[168] = 3;
    expected[169] = 2;
    Put32(expected, 172, 0x01020304);
    ASSERT_EQ(inst.Commands("PSW").size(), 1u);
    EXPECT_EQ(inst.Commands("PSW")[0].bytes.size(), 179u);
    EXPECT_EQ(LastSentBlock(inst), expected);
}

TEST_F(MemoryParameterTest, LayoutCForTheCanLogger) {
    sim::SimInstrument& inst = Open(0x93B0);
    DirtyCommandBuffer();
    MemoryParameters p = Params(0x80000003ull | (uint64_t{1} << 40), 60000000, 120);
    p.Header = 9;  // goes back into the block's first byte
    p.Pretrigger = 50;
    p.TriggerLink = 1;
    p.Trigger1 = Trigger(3, 1, 2, 0x0A0B0C0D);
    p.Trigger2 = Trigger(1, 0, 6, 0x12345678);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    Bytes expected(48, 0);
    expected[0] = 9;
    Put32(expected, 4, 0x80000003);
    Put16(expected, 12, 2);
    expected[14] = 3 + 1;  // minutes, one above the library's code
    Put16(expected, 16, 1);
    expected[18] = 3 + 1;  // minutes
    expected[19] = 50;
    expected[20] = 1;
    expected[24] = 3;
    expected[25] = 1;
    Put16(expected, 26, 2);
    Put32(expected, 28, 0x0A0B0C0D);
    expected[36] = 1;
    expected[37] = 0;
    Put16(expected, 38, 6);
    Put32(expected, 40, 0x12345678);
    ASSERT_EQ(inst.Commands("PSW").size(), 1u);
    EXPECT_EQ(inst.Commands("PSW")[0].bytes.size(), 51u);
    EXPECT_EQ(LastSentBlock(inst), expected);
}

// ---- the checks of a write, in their order ------------------------------------------------

struct CheckCase {
    const char* name;
    uint16_t type;
    std::function<void(MemoryParameters&)> change;
    uint32_t result;
    bool errorLine;
};

class SetCheckTest : public MemoryParameterTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SetCheckTest, ResultSentBlockAndErrorLine) {
    const CheckCase& c = GetParam();
    sim::SimInstrument& inst = Open(c.type);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    sim_.ClearTrace();
    MemoryParameters p = Params();
    c.change(p);
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), c.result);
    EXPECT_EQ(inst.Commands("PSW").size(), c.result == NORVAKLIB_OK ? 1u : 0u);
    const std::vector<std::string> expectedTrace =
        c.errorLine ? std::vector<std::string>{ErrorLine("NorvakLib_SetMemoryParameter", c.result)}
                    : std::vector<std::string>{};
    EXPECT_EQ(Trace(), expectedTrace);
}

void Mask(MemoryParameters& p, uint64_t mask) {
    p.MemoryChannelMask = mask;
}

const CheckCase kCheckCases[] = {
    {"Defaults", 0xA4D0, [](MemoryParameters&) {}, NORVAKLIB_OK, false},
    {"PretriggerAbove100", 0xA4D0, [](MemoryParameters& p) { p.Pretrigger = 110; },
     NORVAKLIB_E_PRETRIGGER, true},
    {"Pretrigger100", 0xA4D0, [](MemoryParameters& p) { p.Pretrigger = 100; }, NORVAKLIB_OK, false},
    {"Pretrigger15", 0xA4D0, [](MemoryParameters& p) { p.Pretrigger = 15; }, NORVAKLIB_E_PRETRIGGER,
     true},
    {"Pretrigger15On93B0", 0x93B0, [](MemoryParameters& p) { p.Pretrigger = 15; },
     NORVAKLIB_E_PRETRIGGER, true},
    {"Pretrigger15On71C0", 0x71C0, [](MemoryParameters& p) { p.Pretrigger = 15; },
     NORVAKLIB_E_PRETRIGGER, true},
    {"Pretrigger15On7140", 0x7140, [](MemoryParameters& p) { p.Pretrigger = 15; }, NORVAKLIB_OK,
     false},
    {"Pretrigger101On7140", 0x7140, [](MemoryParameters& p) { p.Pretrigger = 101; },
     NORVAKLIB_E_PRETRIGGER, true},
    // 0x7140: 8 + 4 + 4 channels in the first three groups.
    {"TriggerChannel16", 0x7140, [](MemoryParameters& p) { p.Trigger1.Channel = 16; }, NORVAKLIB_OK,
     false},
    {"TriggerChannel17", 0x7140, [](MemoryParameters& p) { p.Trigger1.Channel = 17; },
     NORVAKLIB_E_TRIGGER_CHANNEL, true},
    {"PretriggerBeforeTriggerChannel", 0x7140,
     [](MemoryParameters& p) {
         p.Pretrigger = 200;
         p.Trigger1.Channel = 17;
     },
     NORVAKLIB_E_PRETRIGGER, true},
    {"TriggerChannelBeforeSeriesSupport", 0x5E0C,
     [](MemoryParameters& p) { p.Trigger1.Channel = 200; }, NORVAKLIB_E_TRIGGER_CHANNEL, true},
    {"NoRecordingMemory", 0x5E0C, [](MemoryParameters&) {}, NORVAKLIB_E_NO_SERIES_SUPPORT, true},
    {"SeriesSupportBeforeMask", 0x5E0C, [](MemoryParameters& p) { Mask(p, 0); },
     NORVAKLIB_E_NO_SERIES_SUPPORT, true},
    {"EmptyMask", 0xA4D0, [](MemoryParameters& p) { Mask(p, 0); }, NORVAKLIB_E_MEMORY_CHANNEL,
     true},
    {"MaskBeforeUnits", 0xA4D0,
     [](MemoryParameters& p) {
         Mask(p, 0);
         p.ScanInterval = 1500;
     },
     NORVAKLIB_E_MEMORY_CHANNEL, true},
    {"UnitsBeforeLayout", 0x71C0,
     [](MemoryParameters& p) {
         Mask(p, 1u << 5);
         p.MemoryTime = 1000;
     },
     NORVAKLIB_E_MEMORY_TIME, true},
    {"NoLayoutForThe72A0", 0x72A0, [](MemoryParameters&) {}, NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT,
     true},
    // Layout A's own checks end the write without the error line, except the status.
    {"LayoutAChannel5", 0x71C0, [](MemoryParameters& p) { Mask(p, 1u << 5); },
     NORVAKLIB_E_MEMORY_CHANNEL, false},
    {"LayoutAChannel23", 0x7140, [](MemoryParameters& p) { Mask(p, 1u << 23); },
     NORVAKLIB_E_MEMORY_CHANNEL, false},
    {"LayoutAChannel24IsNotLookedAt", 0x7140,
     [](MemoryParameters& p) { Mask(p, 0xFFFFFFFF00000000ull | (1u << 24) | 1u); }, NORVAKLIB_OK,
     false},
    {"LayoutAChannel4", 0x7140, [](MemoryParameters& p) { Mask(p, 0x1F); }, NORVAKLIB_OK, false},
    {"LayoutAMicroseconds", 0x71C0, [](MemoryParameters& p) { p.ScanInterval = 500; },
     NORVAKLIB_E_SCAN_RATE, false},
    {"LayoutATriggerLink", 0x7140, [](MemoryParameters& p) { p.TriggerLink = 1; },
     NORVAKLIB_E_TRIGGER_LINK, false},
    {"LayoutACondition2", 0x7140, [](MemoryParameters& p) { p.Trigger1.Condition = 2; },
     NORVAKLIB_E_TRIGGER_CONDITION, false},
    {"LayoutAStatus2", 0x7140, [](MemoryParameters& p) { p.Trigger1.Status = 2; },
     NORVAKLIB_E_TRIGGER_STATUS, true},
    {"LayoutAStatus3", 0x7140, [](MemoryParameters& p) { p.Trigger1.Status = 3; }, NORVAKLIB_OK,
     false},
    {"LayoutAChannelBeforeLink", 0x7140,
     [](MemoryParameters& p) {
         Mask(p, 1u << 6);
         p.TriggerLink = 1;
     },
     NORVAKLIB_E_MEMORY_CHANNEL, false},
    {"LayoutALinkBeforeCondition", 0x7140,
     [](MemoryParameters& p) {
         p.TriggerLink = 1;
         p.Trigger1.Condition = 5;
         p.Trigger1.Status = 9;
     },
     NORVAKLIB_E_TRIGGER_LINK, false},
    // The 0x7140 holds 450,000 bytes: channels 0 to 3 take 12 bytes a record.
    {"7140Hour100ms", 0x7140,
     [](MemoryParameters& p) {
         Mask(p, 0xF);
         p.MemoryTime = 3600;
         p.ScanInterval = 100000;
     },
     NORVAKLIB_OK, false},
    {"7140Hour50ms", 0x7140,
     [](MemoryParameters& p) {
         Mask(p, 0xF);
         p.MemoryTime = 3600;
         p.ScanInterval = 50000;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    {"71C0HasNoSizeLimit", 0x71C0,
     [](MemoryParameters& p) {
         Mask(p, 0xF);
         p.MemoryTime = 3600;
         p.ScanInterval = 50000;
     },
     NORVAKLIB_OK, false},
    {"7140SizeBeforeMicroseconds", 0x7140,
     [](MemoryParameters& p) {
         Mask(p, 0xF);
         p.MemoryTime = 3600;
         p.ScanInterval = 500;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    // Recording times beyond 2^32 microseconds: a 32-bit count would let these pass.
    {"7140TwoHours1ms", 0x7140,
     [](MemoryParameters& p) {
         p.MemoryTime = 7200;
         p.ScanInterval = 1000;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    {"7140TwoHours100ms", 0x7140,
     [](MemoryParameters& p) {
         Mask(p, 0xF);
         p.MemoryTime = 7200;
         p.ScanInterval = 100000;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    {"7140Minutes72At1ms", 0x7140,
     [](MemoryParameters& p) {
         p.MemoryTime = 4320;
         p.ScanInterval = 1000;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    // The 0xA4D0 holds 24,000,000 bytes: 12 bytes for each of channels 16 to 19, none for
    // 12 to 15 and 32 up, 4 for the others.
    {"A4D0At24MB", 0xA4D0,
     [](MemoryParameters& p) {
         Mask(p, 0xF0000);
         p.MemoryTime = 500;
         p.ScanInterval = 1000;
     },
     NORVAKLIB_OK, false},
    {"A4D0Above24MB", 0xA4D0,
     [](MemoryParameters& p) {
         Mask(p, 0xF0000);
         p.MemoryTime = 501;
         p.ScanInterval = 1000;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    {"A4D0Channels12To15Free", 0xA4D0,
     [](MemoryParameters& p) {
         Mask(p, 0xFFFFFFFF0000F001ull);
         p.MemoryTime = 600;
         p.ScanInterval = 100;
     },
     NORVAKLIB_OK, false},
    {"A4D0TwoChannels", 0xA4D0,
     [](MemoryParameters& p) {
         Mask(p, 0x3);
         p.MemoryTime = 600;
         p.ScanInterval = 100;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    // The 0x93B0 holds 8,000,000 bytes, 4 a channel of bits 0 to 31.
    {"93B0At8MB", 0x93B0,
     [](MemoryParameters& p) {
         Mask(p, 0xFFFFFFFF00000001ull);
         p.MemoryTime = 120;
         p.ScanInterval = 60;
     },
     NORVAKLIB_OK, false},
    {"93B0Above8MB", 0x93B0,
     [](MemoryParameters& p) {
         p.MemoryTime = 120;
         p.ScanInterval = 59;
     },
     NORVAKLIB_E_MEMORY_SIZE, false},
    {"93B0AnyTriggerStatus", 0x93B0,
     [](MemoryParameters& p) {
         p.Trigger1.Status = 7;
         p.Trigger1.Condition = 9;
         p.TriggerLink = 4;
     },
     NORVAKLIB_OK, false},
};

INSTANTIATE_TEST_SUITE_P(Checks, SetCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                             return info.param.name;
                         });

TEST_F(MemoryParameterTest, FrameChecks) {
    const MemoryParameters p = Params();
    MemoryParameters out;
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, nullptr), NORVAKLIB_E_PARAMETER);
    // No instrument.
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &out), NORVAKLIB_E_NO_SUCH_SLOT);
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_NOT_IDENTIFIED);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &out), NORVAKLIB_E_NOT_IDENTIFIED);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetMemoryParameter(1, &p), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(1, &out), NORVAKLIB_E_NO_SUCH_SLOT);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &out), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_TRUE(inst.Commands("PSR").empty());
    EXPECT_TRUE(inst.Commands("PSW").empty());
}

// ---- reading -----------------------------------------------------------------------------

TEST_F(MemoryParameterTest, GetDecodesLayoutATriggers) {
    sim::SimInstrument& inst = Open(0x7140);
    Bytes block(62, 0);
    Put16(block, 0, 0x0105);
    Put16(block, 4, 45);
    block[6] = 2;  // minutes
    Put16(block, 8, 250);
    block[10] = 0;  // milliseconds
    block[44] = 15;
    Put16(block, 46, 5);  // channel 3
    Put32(block, 48, 0xCAFEBABE);
    block[52] = 0;
    Put16(block, 54, 1);  // trigger 2 on the key, wire condition 7
    block[60] = 7;
    WithModel(inst, [&](sim::MemoryModel& m) { m.SetParameterBlock(block); });
    MemoryParameters p;
    std::memset(&p, 0xCC, sizeof p);
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("PSR").size(), 1u);
    EXPECT_EQ(inst.Commands("PSR")[0].bytes, Text("PSR"));
    EXPECT_EQ(+p.Header, 1);
    EXPECT_EQ(+p.DeviceIndex, 0);
    EXPECT_EQ(+p.MemoryChannelMask, 0x0105u);
    EXPECT_EQ(+p.MemoryTime, 45u * 60);
    EXPECT_EQ(+p.ScanInterval, 250000u);
    EXPECT_EQ(+p.Pretrigger, 15);
    EXPECT_EQ(+p.TriggerLink, 0);
    EXPECT_EQ(+p.Trigger1.Status, 1);
    EXPECT_EQ(+p.Trigger1.Channel, 3);
    EXPECT_EQ(+p.Trigger1.Condition, 1);
    EXPECT_EQ(+p.Trigger1.Value, 0xCAFEBABEu);
    EXPECT_EQ(+p.Trigger2.Status, 3);
    EXPECT_EQ(+p.Trigger2.Channel, 0);
    EXPECT_EQ(+p.Trigger2.Condition, 0);  // an unknown wire condition reads as 0
}

TEST_F(MemoryParameterTest, GetConvertsTheIntervalUnit) {
    sim::SimInstrument& inst = Open(0x71C0);
    Bytes block(62, 0);
    Put16(block, 0, 1);
    Put16(block, 8, 2);
    block[10] = 1;  // seconds
    Put16(block, 4, 3);
    block[6] = 3;  // hours
    WithModel(inst, [&](sim::MemoryModel& m) { m.SetParameterBlock(block); });
    MemoryParameters p;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(+p.ScanInterval, 2000000u);
    EXPECT_EQ(+p.MemoryTime, 3u * 3600);
}

TEST_F(MemoryParameterTest, GetDecodesLayoutB) {
    sim::SimInstrument& inst = Open(0xA4D0);
    Bytes block(176, 0);
    block[0] = 0x42;
    Put32(block, 4, 0x80000001);
    Put32(block, 8, 0x000000A5);  // channels 32, 34, 37 and 39
    Put16(block, 20, 5);
    block[22] = 3;
    Put16(block, 24, 7);
    block[26] = 9;  // an unknown unit counts 1
    block[156] = 40;
    block[157] = 3;
    block[160] = 1;
    block[161] = 2;  // condition 1
    Put16(block, 162, 20);
    Put32(block, 164, 99);
    block[168] = 3;
    block[169] = 0;  // one below 0
    WithModel(inst, [&](sim::MemoryModel& m) { m.SetParameterBlock(block); });
    MemoryParameters p;
    std::memset(&p, 0xCC, sizeof p);
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(+p.Header, 0x42);
    EXPECT_EQ(+p.MemoryChannelMask, 0x000000A580000001ull);
    EXPECT_EQ(+p.MemoryTime, 300u);
    EXPECT_EQ(+p.ScanInterval, 7u);
    EXPECT_EQ(+p.Pretrigger, 40);
    EXPECT_EQ(+p.TriggerLink, 3);
    EXPECT_EQ(+p.Trigger1.Status, 1);
    EXPECT_EQ(+p.Trigger1.Condition, 1);
    EXPECT_EQ(+p.Trigger1.Channel, 20);
    EXPECT_EQ(+p.Trigger1.Value, 99u);
    EXPECT_EQ(+p.Trigger2.Status, 3);
    EXPECT_EQ(+p.Trigger2.Condition, 0xFF);
}

TEST_F(MemoryParameterTest, GetDecodesLayoutC) {
    sim::SimInstrument& inst = Open(0x93B0);
    Bytes block(48, 0);
    block[0] = 5;
    Put32(block, 4, 0x00FF00FF);
    Put16(block, 12, 10);
    block[14] = 5;  // hours
    Put16(block, 16, 3);
    block[18] = 3;  // seconds
    block[19] = 60;
    block[20] = 1;
    block[24] = 3;
    block[25] = 1;
    Put16(block, 26, 11);
    Put32(block, 28, 12345);
    block[36] = 1;
    Put16(block, 38, 2);
    WithModel(inst, [&](sim::MemoryModel& m) { m.SetParameterBlock(block); });
    MemoryParameters p;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(+p.Header, 5);
    EXPECT_EQ(+p.MemoryChannelMask, 0x00FF00FFu);
    EXPECT_EQ(+p.MemoryTime, 36000u);
    EXPECT_EQ(+p.ScanInterval, 3000000u);
    EXPECT_EQ(+p.Pretrigger, 60);
    EXPECT_EQ(+p.TriggerLink, 1);
    EXPECT_EQ(+p.Trigger1.Status, 3);
    EXPECT_EQ(+p.Trigger1.Condition, 1);
    EXPECT_EQ(+p.Trigger1.Channel, 11);
    EXPECT_EQ(+p.Trigger1.Value, 12345u);
    EXPECT_EQ(+p.Trigger2.Status, 1);
    EXPECT_EQ(+p.Trigger2.Channel, 2);
}

// Each family's unit codes, written and read back: the sent block holds the value and
// code of the layout, the instrument answers that very block, and the read gives the
// caller's plain units again.
struct UnitCodeCase {
    const char* name;
    uint16_t type;
    uint32_t timeS;
    uint32_t intervalUs;
    uint16_t timeValue;
    uint8_t timeCode;
    uint16_t intervalValue;
    uint8_t intervalCode;
};

struct UnitOffsets {
    size_t timeValue, timeCode, intervalValue, intervalCode;
};

UnitOffsets UnitOffsetsOf(uint16_t type) {
    switch (type) {
        case 0xA4D0:
            return {20, 22, 24, 26};
        case 0x93B0:
            return {12, 14, 16, 18};
        default:
            return {4, 6, 8, 10};
    }
}

class UnitCodeTest : public MemoryParameterTest,
                     public ::testing::WithParamInterface<UnitCodeCase> {};

TEST_P(UnitCodeTest, WrittenCodesReadBackAsTheSameUnits) {
    const UnitCodeCase& c = GetParam();
    sim::SimInstrument& inst = Open(c.type);
    MemoryParameters p = Params(0x1, c.intervalUs, c.timeS);
    p.Header = 1;  // the first block byte where the layout has one
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    const Bytes sent = LastSentBlock(inst);
    const UnitOffsets o = UnitOffsetsOf(c.type);
    ASSERT_GT(sent.size(), o.intervalCode);
    EXPECT_EQ(sent[o.timeValue] | (sent[o.timeValue + 1] << 8), c.timeValue);
    EXPECT_EQ(sent[o.timeCode], c.timeCode);
    EXPECT_EQ(sent[o.intervalValue] | (sent[o.intervalValue + 1] << 8), c.intervalValue);
    EXPECT_EQ(sent[o.intervalCode], c.intervalCode);
    // The instrument records with the units as it understood them, and answers the block
    // it was given.
    const sim::RecordingParameters held =
        WithModel(inst, [](sim::MemoryModel& m) { return m.Parameters(); });
    EXPECT_EQ(held.memoryTimeS, c.timeS);
    EXPECT_EQ(held.scanIntervalUs, c.intervalUs);
    EXPECT_EQ(WithModel(inst, [](sim::MemoryModel& m) { return m.ParameterBlock(); }), sent);

    MemoryParameters read;
    std::memset(&read, 0xCC, sizeof read);
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &read), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("PSR").size(), 1u);
    EXPECT_EQ(inst.Commands("PSR")[0].bytes, Text("PSR"));
    EXPECT_EQ(+read.MemoryTime, c.timeS);
    EXPECT_EQ(+read.ScanInterval, c.intervalUs);
    EXPECT_EQ(+read.Header, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Families, UnitCodeTest,
    ::testing::Values(
        // Layout A: time 1 seconds, 2 minutes, 3 hours; interval 0 ms, 1 s, 2 min.
        UnitCodeCase{"7140Seconds", 0x7140, 45, 250000, 45, 1, 250, 0},
        UnitCodeCase{"71C0Minutes", 0x71C0, 120, 3000000, 2, 2, 3, 1},
        UnitCodeCase{"7140Hours", 0x7140, 7200, 60000000, 2, 3, 1, 2},
        // Layout B: time 2, 3, 4; interval 0 us to 3 min.
        UnitCodeCase{"A4D0Microseconds", 0xA4D0, 45, 500, 45, 2, 500, 0},
        UnitCodeCase{"A4D0Milliseconds", 0xA4D0, 120, 250000, 2, 3, 250, 1},
        UnitCodeCase{"A4D0Seconds", 0xA4D0, 7200, 3000000, 2, 4, 3, 2},
        UnitCodeCase{"A4D0Minutes", 0xA4D0, 90, 120000000, 90, 2, 2, 3},
        // Layout C: one above layout B, time 3, 4, 5; interval 1 us to 4 min.
        UnitCodeCase{"93B0Microseconds", 0x93B0, 45, 500, 45, 3, 500, 1},
        UnitCodeCase{"93B0Milliseconds", 0x93B0, 3600, 100000, 1, 5, 100, 2},
        UnitCodeCase{"93B0Seconds", 0x93B0, 120, 1000000, 2, 4, 1, 3},
        UnitCodeCase{"93B0Minutes", 0x93B0, 90, 60000000, 90, 3, 1, 4}),
    [](const ::testing::TestParamInfo<UnitCodeCase>& info) { return info.param.name; });

// A code outside a layout's units counts the value as it is (factor 1).
struct UnknownCodeCase {
    const char* name;
    uint16_t type;
    uint8_t timeCode;
    uint8_t intervalCode;
};

class UnknownUnitCodeTest : public MemoryParameterTest,
                            public ::testing::WithParamInterface<UnknownCodeCase> {};

TEST_P(UnknownUnitCodeTest, CountsTheValueAsItIs) {
    const UnknownCodeCase& c = GetParam();
    sim::SimInstrument& inst = Open(c.type);
    const UnitOffsets o = UnitOffsetsOf(c.type);
    Bytes block = WithModel(inst, [](sim::MemoryModel& m) { return m.ParameterBlock(); });
    ASSERT_GT(block.size(), o.intervalCode);
    Put16(block, o.timeValue, 7);
    block[o.timeCode] = c.timeCode;
    Put16(block, o.intervalValue, 9);
    block[o.intervalCode] = c.intervalCode;
    WithModel(inst, [&](sim::MemoryModel& m) { m.SetParameterBlock(block); });
    MemoryParameters p;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(+p.MemoryTime, 7u);
    EXPECT_EQ(+p.ScanInterval, 9u);
}

INSTANTIATE_TEST_SUITE_P(Families, UnknownUnitCodeTest,
                         ::testing::Values(UnknownCodeCase{"7140", 0x7140, 4, 3},
                                           UnknownCodeCase{"A4D0Above", 0xA4D0, 5, 4},
                                           UnknownCodeCase{"A4D0Below", 0xA4D0, 1, 9},
                                           // below and above the 0x93B0's codes
                                           UnknownCodeCase{"93B0Below", 0x93B0, 2, 0},
                                           UnknownCodeCase{"93B0Above", 0x93B0, 6, 5}),
                         [](const ::testing::TestParamInfo<UnknownCodeCase>& info) {
                             return info.param.name;
                         });

TEST_F(MemoryParameterTest, GetOnATypeWithoutLayout) {
    sim::SimInstrument& inst = Open(0x72A0);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    inst.Script("PSR", {Reaction::Reply(Bytes(62, 1))});
    MemoryParameters p;
    std::memset(&p, 0xCC, sizeof p);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT);
    EXPECT_EQ(inst.Commands("PSR").size(), 1u);
    EXPECT_EQ(+p.Header, 0xCCCC);
    EXPECT_EQ(Trace(), (std::vector<std::string>{ErrorLine("NorvakLib_GetMemoryParameter",
                                                           NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT)}));
    // Nothing became known: the start is still refused.
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
}

TEST_F(MemoryParameterTest, GetWithoutRecordingMemory) {
    sim::SimInstrument& inst = Open(0x5E0C);
    MemoryParameters p;
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_E_NO_SERIES_SUPPORT);
    EXPECT_TRUE(inst.Commands("PSR").empty());
}

// ---- round trips -------------------------------------------------------------------------

void ExpectSameParameters(const MemoryParameters& a, const MemoryParameters& b) {
    EXPECT_EQ(+a.Header, +b.Header);
    EXPECT_EQ(+a.DeviceIndex, +b.DeviceIndex);
    EXPECT_EQ(+a.MemoryChannelMask, +b.MemoryChannelMask);
    EXPECT_EQ(+a.ScanInterval, +b.ScanInterval);
    EXPECT_EQ(+a.MemoryTime, +b.MemoryTime);
    EXPECT_EQ(+a.Pretrigger, +b.Pretrigger);
    EXPECT_EQ(+a.TriggerLink, +b.TriggerLink);
    EXPECT_EQ(std::memcmp(&a.Trigger1, &b.Trigger1, sizeof a.Trigger1), 0);
    EXPECT_EQ(std::memcmp(&a.Trigger2, &b.Trigger2, sizeof a.Trigger2), 0);
}

struct RoundTrip {
    uint16_t type;
    MemoryParameters written;
    MemoryParameters read;  // what the following Get reports
};

MemoryParameters With(MemoryParameters p, const std::function<void(MemoryParameters&)>& f) {
    f(p);
    return p;
}

class RoundTripTest : public MemoryParameterTest,
                      public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, GetSetGet) {
    const RoundTrip& c = GetParam();
    sim::SimInstrument& inst = Open(c.type);
    MemoryParameters before;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &before), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &c.written), NORVAKLIB_OK);
    MemoryParameters after;
    std::memset(&after, 0xCC, sizeof after);
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &after), NORVAKLIB_OK);
    ExpectSameParameters(after, c.read);
    // The instrument records with what the caller asked for.
    const sim::RecordingParameters held =
        WithModel(inst, [](sim::MemoryModel& m) { return m.Parameters(); });
    EXPECT_EQ(held.scanIntervalUs, +c.written.ScanInterval);
    EXPECT_EQ(held.memoryTimeS, +c.written.MemoryTime);
}

const MemoryParameters kLayoutAWritten = With(Params(0x0F, 100000, 1800), [](MemoryParameters& p) {
    p.Header = 1;
    p.Pretrigger = 10;
    p.Trigger1 = Trigger(1, 0, 3, 0x3F800000);
});
// Trigger 2 is written off with wire condition 0, which reads back as condition 1.
const MemoryParameters kLayoutARead =
    With(kLayoutAWritten, [](MemoryParameters& p) { p.Trigger2.Condition = 1; });
const MemoryParameters kLayoutBWritten =
    With(Params(0x000000E0F00F0003ull, 250000, 7200), [](MemoryParameters& p) {
        p.Header = 3;
        p.Pretrigger = 90;
        p.TriggerLink = 1;
        p.Trigger1 = Trigger(1, 1, 25, 0x41200000);
        p.Trigger2 = Trigger(3, 0, 0, 0);
    });
const MemoryParameters kLayoutCWritten =
    With(Params(0x00FF0001, 1000, 90), [](MemoryParameters& p) {
        p.Header = 6;
        p.Pretrigger = 20;
        p.Trigger1 = Trigger(3, 1, 4, 77);
    });

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTripTest,
                         ::testing::Values(RoundTrip{0x7140, kLayoutAWritten, kLayoutARead},
                                           RoundTrip{0x71C0, kLayoutAWritten, kLayoutARead},
                                           RoundTrip{0xA4D0, kLayoutBWritten, kLayoutBWritten},
                                           RoundTrip{0x93B0, kLayoutCWritten, kLayoutCWritten}));

// A recording of the 0xA4D0's channels from 32 up only: its parameters are known after
// the write, and after a read, so the recording starts.
class UpperChannelsTest : public MemoryParameterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpperChannelsTest, MakeTheParametersKnown) {
    const bool byRead = GetParam();
    sim::SimInstrument& inst = Open(0xA4D0);
    const uint64_t mask = 0x000000C000000000ull;  // channels 38 and 39
    const MemoryParameters p = Params(mask);
    if (byRead) {
        WithModel(inst, [&](sim::MemoryModel& m) {
            m.SetParameterBlock(sim::EncodeMemoryBlock(m.layout(), [&] {
                sim::RecordingParameters r = m.Parameters();
                r.channelMask = mask;
                return r;
            }()));
        });
        MemoryParameters read;
        ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &read), NORVAKLIB_OK);
        EXPECT_EQ(+read.MemoryChannelMask, mask);
    } else {
        ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
        const Bytes sent = LastSentBlock(inst);
        ASSERT_EQ(sent.size(), 176u);
        EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 12), (Bytes{0, 0, 0, 0, 0xC0, 0, 0, 0}));
    }
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("PSS").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ReadOrWritten, UpperChannelsTest, ::testing::Bool());

// ---- the instrument's answer ---------------------------------------------------------------

TEST_F(MemoryParameterTest, RefusedWriteChangesNothing) {
    sim::SimInstrument& inst = Attach(0x7140);
    Attach(0x7140);
    ConnectAndIdentify();
    // The trigger key flag is one for all slots: a write on slot 1 clears it.
    const MemoryParameters plain = Params();
    ASSERT_EQ(NorvakLib_SetMemoryParameter(1, &plain), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    inst.Script("PSW", {Reaction::Reply({1})});
    MemoryParameters p = Params();
    p.Trigger1.Status = 3;
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_PROGRAM_CHANNEL);
    EXPECT_EQ(inst.Commands("PSW").size(), 1u);
    EXPECT_EQ(Trace(), (std::vector<std::string>{ErrorLine("NorvakLib_SetMemoryParameter",
                                                           NORVAKLIB_E_PROGRAM_CHANNEL)}));
    // The parameters are still unknown and the trigger key not armed.
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_E_TRIGGER_KEY);
    // Accepted, the same write makes them known and arms the key.
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_OK);
}

TEST_F(MemoryParameterTest, StalledWriteIsTriedTwice) {
    sim::SimInstrument& inst = Open(0xA4D0);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    inst.Script("PSW", {Reaction::Stall(), Reaction::Stall()});
    const MemoryParameters p = Params();
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(inst.Commands("PSW").size(), 2u);
    EXPECT_TRUE(memory::Contains(
        Trace(), ErrorLine("NorvakLib_SetMemoryParameter", NORVAKLIB_E_USB_COMMUNICATION)));
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
}

TEST_F(MemoryParameterTest, StallOnceThenAccepted) {
    sim::SimInstrument& inst = Open(0xA4D0);
    inst.Script("PSW", {Reaction::Stall()});
    const MemoryParameters p = Params();
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("PSW").size(), 2u);
}

TEST_F(MemoryParameterTest, UnansweredWriteIsNotTakenAsAccepted) {
    sim::SimInstrument& inst = Open(0x93B0);
    inst.Script("PSW", {Reaction::None()});
    const MemoryParameters p = Params();
    const double ms = MillisecondsOf(
        [&] { EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_USB_COMMUNICATION); });
    EXPECT_GE(ms, 500.0);
    // No reply is not a failed exchange: it is not repeated.
    EXPECT_EQ(inst.Commands("PSW").size(), 1u);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
}

TEST_F(MemoryParameterTest, StalledReadIsTriedTwiceWithoutErrorLine) {
    sim::SimInstrument& inst = Open(0x7140);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    inst.Script("PSR", {Reaction::Stall(), Reaction::Stall()});
    MemoryParameters p;
    std::memset(&p, 0xCC, sizeof p);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(inst.Commands("PSR").size(), 2u);
    EXPECT_EQ(+p.MemoryTime, 0xCCCCCCCCu);
    EXPECT_THAT(Trace(), ::testing::IsEmpty());
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
}

TEST_F(MemoryParameterTest, UnansweredReadLeavesTheParametersUnknown) {
    sim::SimInstrument& inst = Open(0x7140);
    inst.Script("PSR", {Reaction::None()});
    MemoryParameters p;
    std::memset(&p, 0xCC, sizeof p);
    EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(inst.Commands("PSR").size(), 1u);
    EXPECT_EQ(+p.Header, 0xCCCC);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
}

TEST_F(MemoryParameterTest, ShortReplyReadsTheMissingBytesAsZero) {
    sim::SimInstrument& inst = Open(0xA4D0);
    // An earlier reply leaves non-zero bytes in the reply buffer.
    inst.Script("PSR", {Reaction::Reply(Bytes(176, 0x77)),
                        Reaction::Reply({0x05, 0, 0, 0, 0x03, 0, 0, 0})});
    MemoryParameters p;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(+p.Header, 5);
    EXPECT_EQ(+p.MemoryChannelMask, 3u);
    EXPECT_EQ(+p.MemoryTime, 0u);
    EXPECT_EQ(+p.Pretrigger, 0);
    EXPECT_EQ(+p.Trigger1.Value, 0u);
}

// ---- trigger key ---------------------------------------------------------------------------

struct ArmCase {
    uint16_t type;
    uint8_t status1;
    uint8_t status2;
    uint16_t link;
    bool armed;
};

class TriggerKeyArmTest : public MemoryParameterTest,
                          public ::testing::WithParamInterface<ArmCase> {};

TEST_P(TriggerKeyArmTest, SetArmsTheTriggerKey) {
    const ArmCase& c = GetParam();
    sim::SimInstrument& inst = Open(c.type);
    MemoryParameters p = Params();
    p.Trigger1.Status = c.status1;
    p.Trigger2.Status = c.status2;
    p.TriggerLink = c.link;
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), c.armed ? NORVAKLIB_OK : NORVAKLIB_E_TRIGGER_KEY);
    EXPECT_EQ(inst.Commands("PSB").size(), c.armed ? 1u : 0u);
}

TEST_P(TriggerKeyArmTest, GetArmsTheTriggerKey) {
    const ArmCase& c = GetParam();
    sim::SimInstrument& inst = Open(c.type);
    WithModel(inst, [&](sim::MemoryModel& m) {
        sim::RecordingParameters r = m.Parameters();
        r.triggers[0].status = c.status1;
        r.triggers[1].status = c.status2;
        r.link = static_cast<uint8_t>(c.link);
        m.SetParameterBlock(sim::EncodeMemoryBlock(m.layout(), r));
    });
    MemoryParameters p;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), c.armed ? NORVAKLIB_OK : NORVAKLIB_E_TRIGGER_KEY);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, TriggerKeyArmTest,
    ::testing::Values(ArmCase{0x7140, 3, 0, 0, true}, ArmCase{0x7140, 1, 0, 0, false},
                      ArmCase{0x7140, 0, 3, 0, false}, ArmCase{0xA4D0, 3, 0, 0, true},
                      ArmCase{0xA4D0, 0, 3, 0, false}, ArmCase{0xA4D0, 0, 3, 1, true},
                      ArmCase{0x93B0, 1, 3, 2, true}, ArmCase{0x93B0, 1, 1, 2, false}));

TEST_F(MemoryParameterTest, TheLastAccessOnAnySlotDecidesTheTriggerKey) {
    Attach(0x7140);
    Attach(0xA4D0);
    ConnectAndIdentify();
    MemoryParameters key = Params();
    key.Trigger1.Status = 3;
    const MemoryParameters plain = Params();
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &key), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(1, &plain), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_E_TRIGGER_KEY);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(1, &key), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_OK);
}

// A virtual instrument that reports a recording memory answers the memory commands as
// the library drives them; one that reports none is refused before anything is sent.
class SeriesSupportTest : public MemoryParameterTest,
                          public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SeriesSupportTest, ReportedSupportMatchesTheMemoryCommandsTheInstrumentAnswers) {
    sim::SimInstrument& inst = Attach(GetParam());
    ConnectAndIdentify();
    DeviceParameterRecord d{};
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &d), NORVAKLIB_OK);
    inst.ClearCommands();
    const bool reported = d.SeriesSupport != 0;
    const bool recorder = GetParam() == 0x7140 || GetParam() == 0x93B0 || GetParam() == 0xA4D0 ||
                          GetParam() == 0x71C0;
    EXPECT_EQ(reported, recorder);
    MemoryParameters p{};
    char names[13 * 4] = {};
    uint16_t status = 0;
    if (!reported) {
        EXPECT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_E_NO_SERIES_SUPPORT);
        p = Params();
        EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_NO_SERIES_SUPPORT);
        EXPECT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names),
                  NORVAKLIB_E_NO_SERIES_SUPPORT);
        EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), 0u);
        EXPECT_TRUE(inst.Commands().empty());
        return;
    }
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    EXPECT_GT(NorvakLib_GetDeviceMemorySize(), 0u);
    EXPECT_EQ(inst.Commands("PSR").size(), 1u);
    EXPECT_EQ(inst.Commands("PSW").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Types, SeriesSupportTest,
                         ::testing::Values(0x7140, 0x93B0, 0xA4D0, 0x71C0, 0x5E0C, 0x72A0, 0x72A1,
                                           0x72A2, 0x72A3, 0x72A5, 0x72A6),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                             char name[8];
                             std::snprintf(name, sizeof name, "x%04X", info.param);
                             return std::string(name);
                         });

}  // namespace
}  // namespace norvak::test
