// Stress: many caller threads on six virtual instruments. In thread-safe mode 16 threads
// make mixed calls at once; the instruments count any exchange that overlaps another
// (none may), and every result is the one the same call gives alone or the guard's
// timeout. In normal mode the caller serialises its own threads, as the library asks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "reliability_util.h"

namespace norvak::test {
namespace {

// The read-only calls of the mix: each gives the same result whenever it runs alone.
using MixCall = uint32_t (*)(uint16_t slot);

uint32_t Identify(uint16_t slot) {
    DeviceParameterRecord r;
    return NorvakLib_GetDeviceParameter(slot, &r);
}
uint32_t ReadChannel(uint16_t slot) {
    ChannelParameters p;
    return NorvakLib_GetChannelParameter2(slot, 1, &p);
}
uint32_t ReadFilters(uint16_t slot) {
    FilterParameters f;
    return NorvakLib_GetFilterParameter(slot, &f);
}
uint32_t ReadMemory(uint16_t slot) {
    MemoryParameters m;
    return NorvakLib_GetMemoryParameter(slot, &m);
}
uint32_t OnlineList(uint16_t slot) {
    OnlineChannelConfiguration c;
    return NorvakLib_GetOnlineChannelConfiguration(slot, &c);
}
uint32_t MemoryStatus(uint16_t slot) {
    uint16_t status = 0;
    return NorvakLib_GetMemoryStatus(slot, &status);
}
uint32_t Refresh(uint16_t slot) {
    uint64_t value = 0;
    return NorvakLib_AXSR_Refresh(slot, &value);
}
uint32_t Takt(uint16_t slot) {
    float takt = 0;
    return NorvakLib_GetDeviceTakt(slot, &takt);
}
uint32_t Count(uint16_t) {
    uint16_t count = 0;
    return NorvakLib_GetNumberOfDevices(&count);
}
uint32_t ErrorText(uint16_t) {
    char text[64];
    return NorvakLib_GetErrorTextE(NORVAKLIB_E_USB_COMMUNICATION, text, sizeof text);
}

constexpr MixCall kMix[] = {Identify, ReadChannel, ReadFilters, ReadMemory, MemoryStatus,
                            Refresh,  Takt,        Count,       ErrorText,  OnlineList};
constexpr size_t kMixSize = sizeof kMix / sizeof kMix[0];

// The instruments' clock runs this many times faster than real time, and only as fast:
// many callers wait at once here, and a clock that each waiting caller moved on would let
// the exchange in progress time out before it had read its reply.
constexpr uint32_t kStressClockRate = 10;

class StressTest : public LibraryTest {
protected:
    void AttachSix() {
        for (uint16_t type : kFamilies) Attach(type).SetOverlapDetection(true);
    }
    // The result each call of the mix gives alone, on each slot.
    std::map<std::pair<size_t, uint16_t>, uint32_t> Baseline() {
        std::map<std::pair<size_t, uint16_t>, uint32_t> expected;
        for (size_t c = 0; c < kMixSize; ++c)
            for (uint16_t slot = 0; slot < 6; ++slot) expected[{c, slot}] = kMix[c](slot);
        return expected;
    }
    void ExpectNoOverlaps() {
        for (size_t i = 0; i < sim_.InstrumentCount(); ++i)
            EXPECT_EQ(sim_.Instrument(i).Overlaps(), 0) << "instrument " << i;
    }
};

TEST_F(StressTest, SixteenThreadsInThreadSafeModeNeverOverlapAnExchange) {
    const uint32_t calls = SizeFromEnvironment("NORVAK_STRESS_CALLS", 50);
    AttachSix();
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    ConnectAndIdentify();
    // The guard's 2000 polls stay long enough for a queue of 16 callers most of the
    // time, and its timeout is an allowed result.
    sim_.SetClockRate(kStressClockRate);
    const auto expected = Baseline();

    std::atomic<uint32_t> wrong{0}, done{0}, guardTimeouts{0};
    std::mutex reportMu;
    std::vector<std::string> reports;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            uint32_t state = 0x9E3779B9u * (t + 1);
            for (uint32_t i = 0; i < calls; ++i) {
                state = state * 1664525u + 1013904223u;
                const size_t c = (state >> 8) % kMixSize;
                const uint16_t slot = static_cast<uint16_t>((state >> 16) % 6);
                const uint32_t r = kMix[c](slot);
                if (r == NORVAKLIB_E_GUARD_TIMEOUT) {
                    ++guardTimeouts;
                } else if (r != expected.at({c, slot})) {
                    if (++wrong <= 10) {
                        std::lock_guard<std::mutex> lock(reportMu);
                        reports.push_back("call " + std::to_string(c) + " slot " +
                                          std::to_string(slot) + ": " + std::to_string(r));
                    }
                }
                ++done;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), 16 * calls);
    EXPECT_EQ(wrong.load(), 0u) << ::testing::PrintToString(reports);
    // Waiting callers all move the shared driver clock on, so the guard's 2000 polls can
    // run out for many of 16 queued callers (its documented timeout); most machines see a
    // few, a slow one (Wine) more, but a good share of the calls always gets its turn.
    EXPECT_GT(done.load() - guardTimeouts.load(), done.load() / 10);
    ExpectNoOverlaps();
    // Still usable: every slot answers alone as before.
    for (uint16_t slot = 0; slot < 6; ++slot) EXPECT_EQ(Identify(slot), NORVAKLIB_OK);
}

// The channel table is shared by the slots: a record read in thread-safe mode is the
// record of the slot asked for, whole, however other threads read other slots meanwhile.
TEST_F(StressTest, ChannelRecordsStayWholeUnderThreadSafeCallers) {
    const uint32_t calls = SizeFromEnvironment("NORVAK_STRESS_CALLS", 50);
    Attach(0x93B0);
    Attach(0xA4D0);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    ConnectAndIdentify();
    sim_.SetClockRate(kStressClockRate);
    ChannelParameters alone[2];
    for (uint16_t slot = 0; slot < 2; ++slot)
        ASSERT_EQ(NorvakLib_GetChannelParameter2(slot, 1, &alone[slot]), NORVAKLIB_OK);
    ASSERT_NE(std::memcmp(&alone[0], &alone[1], sizeof alone[0]), 0);
    std::atomic<uint32_t> torn{0}, read{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < calls; ++i) {
                const uint16_t slot = static_cast<uint16_t>((i + t) % 2);
                ChannelParameters p;
                const uint32_t r = NorvakLib_GetChannelParameter2(slot, 1, &p);
                if (r == NORVAKLIB_E_GUARD_TIMEOUT) continue;
                ++read;
                if (r != NORVAKLIB_OK || std::memcmp(&p, &alone[slot], sizeof p) != 0) ++torn;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(read.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

// Writers beside readers in thread-safe mode: channel settings and filter settings
// written back unchanged while other threads read them, and raw actual values read on
// a third instrument. Every read sees the settings whole and every call succeeds (or
// meets the guard's timeout); the shared records and buffers are never touched by two
// callers at once (the race detector of the thread-sanitizer build watches).
TEST_F(StressTest, WritersBesideReadersInThreadSafeMode) {
    const uint32_t calls = SizeFromEnvironment("NORVAK_STRESS_CALLS", 50);
    Attach(0x93B0).SetOverlapDetection(true);
    Attach(0xA4D0).SetOverlapDetection(true);
    Attach(0x5E0C).SetOverlapDetection(true);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    ConnectAndIdentify();
    sim_.SetClockRate(kStressClockRate);
    // What is written is what was read after one write: writing it again changes nothing.
    ChannelParameters channel;
    ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 1, &channel), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetChannelParameter2(0, 1, &channel), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 1, &channel), NORVAKLIB_OK);
    FilterParameters filters[2];
    for (uint16_t slot = 0; slot < 2; ++slot)
        ASSERT_EQ(NorvakLib_GetFilterParameter(slot, &filters[slot]), NORVAKLIB_OK);
    ASSERT_NE(std::memcmp(&filters[0], &filters[1], sizeof filters[0]), 0);
    uint8_t rawAlone[64];
    uint16_t rawCount = 0;
    ASSERT_EQ(NorvakLib_GetActualRawValues(2, rawAlone, sizeof rawAlone, &rawCount), NORVAKLIB_OK);

    std::atomic<uint32_t> wrong{0}, done{0};
    auto judge = [&](uint32_t r, bool same) {
        if (r == NORVAKLIB_E_GUARD_TIMEOUT) return;
        ++done;
        if (r != NORVAKLIB_OK || !same) ++wrong;
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < calls; ++i) {
                const uint16_t slot = static_cast<uint16_t>((i + t) % 2);
                switch ((i + 3 * t) % 5) {
                    case 0:
                        judge(NorvakLib_SetChannelParameter2(0, 1, &channel), true);
                        break;
                    case 1: {
                        ChannelParameters p;
                        const uint32_t r = NorvakLib_GetChannelParameter2(0, 1, &p);
                        judge(r, std::memcmp(&p, &channel, sizeof p) == 0);
                        break;
                    }
                    case 2:
                        judge(NorvakLib_SetFilterParameter(slot, &filters[slot]), true);
                        break;
                    case 3: {
                        FilterParameters f;
                        const uint32_t r = NorvakLib_GetFilterParameter(slot, &f);
                        judge(r, std::memcmp(&f, &filters[slot], sizeof f) == 0);
                        break;
                    }
                    default: {
                        uint8_t raw[64];
                        uint16_t count = 0;
                        const uint32_t r = NorvakLib_GetActualRawValues(2, raw, sizeof raw, &count);
                        judge(r, count == rawCount);
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(done.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    ExpectNoOverlaps();
}

TEST_F(StressTest, NormalModeCallersOnSeveralThreadsSerialisedByTheHost) {
    const uint32_t calls = SizeFromEnvironment("NORVAK_STRESS_CALLS", 50);
    AttachSix();
    ConnectAndIdentify();
    sim_.SetClockRate(kStressClockRate);
    const auto expected = Baseline();
    std::mutex hostMu;  // the host's own lock: normal mode does not serialise calls
    std::atomic<uint32_t> wrong{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint32_t state = 0x85EBCA6Bu * (t + 1);
            for (uint32_t i = 0; i < calls; ++i) {
                state = state * 1664525u + 1013904223u;
                const size_t c = (state >> 8) % kMixSize;
                const uint16_t slot = static_cast<uint16_t>((state >> 16) % 6);
                std::lock_guard<std::mutex> lock(hostMu);
                if (kMix[c](slot) != expected.at({c, slot})) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    ExpectNoOverlaps();
}

TEST_F(StressTest, NormalModeCallersWhileTheOnlineThreadRuns) {
    const uint32_t calls = SizeFromEnvironment("NORVAK_STRESS_CALLS", 50);
    AttachSix();
    ConnectAndIdentify();
    sim_.SetClockRate(kStressClockRate);
    const auto expected = Baseline();
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    std::atomic<uint32_t> flag{0};
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 100, reinterpret_cast<uint32_t*>(&flag), nullptr),
              NORVAKLIB_OK);

    // One reader of the online values (the library allows one), and callers of the other
    // slots that serialise themselves, as normal mode asks.
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> records{0}, badReads{0}, wrong{0};
    std::thread reader([&] {
        float values[512];
        while (!stop.load()) {
            uint16_t count = 0;
            const uint32_t r = NorvakLib_GetOnlineValues(0, values, sizeof values, &count);
            if (r == NORVAKLIB_OK)
                records += count;
            else if (r != NORVAKLIB_E_NO_ONLINE_VALUES)
                ++badReads;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::mutex hostMu;
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            uint32_t state = 0xC2B2AE35u * (t + 1);
            for (uint32_t i = 0; i < calls; ++i) {
                state = state * 1664525u + 1013904223u;
                // Not the online list (last in the mix): it is refused while online runs.
                const size_t c = (state >> 8) % (kMixSize - 1);
                const uint16_t slot = static_cast<uint16_t>(1 + (state >> 16) % 5);
                std::lock_guard<std::mutex> lock(hostMu);
                if (kMix[c](slot) != expected.at({c, slot})) ++wrong;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    stop = true;
    reader.join();
    // Checked before the stop: its "B" may meet a last read of the acquisition thread on
    // the online instrument, which the stop then aborts.
    ExpectNoOverlaps();
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(badReads.load(), 0u);
    EXPECT_GT(records.load(), 0u);
}

}  // namespace
}  // namespace norvak::test
