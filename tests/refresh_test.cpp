// The refresh command "PIA": the rule for sending it twice, the status byte and the
// value handed to the caller.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "sim/filters_model.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr uint64_t kUntouched = 0xDEADBEEFCAFEF00Dull;

class RefreshTest : public LibraryTest {
protected:
    sim::SimInstrument& Identified(uint16_t type) {
        sim::SimInstrument& inst = Attach(type);
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    static sim::FiltersState& StateOf(sim::SimInstrument& inst) {
        return inst.Feature<sim::FiltersModel>()->state;
    }
};

struct RefreshCase {
    const char* name;
    std::vector<Reaction> replies;  // the instrument's answers to the "PIA" sent
    uint32_t expected;
    size_t commands;
    uint8_t value;  // reported on success
};

class RefreshRuleTest : public RefreshTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshRuleTest, SecondCommandAndItsAnswerDecide) {
    const RefreshCase& c = GetParam();
    sim::SimInstrument& inst = Identified(0x72A0);
    inst.Script("PIA", c.replies);
    uint64_t result = kUntouched;
    EXPECT_EQ(NorvakLib_AXSR_Refresh(0, &result), c.expected);
    const std::vector<sim::CommandRecord> sent = inst.Commands();
    ASSERT_THAT(sent, SizeIs(c.commands));
    for (const sim::CommandRecord& s : sent) EXPECT_EQ(s.bytes, Text("PIA"));
    if (c.expected == NORVAKLIB_OK) {
        // Eight bytes: the value in the low u32, a zero u32 above it.
        uint8_t raw[8];
        std::memcpy(raw, &result, sizeof raw);
        EXPECT_THAT(raw, ElementsAre(c.value, 0, 0, 0, 0, 0, 0, 0));
        EXPECT_EQ(result, c.value);
    } else {
        EXPECT_EQ(result, kUntouched);  // a failed refresh leaves the caller's value alone
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefreshRuleTest,
    ::testing::Values(
        RefreshCase{"AcceptedTwiceReportsTheSecondValue",
                    {Reaction::Reply({0, 9, 7}), Reaction::Reply({0, 9, 3})},
                    NORVAKLIB_OK,
                    2,
                    3},
        RefreshCase{"FullByteRange",
                    {Reaction::Reply({0, 0, 1}), Reaction::Reply({0, 0xFF, 0xFF, 0xFF})},
                    NORVAKLIB_OK,
                    2,
                    0xFF},
        RefreshCase{
            "RejectedFirstIsFinal", {Reaction::Reply({1, 0, 5})}, NORVAKLIB_E_REJECTED, 1, 0},
        RefreshCase{"SilentThenAccepted",
                    {Reaction::None(), Reaction::Reply({0, 0, 42})},
                    NORVAKLIB_OK,
                    2,
                    42},
        RefreshCase{"AcceptedThenSilent",
                    {Reaction::Reply({0, 0, 42}), Reaction::None()},
                    NORVAKLIB_E_NOT_SUPPORTED_FUNCTION,
                    2,
                    0},
        RefreshCase{"SilentTwice",
                    {Reaction::None(), Reaction::None()},
                    NORVAKLIB_E_NOT_SUPPORTED_FUNCTION,
                    2,
                    0},
        RefreshCase{"AcceptedThenRejected",
                    {Reaction::Reply({0, 0, 1}), Reaction::Reply({0x80, 0, 1})},
                    NORVAKLIB_E_REJECTED,
                    2,
                    0},
        RefreshCase{"SilentThenRejected",
                    {Reaction::None(), Reaction::Reply({2, 0, 1})},
                    NORVAKLIB_E_REJECTED,
                    2,
                    0}),
    [](const ::testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

// Every identified instrument gets the command, whatever its type; the model answers
// with its status and value.
TEST_F(RefreshTest, EveryTypeGetsTheCommand) {
    for (uint16_t type : {0x7140, 0x93B0, 0xA4D0, 0x71C0}) Attach(type);
    ConnectAndIdentify();
    for (uint16_t slot = 0; slot < 4; ++slot) {
        sim::SimInstrument& inst = sim_.Instrument(slot);
        inst.ClearCommands();
        inst.Locked([&] { StateOf(inst).refreshValue = static_cast<uint8_t>(0x10 + slot); });
        uint64_t result = kUntouched;
        ASSERT_EQ(NorvakLib_AXSR_Refresh(slot, &result), NORVAKLIB_OK) << slot;
        EXPECT_EQ(result, 0x10u + slot);
        EXPECT_EQ(inst.Locked([&] { return StateOf(inst).refreshes; }), 2);
        EXPECT_THAT(inst.Commands(), SizeIs(2));
    }
}

TEST_F(RefreshTest, ModelRejectionAndSilence) {
    sim::SimInstrument& inst = Identified(0x5E0C);
    inst.Locked([&] { StateOf(inst).refreshStatus = 3; });
    uint64_t result = kUntouched;
    EXPECT_EQ(NorvakLib_AXSR_Refresh(0, &result), NORVAKLIB_E_REJECTED);
    EXPECT_EQ(inst.Locked([&] { return StateOf(inst).refreshes; }), 1);
    inst.Locked([&] {
        StateOf(inst).refreshStatus = 0;
        StateOf(inst).answersRefresh = false;
    });
    EXPECT_EQ(NorvakLib_AXSR_Refresh(0, &result), NORVAKLIB_E_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(inst.Locked([&] { return StateOf(inst).refreshes; }), 3);
    EXPECT_EQ(result, kUntouched);
}

TEST_F(RefreshTest, FrameChecksSendNothing) {
    sim::SimInstrument& identified = Attach(0x72A0);
    sim::SimInstrument& unidentified = Attach(0x72A0);
    Connect();
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    identified.ClearCommands();
    unidentified.ClearCommands();
    uint64_t result = kUntouched;
    EXPECT_EQ(NorvakLib_AXSR_Refresh(1, &result), NORVAKLIB_E_NOT_IDENTIFIED);
    EXPECT_EQ(NorvakLib_AXSR_Refresh(2, &result), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_AXSR_Refresh(0, nullptr), NORVAKLIB_E_PARAMETER);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_AXSR_Refresh(0, &result), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(result, kUntouched);
    EXPECT_THAT(identified.Commands(), IsEmpty());
    EXPECT_THAT(unidentified.Commands(), IsEmpty());
}

TEST_F(RefreshTest, TracesTheCommonLines) {
    sim::SimInstrument& inst = Identified(0x72A0);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    sim_.ClearTrace();
    uint64_t result = 0;
    ASSERT_EQ(NorvakLib_AXSR_Refresh(0, &result), NORVAKLIB_OK);
    inst.Script("PIA", {Reaction::Reply({1, 0, 0})});
    EXPECT_EQ(NorvakLib_AXSR_Refresh(0, &result), NORVAKLIB_E_REJECTED);
    EXPECT_EQ(NorvakLib_AXSR_Refresh(4, &result), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_THAT(Trace(),
                ElementsAre("NorvakLib_AXSR_Refresh()", "NorvakLib_AXSR_Refresh()",
                            "NorvakLib_AXSR_Refresh(): e000004408x", "NorvakLib_AXSR_Refresh()",
                            "NorvakLib_AXSR_Refresh(): e000001308x"));
}

// In thread-safe mode a refresh gives the guard back on every path.
TEST_F(RefreshTest, EveryPathReleasesTheGuard) {
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    sim::SimInstrument& inst = Identified(0x72A0);
    uint16_t count = 0;
    uint64_t result = 0;
    const std::vector<std::vector<Reaction>> scripts = {
        {Reaction::Reply({1, 0, 0})},
        {Reaction::Reply({0, 0, 0}), Reaction::Reply({1, 0, 0})},
        {Reaction::Reply({0, 0, 0}), Reaction::None()},
        {Reaction::Reply({0, 0, 0}), Reaction::Reply({0, 0, 0})},
    };
    for (const std::vector<Reaction>& script : scripts) {
        inst.Script("PIA", script);
        NorvakLib_AXSR_Refresh(0, &result);
        ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    }
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace norvak::test
