// Online streaming end to end on the virtual instrument: normal, high-speed and raw
// mode, the event flag and handler, the stop in every state, disconnect and unplug
// while streaming, and sequence-checked streams of many transfers.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "online_support.h"

namespace norvak::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

constexpr uint32_t kTransfers = 10000;

// What the event handler received; the handler runs on the library's thread.
struct HandlerLog {
    std::mutex mutex;
    std::vector<uint16_t> counts;
    std::vector<float> values;
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        counts.clear();
        values.clear();
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return counts.size();
    }
};
HandlerLog gHandler;

void NORVAKLIB_CALL RecordValues(uint16_t count, const float* values) {
    std::lock_guard<std::mutex> lock(gHandler.mutex);
    gHandler.counts.push_back(count);
    // Two values per record in the tests that install it.
    gHandler.values.insert(gHandler.values.end(), values, values + 2 * count);
}

uint32_t FlagValue(uint32_t& flag) {
    return std::atomic_ref<uint32_t>(flag).load();
}

class StreamTest : public OnlineTest {
protected:
    // A 0x93B0 whose first channels deliver float readings (no conversion), so a
    // high-speed value is its reading bit for bit.
    sim::SimInstrument& FloatChannels() {
        sim::SimInstrument& inst = Attach(0x93B0);
        Channels(inst, [](sim::ChannelsModel& m) {
            for (unsigned ch = 0; ch < 12; ++ch) m.channels[ch].sensorType = 0;
        });
        ConnectAndIdentify();
        OnlineChannelConfiguration config;
        EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
        return inst;
    }
    static void Sequence(sim::SimInstrument& inst, unsigned channels, uint32_t maxBytes,
                         bool fast) {
        Model(inst, [&](sim::OnlineFeature& f) {
            f.signals.assign(channels, sim::Signal::Sequence());
            f.maxTransferBytes = maxBytes;
            f.fast = fast;
            f.sequence = 0;
        });
    }
};

TEST_F(StreamTest, NormalModeDeliversTheInstrumentsValuesAtItsInterval) {
    sim::SimInstrument& inst = Online(0x7140);  // value format 1
    Model(inst, [](sim::OnlineFeature& f) {
        f.signals = {sim::Signal::Ramp(1.25, 0.5), sim::Signal::Constant(-42.0)};
    });
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x3, 10, 0, &flag, nullptr), NORVAKLIB_OK);
    std::vector<float> got;
    ASSERT_TRUE(WaitFor([&] {
        if (FlagValue(flag) == 0) return false;
        std::atomic_ref<uint32_t>(flag).store(0);
        float values[200];
        uint16_t count = 0;
        while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK)
            got.insert(got.end(), values, values + 2 * count);
        return got.size() >= 40;
    }));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    for (size_t r = 0; r < got.size() / 2; ++r) {
        EXPECT_FLOAT_EQ(got[2 * r], 1.25f + 0.5f * static_cast<float>(r)) << "record " << r;
        EXPECT_FLOAT_EQ(got[2 * r + 1], -42.0f) << "record " << r;
    }
    EXPECT_TRUE(TraceHas("Online Thread is started"));
    EXPECT_TRUE(TraceHas("Online Thread is ended"));
    // The instrument measured once per 10 ms: 20 records take at least 190 ms.
    const auto s = inst.Commands("S");
    ASSERT_EQ(s.size(), 1u);
    const uint64_t elapsedUs = inst.Commands("B").back().timeUs - s[0].timeUs;
    EXPECT_GE(elapsedUs, 190000u);
}

TEST_F(StreamTest, EventFlagIsSetAgainAfterEachTransfer) {
    Online(0x5E0C);
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 10, &flag, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) == 1; }));
    std::atomic_ref<uint32_t>(flag).store(0);
    ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) == 1; }));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    // After the stop the library no longer touches the flag.
    std::atomic_ref<uint32_t>(flag).store(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(FlagValue(flag), 0u);
}

TEST_F(StreamTest, EventHandlerReceivesTheDecodedValues) {
    sim::SimInstrument& inst = Online(0x5E0C);
    Model(inst, [](sim::OnlineFeature& f) {
        f.signals = {sim::Signal::Ramp(0, 1), sim::Signal::Constant(7.5)};
    });
    gHandler.Clear();
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 10, nullptr, RecordValues), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return gHandler.Calls() >= 3; }));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    const size_t calls = gHandler.Calls();
    std::lock_guard<std::mutex> lock(gHandler.mutex);
    ASSERT_GE(gHandler.values.size(), 6u);
    for (size_t r = 0; r < gHandler.values.size() / 2; ++r) {
        EXPECT_FLOAT_EQ(gHandler.values[2 * r], static_cast<float>(r));
        EXPECT_FLOAT_EQ(gHandler.values[2 * r + 1], 7.5f);
    }
    // The handler consumed every transfer; none waits for the caller.
    float v[8];
    uint16_t count = 9;
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_E_NO_ONLINE_VALUES);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(gHandler.counts.size(), calls);
}

std::atomic<int> gStopsFromHandler{0};
void NORVAKLIB_CALL StopFromHandler(uint16_t, const float*) {
    if (gStopsFromHandler++ == 0) NorvakLib_StopOnlineMode(0);
}

TEST_F(StreamTest, StopFromTheEventHandlerNeitherHangsNorCrashes) {
    sim::SimInstrument& inst = Online(0x5E0C);
    gStopsFromHandler = 0;
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 10, nullptr, StopFromHandler), NORVAKLIB_OK);
    // The thread cannot wait for itself: it ends when the handler returns.
    ASSERT_TRUE(WaitFor([&] { return TraceHas("Online Thread is ended"); }));
    EXPECT_EQ(gStopsFromHandler.load(), 1);
    EXPECT_EQ(inst.Commands("B").size(), 1u);
    // The next stop joins it and releases what is left.
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 10, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
}

TEST_F(StreamTest, FiniteHighSpeedRunEndsWithAShortTransfer) {
    sim::SimInstrument& inst = FloatChannels();
    Sequence(inst, 3, 4000, false);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    // 300 records of channels 0, 1 and 2, one every 1 ms.
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x7, 1, 300, nullptr, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return TraceHas("Online Thread (Bulk) is ended"); }));
    // Online mode ended by itself: a new start would be accepted, the session may close.
    uint32_t expected = 0;
    float values[1000];
    uint16_t count = 0;
    uint32_t records = 0;
    while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK) {
        for (unsigned i = 0; i < 3u * count; ++i) ASSERT_EQ(BitsOf(values[i]), expected++);
        records += count;
    }
    EXPECT_EQ(records, 300u);
    EXPECT_TRUE(TraceHas("Online Thread (Bulk) is started"));
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("B").size(), 1u);
}

TEST_F(StreamTest, BlocksOfAFinishedRunStayReadableUntilTheStop) {
    sim::SimInstrument& inst = FloatChannels();
    Sequence(inst, 2, 80, true);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x3, 2, 100, nullptr, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return TraceHas("Online Thread (Bulk) is ended"); }));
    float values[64];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetOnlineValues(0, values, sizeof values, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 10u);  // 80 bytes: ten records of two readings
    EXPECT_EQ(BitsOf(values[0]), 0u);
    // Online mode is off: a new start is accepted and the session may close.
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 20, nullptr, nullptr), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x3, 2, 100, nullptr, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return TraceCount("Online Thread (Bulk) is ended") == 2; }));
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(StreamTest, ChannelNineSharesTheReadingOfChannelEight) {
    sim::SimInstrument& inst = FloatChannels();
    // Two records (the readings of channels 0 and 8) per transfer.
    Sequence(inst, 12, 16, true);
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x301, 2, 50, nullptr, nullptr), NORVAKLIB_OK);
    std::vector<std::vector<uint32_t>> transfers;
    ASSERT_TRUE(WaitFor([&] {
        float values[1000];
        uint16_t count = 0;
        while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK) {
            // Channel 9 takes the reading of the channel 8 before it. A transfer ends
            // after the last channel 8: five values, counted as 5 / (3 - 1) records.
            EXPECT_EQ(count, 2u);
            std::vector<uint32_t> t;
            for (unsigned i = 0; i < 5; ++i) t.push_back(BitsOf(values[i]));
            transfers.push_back(t);
        }
        return transfers.size() >= 25;
    }));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    for (uint32_t t = 0; t < transfers.size(); ++t) {
        const uint32_t b = 4 * t;
        EXPECT_EQ(transfers[t], (std::vector<uint32_t>{b, b + 1, b + 1, b + 2, b + 3}))
            << "transfer " << t;
    }
}

TEST_F(StreamTest, StopWhileAReadBlocks) {
    sim::SimInstrument& inst = FloatChannels();
    for (uint32_t rate : {5u, 10u}) {
        SCOPED_TRACE(rate);
        const std::string ended =
            rate < 10 ? "Online Thread (Bulk) is ended" : "Online Thread is ended";
        ASSERT_EQ(NorvakLib_SetDebugMask(0x0018), NORVAKLIB_OK);
        inst.ClearCommands();
        ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, rate, nullptr, nullptr), NORVAKLIB_OK);
        // The instrument goes quiet: the thread waits in its read (its timeout is the
        // 2000 ms of the channel list read, or the 500 ms of the high-speed start).
        Model(inst, [](sim::OnlineFeature& f) { f.stream.mode = sim::StreamMode::kIdle; });
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        sim_.ClearTrace();
        const double ms =
            MillisecondsOf([] { ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK); });
        std::printf("stop while a read blocks (rate %u): %.2f ms\n", rate, ms);
        const auto trace = Trace();
        // The thread ended within the stop, before the transfers were released.
        const auto end = std::find(trace.begin(), trace.end(), ended);
        const auto test = std::find(trace.begin(), trace.end(), "Test if Thread still active");
        const auto release = std::find(trace.begin(), trace.end(), "Handle pRead list");
        ASSERT_NE(end, trace.end());
        ASSERT_NE(release, trace.end());
        EXPECT_LT(test, release);
        EXPECT_LT(end, release);
        EXPECT_EQ(inst.Commands("B").size(), 1u);
    }
}

TEST_F(StreamTest, DisconnectStopsEverySlotFromTheLastDown) {
    sim::SimInstrument& first = Attach(0x5E0C);
    sim::SimInstrument& second = Attach(0x5E0C);
    ConnectAndIdentify();
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(1, &config), NORVAKLIB_OK);
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_StartOnlineMode(1, 0x1, 10, &flag, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) == 1; }));
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_TRUE(TraceHas("Online Thread is ended"));
    const auto b1 = second.Commands("B");
    const auto b0 = first.Commands("B");
    ASSERT_EQ(b1.size(), 1u);
    ASSERT_EQ(b0.size(), 1u);
    EXPECT_LE(b1[0].timeUs, b0[0].timeUs);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

TEST_F(StreamTest, StopWhileNothingRuns) {
    sim::SimInstrument& inst = Online(0x7140);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0008), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("B").back().bytes, Text("B"));
    const auto trace = Trace();
    EXPECT_THAT(trace, Contains("Test if Thread still active"));
    EXPECT_EQ(TraceCount("Handle pRead list"), 1u);
    EXPECT_EQ(TraceCount("Wait on End of Thread"), 0u);
    float v[4];
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_E_NO_ONLINE_VALUES);
    EXPECT_EQ(NorvakLib_StopOnlineMode(1), NORVAKLIB_E_NO_SUCH_SLOT);
}

TEST_F(StreamTest, StopThatCannotWriteItsCommand) {
    sim::SimInstrument& inst = Online(0x7140);
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 10, nullptr, nullptr), NORVAKLIB_OK);
    sim::Faults f;
    f.failWrites = 5;
    inst.SetFaults(f);
    sim_.ClearTrace();
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_E_USB_COMMUNICATION);
    // Five attempts, each traced whatever the mask holds.
    EXPECT_EQ(TraceCount("rc= 0   GetlastError: 0xE0000201"), 5u);
    EXPECT_THAT(inst.Commands("B"), IsEmpty());
    // Online mode is off all the same, and the thread has ended.
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(StreamTest, DisconnectWhileStreaming) {
    sim::SimInstrument& inst = FloatChannels();
    Sequence(inst, 2, 4000, false);
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 4, &flag, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) == 1; }));
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("B").size(), 1u);
    EXPECT_TRUE(TraceHas("Online Thread (Bulk) is ended"));
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(StreamTest, UnplugWhileStreaming) {
    for (uint32_t rate : {10u, 4u}) {
        SCOPED_TRACE(rate);
        sim::SimInstrument& inst = FloatChannels();
        Sequence(inst, 2, 4000, false);
        uint32_t flag = 0;
        ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, rate, &flag, nullptr), NORVAKLIB_OK);
        ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) == 1; }));
        inst.SetPlugged(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The stop command cannot reach the instrument; online mode ends all the same.
        EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_E_USB_COMMUNICATION);
        // What was received before the unplug is still there, in order.
        float values[1000];
        uint16_t count = 0;
        uint32_t expected = 0;
        while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK) {
            for (unsigned i = 0; i < 2u * count; ++i, ++expected) {
                if (rate >= 10)
                    ASSERT_EQ(values[i], static_cast<float>(expected % 100000));
                else
                    ASSERT_EQ(BitsOf(values[i]), expected);
            }
        }
        EXPECT_GT(expected, 0u);
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    }
}

TEST_F(StreamTest, SequenceCheckedHighSpeedStream) {
    sim::SimInstrument& inst = FloatChannels();
    // Four readings of 4 bytes per record, four records per transfer.
    Sequence(inst, 4, 64, true);
    const uint32_t records = 4 * kTransfers;
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0xF, 5, records, nullptr, nullptr), NORVAKLIB_OK);
    uint32_t expected = 0;
    uint32_t transfers = 0;
    float values[1000];
    uint16_t count = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            while (NorvakLib_GetOnlineValues(0, values, sizeof values, &count) == NORVAKLIB_OK) {
                ++transfers;
                for (unsigned i = 0; i < 4u * count; ++i)
                    if (BitsOf(values[i]) != expected++) return true;
            }
            return expected >= 4 * records;
        },
        120.0));
    EXPECT_EQ(expected, 4 * records);
    EXPECT_EQ(transfers, kTransfers);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    Model(inst, [&](sim::OnlineFeature& f) { EXPECT_EQ(f.stream.transfersSent, kTransfers + 1); });
}

TEST_F(StreamTest, SequenceCheckedRawStream) {
    sim::SimInstrument& inst = Online(0x7140);
    // Records of four 4-byte readings, two records per transfer, as fast as read.
    Sequence(inst, 4, 32, true);
    ASSERT_EQ(NorvakLib_StartRawOnlineMode(0, 4, 16, 0, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("AO").back().bytes, (Bytes{'A', 'O', 4, 0}));
    uint32_t expected = 0;
    uint32_t transfers = 0;
    uint8_t buffer[4002];
    uint16_t count = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            while (NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count) == NORVAKLIB_OK) {
                ++transfers;
                if (count != 2) return true;
                for (unsigned i = 0; i < 8; ++i)
                    if (U32At(buffer + 4 * i) != expected++) return true;
            }
            return transfers >= kTransfers;
        },
        120.0));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_GE(transfers, kTransfers);
    EXPECT_EQ(expected, 8 * transfers);
}

TEST_F(StreamTest, SequenceCheckedNormalStream) {
    sim::SimInstrument& inst = Online(0x7140);  // value format 1: numbers modulo 10000
    Sequence(inst, 2, 4000, false);
    // The library reads every 50 ms of the instrument's clock; run that clock fast.
    sim_.SetClockRate(200);
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 10, nullptr, nullptr), NORVAKLIB_OK);
    uint32_t expected = 0;
    uint32_t transfers = 0;
    // A transfer of up to 4000 bytes holds up to 1333 values.
    std::vector<float> values(4096);
    uint16_t count = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            while (NorvakLib_GetOnlineValues(0, values.data(), 16384, &count) == NORVAKLIB_OK) {
                ++transfers;
                for (unsigned i = 0; i < 2u * count; ++i)
                    if (values[i] != static_cast<float>(expected++ % 10000)) {
                        ADD_FAILURE() << "value " << expected - 1 << " read as " << values[i];
                        return true;
                    }
            }
            return transfers >= kTransfers;
        },
        240.0));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    sim_.SetClockRate(1);
    EXPECT_GE(transfers, kTransfers);
    uint64_t sent = 0;
    Model(inst, [&](sim::OnlineFeature& f) { sent = f.sequence; });
    // Every value sent was read, once and in order (the last transfer may have been
    // read by the thread after the test stopped counting and released by the stop).
    EXPECT_LE(expected, sent);
    EXPECT_GT(expected, 0u);
}

}  // namespace
}  // namespace norvak::test
