// Connect, Disconnect and Close while online mode streams, also after the instrument was
// unplugged: no thread goes on with handles closed under it, and the session can always
// be closed afterwards.
#include <atomic>

#include "online_support.h"

namespace norvak::test {
namespace {

// The event flag, which the acquisition thread writes.
uint32_t FlagValue(uint32_t& flag) { return std::atomic_ref<uint32_t>(flag).load(); }

using LifecycleTest = OnlineTest;

enum class Call { kConnect, kDisconnect };

struct StreamCase {
    const char* what;
    uint32_t rate;  // 100: normal online mode, below 10: high-speed
    bool unplug;
    Call call;
    uint32_t callResult;
};

// The commands of `inst` in the order they arrived.
std::vector<std::string> Mnemonics(const sim::SimInstrument& inst) {
    std::vector<std::string> m;
    for (const sim::CommandRecord& c : inst.Commands()) m.push_back(c.Mnemonic());
    return m;
}

TEST_F(LifecycleTest, ConnectOrDisconnectWhileStreamingEndsOnlineModeFirst) {
    const StreamCase cases[] = {
        {"connect while streaming", 100, false, Call::kConnect, NORVAKLIB_OK},
        {"disconnect while streaming", 100, false, Call::kDisconnect, NORVAKLIB_OK},
        {"connect after an unplug while streaming", 100, true, Call::kConnect,
         NORVAKLIB_E_NO_INSTRUMENT},
        {"disconnect after an unplug while streaming", 100, true, Call::kDisconnect, NORVAKLIB_OK},
        {"connect while high-speed streams", 5, false, Call::kConnect, NORVAKLIB_OK},
        {"connect after an unplug while high-speed streams", 5, true, Call::kConnect,
         NORVAKLIB_E_NO_INSTRUMENT},
    };
    sim::SimInstrument& inst = Online(0x7140);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        inst.SetPlugged(true);
        ConnectAndIdentify();
        OnlineChannelConfiguration config;
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ONLINE), NORVAKLIB_OK);
        sim_.ClearTrace();
        uint32_t flag = 0;
        ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x1, c.rate, 0, &flag, nullptr), NORVAKLIB_OK);
        ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) != 0; }));
        if (c.unplug) inst.SetPlugged(false);
        inst.ClearCommands();

        const uint32_t result = c.call == Call::kConnect ? NorvakLib_Connect(0) : NorvakLib_Disconnect();
        EXPECT_EQ(result, c.callResult);
        // The thread had ended before the call returned.
        const std::string ended = c.rate < 10 ? "Online Thread (Bulk) is ended" : "Online Thread is ended";
        EXPECT_TRUE(TraceHas(ended));
        if (!c.unplug) {
            // The stop reached the instrument before anything else of the call.
            const std::vector<std::string> m = Mnemonics(inst);
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(m.front(), "B");
            if (c.call == Call::kConnect) {
                EXPECT_EQ(m.back(), "W");
            }
        }
        // Online mode is over: nothing refuses the close, and nothing reads any more.
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        const int reads = inst.ReadAttempts();
        sim_.SleepVirtual(200);
        EXPECT_EQ(inst.ReadAttempts(), reads);
        EXPECT_EQ(sim_.ClosedHandleRequests(), 0u);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    }
}

TEST_F(LifecycleTest, UnpluggedWhileStreamingTheHostIsNeverLockedOut) {
    // The host's way out of the issue it met: connect fails, the stop cannot reach the
    // slot any more, the disconnect succeeds, and the close must succeed too.
    sim::SimInstrument& inst = Online(0x7140);
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 100, nullptr, nullptr), NORVAKLIB_OK);
    inst.SetPlugged(false);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    // Plugged back in, the instrument streams again.
    inst.SetPlugged(true);
    ConnectAndIdentify();
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x1, 100, &flag, nullptr), NORVAKLIB_OK);
    EXPECT_TRUE(WaitFor([&] { return FlagValue(flag) != 0; }));
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
}

TEST_F(LifecycleTest, ConnectWhileStreamingOnTheSecondSlotStopsItThere) {
    sim::SimInstrument& first = Attach(0x7140);
    sim::SimInstrument& second = Attach(0x7140);
    ConnectAndIdentify();
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(1, &config), NORVAKLIB_OK);
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_StartOnlineMode(1, 0x1, 100, &flag, nullptr), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([&] { return FlagValue(flag) != 0; }));
    first.ClearCommands();
    second.ClearCommands();
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_THAT(Mnemonics(second), ::testing::ElementsAre("B"));
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    const int reads = second.ReadAttempts();
    sim_.SleepVirtual(200);
    EXPECT_EQ(second.ReadAttempts(), reads);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

}  // namespace
}  // namespace norvak::test
