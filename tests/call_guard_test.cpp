// The call guard: serialising calls in thread-safe mode, its wait and its trace lines.
#include <atomic>
#include <optional>
#include <thread>

#include "fixture.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;

class CallGuardTest : public LibraryTest {
protected:
    // An IoWrite on another thread that holds the guard until the test opens
    // `writeGate_`: the instrument takes the write only then.
    void StartHeldWrite() {
        instrument_->SetResponder([this](const Bytes& command) -> std::optional<Reaction> {
            if (command.size() == 4 && command[0] == 'P' && command[1] == 'G') writeGate_.Hold();
            return std::nullopt;
        });
        writer_ = std::thread([this] {
            const uint8_t bytes[] = {'P', 'G', 'S', 'R'};
            writerResult_ = NorvakLib_IoWrite(0, bytes, sizeof bytes);
            writerDone_ = true;
        });
        // The writer holds the guard once the instrument holds its write.
        ASSERT_TRUE(writeGate_.WaitHeld());
    }
    void SetUpInstrument(bool threadSafe) {
        if (threadSafe) {
            ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
            ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
        }
        instrument_ = &Attach(0x7140);
        Connect();
    }
    void TearDown() override {
        writeGate_.Open();
        if (writer_.joinable()) writer_.join();
        LibraryTest::TearDown();
    }

    sim::SimInstrument* instrument_ = nullptr;
    std::thread writer_;
    std::atomic<uint32_t> writerResult_{0xFFFFFFFF};
    std::atomic<bool> writerDone_{false};
    Gate writeGate_;
};

TEST_F(CallGuardTest, ThreadSafeCallGivesUpAfterTwoSecondsOfWaiting) {
    SetUpInstrument(true);
    StartHeldWrite();
    uint16_t count = 77;
    uint32_t result = 0;
    const double ms = MillisecondsOf([&] { result = NorvakLib_GetNumberOfDevices(&count); });
    EXPECT_EQ(result, NORVAKLIB_E_GUARD_TIMEOUT);
    EXPECT_EQ(count, 77u);
    EXPECT_GE(ms, 2000.0);
    EXPECT_FALSE(writerDone_);  // the holder still holds it
    writeGate_.Open();
    writer_.join();
    EXPECT_EQ(writerResult_, NORVAKLIB_OK);
    // Released by its holder: the next call goes through at once.
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(CallGuardTest, ThreadSafeCallWaitsForAShortHolder) {
    SetUpInstrument(true);
    StartHeldWrite();
    // The holder leaves once this caller has begun to wait for it.
    std::atomic<int> waits{0};
    sim_.SetSleepHook([&](uint32_t) {
        ++waits;
        writeGate_.Open();
    });
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_GE(waits.load(), 1);  // it only got the guard after the holder left
    sim_.SetSleepHook(nullptr);
}

TEST_F(CallGuardTest, NormalModeNeverWaits) {
    SetUpInstrument(false);
    StartHeldWrite();
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(writerDone_);  // answered while the other call was still inside
    writeGate_.Open();
}

TEST_F(CallGuardTest, ManyThreadsInThreadSafeModeTakeTurns) {
    SetUpInstrument(true);
    constexpr int kThreads = 8;
    constexpr int kCalls = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const uint8_t bytes[] = {'X', static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                if (NorvakLib_IoWrite(0, bytes, sizeof bytes) != NORVAKLIB_OK) ++failures;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    // Every command arrived whole: the shared command buffer was never overwritten
    // by another caller in the middle of a write.
    int seen = 0;
    for (const sim::CommandRecord& c : instrument_->Commands()) {
        if (c.bytes.size() == 3 && c.bytes[0] == 'X') ++seen;
    }
    EXPECT_EQ(seen, kThreads * kCalls);
}

TEST_F(CallGuardTest, TracesItsWaitLines) {
    SetUpInstrument(false);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0080), NORVAKLIB_OK);
    sim_.ClearTrace();
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_THAT(Trace(), ElementsAre("Wait kzLibFunctionActive ", "EndOfWait "));
}

}  // namespace
}  // namespace norvak::test
