// Memory control: start, trigger, stop, status and deletion of recordings, each with its
// own acknowledgement rule, and recordings that end up as stored series in the instrument.
#include <functional>

#include "memory_test_util.h"

namespace norvak::test {
namespace {

using memory::ErrorLine;
using memory::Params;
using memory::WithModel;

constexpr uint32_t kTraceErrors = 0x0004;

class MemoryControlTest : public LibraryTest {
protected:
    sim::SimInstrument& Open(uint16_t type) {
        sim::SimInstrument& inst = Attach(type);
        ConnectAndIdentify();
        inst.ClearCommands();
        return inst;
    }
    // Writes parameters with or without the trigger key (which also sets the one
    // process-wide trigger-key flag).
    void Program(uint16_t slot, bool triggerKey, MemoryParameters p = Params()) {
        p.Trigger1.Status = triggerKey ? 3 : 0;
        ASSERT_EQ(NorvakLib_SetMemoryParameter(slot, &p), NORVAKLIB_OK);
    }
    size_t Presses(sim::SimInstrument& inst) { return inst.Commands("PSB").size(); }
};

// ---- the common frame --------------------------------------------------------------------

struct ControlFunction {
    const char* name;
    std::function<uint32_t(uint16_t)> call;
};

uint16_t gStatus = 0;

const ControlFunction kFunctions[] = {
    {"NorvakLib_StartMemory", [](uint16_t s) { return NorvakLib_StartMemory(s); }},
    {"NorvakLib_TriggerMemory", [](uint16_t s) { return NorvakLib_TriggerMemory(s); }},
    {"NorvakLib_StopMemory", [](uint16_t s) { return NorvakLib_StopMemory(s); }},
    {"NorvakLib_GetMemoryStatus",
     [](uint16_t s) { return NorvakLib_GetMemoryStatus(s, &gStatus); }},
    {"NorvakLib_DeleteMemory", [](uint16_t s) { return NorvakLib_DeleteMemory(s, 0, 0); }},
};

class ControlFrameTest : public MemoryControlTest,
                         public ::testing::WithParamInterface<ControlFunction> {};

TEST_P(ControlFrameTest, ChecksBeforeAnythingIsSent) {
    const ControlFunction& f = GetParam();
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    EXPECT_EQ(f.call(0), NORVAKLIB_E_NO_SUCH_SLOT);
    sim::SimInstrument& inst = Attach(0x7140);
    sim::SimInstrument& plain = Attach(0x5E0C);
    Connect();
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    EXPECT_EQ(f.call(0), NORVAKLIB_E_NOT_IDENTIFIED);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &record), NORVAKLIB_OK);
    EXPECT_EQ(f.call(2), NORVAKLIB_E_NO_SUCH_SLOT);
    // The 0x5E0C has no recording memory.
    EXPECT_EQ(f.call(1), NORVAKLIB_E_NO_SERIES_SUPPORT);
    EXPECT_TRUE(memory::Contains(Trace(), ErrorLine(f.name, NORVAKLIB_E_NO_SERIES_SUPPORT)));
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(f.call(0), NORVAKLIB_E_NOT_INITIALIZED);
    for (const char* m : {"PSS", "PSB", "PSZ", "PSD"}) {
        EXPECT_TRUE(inst.Commands(m).empty()) << m;
        EXPECT_TRUE(plain.Commands(m).empty()) << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, ControlFrameTest, ::testing::ValuesIn(kFunctions),
                         [](const ::testing::TestParamInfo<ControlFunction>& info) {
                             return std::string(info.param.name).substr(10);
                         });

// ---- start -------------------------------------------------------------------------------

TEST_F(MemoryControlTest, StartIsRefusedUntilTheParametersAreKnown) {
    sim::SimInstrument& inst = Open(0x7140);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
    EXPECT_TRUE(inst.Commands("PSS").empty());
    EXPECT_EQ(Trace(), (std::vector<std::string>{ErrorLine(
                           "NorvakLib_StartMemory", NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN)}));
    // A read makes them known.
    MemoryParameters p;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &p), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("PSS").size(), 1u);
    EXPECT_EQ(inst.Commands("PSS")[0].bytes, (Bytes{'P', 'S', 'S', 0}));
}

TEST_F(MemoryControlTest, OpenForgetsTheParameters) {
    Open(0x7140);
    Program(0, false);
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    ConnectAndIdentify();
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
}

TEST_F(MemoryControlTest, TheParametersAreKnownPerSlot) {
    Attach(0x7140);
    Attach(0x93B0);
    ConnectAndIdentify();
    Program(1, false);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN);
    EXPECT_EQ(NorvakLib_StartMemory(1), NORVAKLIB_OK);
}

struct StartCase {
    const char* name;
    std::vector<Reaction> replies;
    uint32_t result;
    size_t sent;
};

class StartReplyTest : public MemoryControlTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartReplyTest, NonZeroFirstByteIsAccepted) {
    const StartCase& c = GetParam();
    sim::SimInstrument& inst = Open(0xA4D0);
    Program(0, false);
    inst.Script("PSS", c.replies);
    EXPECT_EQ(NorvakLib_StartMemory(0), c.result);
    EXPECT_EQ(inst.Commands("PSS").size(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StartReplyTest,
    ::testing::Values(StartCase{"Accepted", {Reaction::Reply({7})}, NORVAKLIB_OK, 1},
                      StartCase{"RefusedOnce", {Reaction::Reply({0})}, NORVAKLIB_OK, 2},
                      StartCase{"RefusedTwice",
                                {Reaction::Reply({0}), Reaction::Reply({0, 1})},
                                NORVAKLIB_E_START_MEMORY,
                                2},
                      StartCase{"StalledOnce", {Reaction::Stall()}, NORVAKLIB_OK, 2},
                      StartCase{"StalledTwice",
                                {Reaction::Stall(), Reaction::Stall()},
                                NORVAKLIB_E_START_MEMORY,
                                2},
                      StartCase{"EmptyTransfers",
                                {Reaction::Reply({}), Reaction::Reply({})},
                                NORVAKLIB_E_START_MEMORY,
                                2}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST_F(MemoryControlTest, UnansweredStartIsTriedTwice) {
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, false);
    inst.Script("PSS", {Reaction::None(), Reaction::None()});
    const double ms =
        MillisecondsOf([] { EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_START_MEMORY); });
    EXPECT_GE(ms, 4000.0);
    EXPECT_EQ(inst.Commands("PSS").size(), 2u);
}

// ---- trigger and stop ----------------------------------------------------------------------

TEST_F(MemoryControlTest, TriggerKeyStartTriggerStopPressesOnceEach) {
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, true);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 0u);
    EXPECT_EQ(WithModel(inst, [](sim::MemoryModel& m) { return m.recording(); }),
              sim::MemoryModel::Recording::kWaitingForTrigger);
    ASSERT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 1u);
    EXPECT_EQ(WithModel(inst, [](sim::MemoryModel& m) { return m.recording(); }),
              sim::MemoryModel::Recording::kRunning);
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 2u);
    for (const sim::CommandRecord& c : inst.Commands("PSB")) EXPECT_EQ(c.bytes, Text("PSB"));
    EXPECT_EQ(WithModel(inst, [](sim::MemoryModel& m) { return m.Series().size(); }), 1u);
}

TEST_F(MemoryControlTest, TriggerKeyStartStopPressesTwice) {
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, true);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 2u);
    // Triggered and stopped at once: a series without records.
    EXPECT_EQ(WithModel(inst,
                        [](sim::MemoryModel& m) {
                            return m.recording() == sim::MemoryModel::Recording::kIdle &&
                                   m.Series().size() == 1 && m.Series()[0].RecordCount() == 0;
                        }),
              true);
    // Nothing is pending any more: a second stop presses once.
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 3u);
}

TEST_F(MemoryControlTest, StartWithoutTriggerKeyStopPressesOnce) {
    sim::SimInstrument& inst = Open(0x93B0);
    Program(0, false);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 1u);
}

TEST_F(MemoryControlTest, RefusedStartWithTriggerKeyStillStopsTwice) {
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, true);
    inst.Script("PSS", {Reaction::Reply({0}), Reaction::Reply({0})});
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_START_MEMORY);
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(Presses(inst), 2u);
}

TEST_F(MemoryControlTest, TriggerWithoutTriggerKeySendsNothing) {
    sim::SimInstrument& inst = Open(0xA4D0);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    Program(0, false);
    EXPECT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_E_TRIGGER_KEY);
    EXPECT_EQ(Presses(inst), 0u);
    EXPECT_EQ(
        Trace(),
        (std::vector<std::string>{ErrorLine("NorvakLib_TriggerMemory", NORVAKLIB_E_TRIGGER_KEY)}));
}

struct PressCase {
    const char* name;
    bool triggerKey;
    int failWrites;
    bool trigger;  // press the trigger before stopping
    uint32_t triggerResult;
    uint32_t stopResult;
    int stopWrites;  // write attempts of the stop
};

class PressTest : public MemoryControlTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(PressTest, WriteFailures) {
    const PressCase& c = GetParam();
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, c.triggerKey);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    sim::Faults f;
    f.failWrites = c.failWrites;
    inst.SetFaults(f);
    if (c.trigger) {
        EXPECT_EQ(NorvakLib_TriggerMemory(0), c.triggerResult);
    }
    const int before = inst.WriteAttempts();
    EXPECT_EQ(NorvakLib_StopMemory(0), c.stopResult);
    EXPECT_EQ(inst.WriteAttempts() - before, c.stopWrites);
    // Either way nothing is pending afterwards.
    inst.SetFaults(sim::Faults{});
    const int again = inst.WriteAttempts();
    EXPECT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.WriteAttempts() - again, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PressTest,
    ::testing::Values(
        PressCase{"OneFailedWriteIsRepeated", false, 1, false, 0, NORVAKLIB_OK, 2},
        PressCase{"TwoFailedWrites", false, 2, false, 0, NORVAKLIB_E_USB_COMMUNICATION, 2},
        // With the trigger pending the second press is made even after a failed first.
        PressCase{"PendingFirstPressFails", true, 2, false, 0, NORVAKLIB_E_USB_COMMUNICATION, 3},
        PressCase{"PendingBothPressesFail", true, 4, false, 0, NORVAKLIB_E_USB_COMMUNICATION, 4},
        PressCase{"PendingOneFailedWrite", true, 1, false, 0, NORVAKLIB_OK, 3},
        // A failed trigger clears the pending trigger too.
        PressCase{"FailedTriggerIsNotPending", true, 2, true, NORVAKLIB_E_USB_COMMUNICATION,
                  NORVAKLIB_OK, 1}),
    [](const ::testing::TestParamInfo<PressCase>& info) { return info.param.name; });

// ---- status ------------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    std::vector<Reaction> replies;
    uint32_t result;
    uint16_t status;  // 0xCCCC: not written
    size_t sent;
};

class StatusTest : public MemoryControlTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, Decoding) {
    const StatusCase& c = GetParam();
    sim::SimInstrument& inst = Open(0x93B0);
    inst.Script("PSZ", c.replies);
    uint16_t status = 0xCCCC;
    EXPECT_EQ(NorvakLib_GetMemoryStatus(0, &status), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(inst.Commands("PSZ").size(), c.sent);
    EXPECT_EQ(inst.Commands("PSZ")[0].bytes, Text("PSZ"));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StatusTest,
    ::testing::Values(
        StatusCase{"NoRecording", {Reaction::Reply({0, 0x34, 0x12})}, NORVAKLIB_OK, 0xFFFF, 1},
        StatusCase{"Recording", {Reaction::Reply({1, 0x34, 0x12})}, NORVAKLIB_OK, 0x1234, 1},
        StatusCase{
            "AnyNonZeroFirstByte", {Reaction::Reply({0x80, 0xFF, 0x00})}, NORVAKLIB_OK, 0x00FF, 1},
        StatusCase{"ShortReply", {Reaction::Reply({1, 0x34})}, NORVAKLIB_OK, 0x0034, 1},
        StatusCase{
            "StalledOnce", {Reaction::Stall(), Reaction::Reply({2, 5, 0})}, NORVAKLIB_OK, 5, 2},
        StatusCase{"StalledTwice",
                   {Reaction::Stall(), Reaction::Stall()},
                   NORVAKLIB_E_USB_COMMUNICATION,
                   0xCCCC,
                   2}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(MemoryControlTest, UnansweredStatusIsTriedTwice) {
    sim::SimInstrument& inst = Open(0x7140);
    inst.Script("PSZ", {Reaction::None(), Reaction::None()});
    uint16_t status = 0xCCCC;
    const double ms = MillisecondsOf(
        [&] { EXPECT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_E_USB_COMMUNICATION); });
    EXPECT_GE(ms, 2000.0);
    EXPECT_EQ(status, 0xCCCC);
    EXPECT_EQ(inst.Commands("PSZ").size(), 2u);
}

TEST_F(MemoryControlTest, StatusNeedsAPlaceForTheValue) {
    Open(0x7140);
    EXPECT_EQ(NorvakLib_GetMemoryStatus(0, nullptr), NORVAKLIB_E_PARAMETER);
}

// ---- delete ------------------------------------------------------------------------------

struct DeleteCase {
    uint16_t mode;
    uint8_t series;
    uint8_t selector;
};

class DeleteSelectorTest : public MemoryControlTest,
                           public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteSelectorTest, SendsTheSelector) {
    const DeleteCase& c = GetParam();
    sim::SimInstrument& inst = Open(0xA4D0);
    inst.Script("PSD", {Reaction::Reply({0})});
    EXPECT_EQ(NorvakLib_DeleteMemory(0, c.mode, c.series), NORVAKLIB_OK);
    ASSERT_EQ(inst.Commands("PSD").size(), 1u);
    EXPECT_EQ(inst.Commands("PSD")[0].bytes, (Bytes{'P', 'S', 'D', c.selector}));
}

INSTANTIATE_TEST_SUITE_P(Selectors, DeleteSelectorTest,
                         ::testing::Values(DeleteCase{0, 0, 0}, DeleteCase{0, 9, 0},
                                           DeleteCase{1, 0, 1}, DeleteCase{1, 2, 3},
                                           DeleteCase{1, 254, 255}));

TEST_F(MemoryControlTest, DeleteModeOutOfRangeSendsNothing) {
    sim::SimInstrument& inst = Open(0xA4D0);
    ASSERT_EQ(NorvakLib_SetDebugMask(kTraceErrors), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 2, 0), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 0xFFFF, 0), NORVAKLIB_E_PARAMETER);
    // Recording 255 would go out as selector 0, which deletes every recording.
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 1, 255), NORVAKLIB_E_PARAMETER);
    EXPECT_TRUE(inst.Commands("PSD").empty());
    EXPECT_EQ(Trace().size(), 3u);
}

TEST_F(MemoryControlTest, DeleteModeIsCheckedAfterTheRecordingMemory) {
    Open(0x5E0C);
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 2, 0), NORVAKLIB_E_NO_SERIES_SUPPORT);
}

struct DeleteReplyCase {
    const char* name;
    std::vector<Reaction> replies;
    uint32_t result;
    size_t sent;
};

class DeleteReplyTest : public MemoryControlTest,
                        public ::testing::WithParamInterface<DeleteReplyCase> {};

TEST_P(DeleteReplyTest, ZeroFirstByteIsDone) {
    const DeleteReplyCase& c = GetParam();
    sim::SimInstrument& inst = Open(0x7140);
    inst.Script("PSD", c.replies);
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 0, 0), c.result);
    EXPECT_EQ(inst.Commands("PSD").size(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DeleteReplyTest,
    ::testing::Values(DeleteReplyCase{"Done", {Reaction::Reply({0, 9})}, NORVAKLIB_OK, 1},
                      DeleteReplyCase{"RefusedOnce", {Reaction::Reply({1})}, NORVAKLIB_OK, 2},
                      DeleteReplyCase{"RefusedTwice",
                                      {Reaction::Reply({1}), Reaction::Reply({2})},
                                      NORVAKLIB_E_DELETE_MEMORY,
                                      2},
                      DeleteReplyCase{"StalledTwice",
                                      {Reaction::Stall(), Reaction::Stall()},
                                      NORVAKLIB_E_USB_COMMUNICATION,
                                      2},
                      DeleteReplyCase{"RefusedThenStalled",
                                      {Reaction::Reply({1}), Reaction::Stall()},
                                      NORVAKLIB_E_USB_COMMUNICATION,
                                      2},
                      DeleteReplyCase{"StalledThenRefused",
                                      {Reaction::Stall(), Reaction::Reply({1})},
                                      NORVAKLIB_E_DELETE_MEMORY,
                                      2},
                      DeleteReplyCase{"EmptyTransfers",
                                      {Reaction::Reply({}), Reaction::Reply({})},
                                      NORVAKLIB_E_DELETE_MEMORY,
                                      2}),
    [](const ::testing::TestParamInfo<DeleteReplyCase>& info) { return info.param.name; });

TEST_F(MemoryControlTest, UnansweredDeleteIsRefused) {
    sim::SimInstrument& inst = Open(0x7140);
    inst.Script("PSD", {Reaction::None(), Reaction::None()});
    const double ms = MillisecondsOf(
        [] { EXPECT_EQ(NorvakLib_DeleteMemory(0, 1, 0), NORVAKLIB_E_DELETE_MEMORY); });
    EXPECT_GE(ms, 2000.0);
    EXPECT_EQ(inst.Commands("PSD").size(), 2u);
}

// ---- recordings in the virtual instrument ------------------------------------------------

TEST_F(MemoryControlTest, ARecordingBecomesAStoredSeries) {
    sim::SimInstrument& inst = Open(0xA4D0);
    Program(0, false, Params(0x5, 100000, 60));  // channels 0 and 2 every 100 ms for a minute
    WithModel(inst, [](sim::MemoryModel& m) {
        m.SetSignal(0, sim::ChannelSignal{500, 0});
        m.SetSignal(2, sim::ChannelSignal{-10, 3});
        m.AdvanceTime(7000000);
    });
    uint16_t status = 0;
    ASSERT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_OK);
    EXPECT_EQ(status, 0xFFFF);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    WithModel(inst, [](sim::MemoryModel& m) { m.AdvanceTime(2550000); });
    ASSERT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_OK);
    EXPECT_EQ(status, 25);  // records taken so far
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_OK);
    EXPECT_EQ(status, 0xFFFF);
    const Bytes written = memory::LastSentBlock(inst);
    WithModel(inst, [&](sim::MemoryModel& m) {
        ASSERT_EQ(m.Series().size(), 1u);
        const sim::StoredSeries& s = m.Series()[0];
        EXPECT_EQ(s.parameterBlock, written);
        EXPECT_EQ(s.channelMask, 0x5u);
        EXPECT_EQ(s.scanIntervalUs, 100000u);
        EXPECT_EQ(s.parameters.memoryTimeS, 60u);
        EXPECT_EQ(s.startUs, 7000000u);
        EXPECT_EQ(s.channels, (std::vector<unsigned>{0, 2}));
        ASSERT_EQ(s.RecordCount(), 25u);
        ASSERT_EQ(s.samples.size(), 2u);
        for (size_t k = 0; k < 25; ++k) {
            EXPECT_EQ(s.samples[0][k], 500);
            EXPECT_EQ(s.samples[1][k], -10 + 3 * static_cast<int32_t>(k));
        }
    });
}

TEST_F(MemoryControlTest, ARecordingEndsWhenItsMemoryTimeIsUsed) {
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, false, Params(0x3, 1000000, 120));
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    WithModel(inst, [](sim::MemoryModel& m) { m.AdvanceTime(3600000000ull); });
    uint16_t status = 0;
    ASSERT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_OK);
    EXPECT_EQ(status, 0xFFFF);
    WithModel(inst, [](sim::MemoryModel& m) {
        ASSERT_EQ(m.Series().size(), 1u);
        EXPECT_EQ(m.Series()[0].RecordCount(), 120u);
        // Without a signal of its own, channel c reads 1000 * c + k.
        EXPECT_EQ(m.Series()[0].samples[1][119], 1119);
    });
}

TEST_F(MemoryControlTest, ATriggerKeyRecordingBeginsAtTheTrigger) {
    sim::SimInstrument& inst = Open(0x93B0);
    Program(0, true, Params(0x1, 500000, 600));
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    WithModel(inst, [](sim::MemoryModel& m) { m.AdvanceTime(5000000); });
    uint16_t status = 0xCCCC;
    ASSERT_EQ(NorvakLib_GetMemoryStatus(0, &status), NORVAKLIB_OK);
    EXPECT_EQ(status, 0);  // waiting: a recording runs, with nothing taken yet
    ASSERT_EQ(NorvakLib_TriggerMemory(0), NORVAKLIB_OK);
    WithModel(inst, [](sim::MemoryModel& m) { m.AdvanceTime(3000000); });
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    WithModel(inst, [](sim::MemoryModel& m) {
        ASSERT_EQ(m.Series().size(), 1u);
        EXPECT_EQ(m.Series()[0].startUs, 5000000u);
        EXPECT_EQ(m.Series()[0].RecordCount(), 6u);
        EXPECT_EQ(m.Series()[0].scanIntervalUs, 500000u);
    });
}

TEST_F(MemoryControlTest, DeleteRemovesStoredSeries) {
    sim::SimInstrument& inst = Open(0x7140);
    Program(0, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
        WithModel(inst, [](sim::MemoryModel& m) { m.AdvanceTime(10000000); });
        ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    }
    auto starts = [&] {
        return WithModel(inst, [](sim::MemoryModel& m) {
            std::vector<uint64_t> s;
            for (const sim::StoredSeries& series : m.Series()) s.push_back(series.startUs);
            return s;
        });
    };
    ASSERT_EQ(starts(), (std::vector<uint64_t>{0, 10000000, 20000000}));
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 1, 1), NORVAKLIB_OK);
    EXPECT_EQ(starts(), (std::vector<uint64_t>{0, 20000000}));
    // No series 2 any more: the instrument refuses, twice.
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 1, 2), NORVAKLIB_E_DELETE_MEMORY);
    EXPECT_EQ(inst.Commands("PSD").size(), 3u);
    EXPECT_EQ(NorvakLib_DeleteMemory(0, 0, 0), NORVAKLIB_OK);
    EXPECT_TRUE(starts().empty());
}

TEST_F(MemoryControlTest, TheInstrumentRefusesAStartWhileRecording) {
    sim::SimInstrument& inst = Open(0xA4D0);
    Program(0, false);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_E_START_MEMORY);
    EXPECT_EQ(inst.Commands("PSS").size(), 3u);
    // And a write of new parameters.
    const MemoryParameters p = Params(0x3);
    EXPECT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_E_PROGRAM_CHANNEL);
}

}  // namespace
}  // namespace norvak::test
