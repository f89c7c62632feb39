// Soak: many cycles of the whole session life on virtual instruments. No handle may
// stay open in the virtual driver after a cycle, and the memory in use must stay flat
// (the leak checker of the address-sanitizer build sees any byte not given back at the
// end). `make soak` runs 10^4 cycles (NORVAK_SOAK_CYCLES); the build's test run fewer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <new>
#include <thread>

#include "fixture.h"
#include "reliability_util.h"

// Live bytes of the program's global operator new. On a build where the library is
// linked with its own C++ runtime (the Windows DLL) only the program's side is counted.
namespace {
std::atomic<long long> gLiveBytes{0};
constexpr size_t kHeader = 16;  // keeps the block's alignment for every scalar type

void* Allocate(size_t size) {
    void* p = std::malloc(size + kHeader);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(p) = size;
    gLiveBytes += static_cast<long long>(size);
    return static_cast<char*>(p) + kHeader;
}
void Release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    gLiveBytes -= static_cast<long long>(*static_cast<size_t*>(block));
    std::free(block);
}
}  // namespace

void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}

namespace norvak::test {
namespace {

class SoakTest : public LibraryTest {
protected:
    // The figure for the log of a long run.
    static void ReportGrowth(uint32_t cycles, long long grown) {
        std::printf("[ soak     ] %u cycles; bytes in use after the tenth cycle and at the end "
                    "differ by %lld\n",
                    cycles, grown);
        ::testing::Test::RecordProperty("bytes_grown", std::to_string(grown));
    }
    void ClearLogs() {
        for (size_t i = 0; i < sim_.InstrumentCount(); ++i) sim_.Instrument(i).ClearCommands();
        sim_.ClearRequests();
        sim_.ClearTrace();
    }
};

TEST_F(SoakTest, OpenConnectIdentifyDisconnectCloseCycles) {
    const uint32_t cycles = SizeFromEnvironment("NORVAK_SOAK_CYCLES", 200);
    Attach(0x7140);
    Attach(0x93B0);
    sim_.SetClockScale(50);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    long long settled = 0;
    for (uint32_t cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK) << cycle;
        ASSERT_EQ(NorvakLib_Connect(cycle % 2), NORVAKLIB_OK) << cycle;
        uint16_t count = 0;
        ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
        ASSERT_EQ(count, 2);
        for (uint16_t slot = 0; slot < count; ++slot) {
            DeviceParameterRecord record;
            ASSERT_EQ(NorvakLib_GetDeviceParameter(slot, &record), NORVAKLIB_OK) << cycle;
        }
        ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK) << cycle;
        ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK) << cycle;
        ASSERT_EQ(sim_.OpenHandleCount(), 0u) << cycle;
        ClearLogs();
        // The logs' capacity settles in the first cycles; from then on nothing may grow.
        if (cycle == 9 || (cycles < 10 && cycle == 0)) settled = gLiveBytes.load();
    }
    ReportGrowth(cycles, gLiveBytes.load() - settled);
    EXPECT_LE(gLiveBytes.load() - settled, 4096) << "bytes in use grew over the cycles";
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);  // for the fixture's tear-down
}

TEST_F(SoakTest, OnlineStartStopCyclesWithTransfersWaiting) {
    const uint32_t cycles = SizeFromEnvironment("NORVAK_SOAK_CYCLES", 100);
    Attach(0x7140);
    Attach(0x93B0);
    ConnectAndIdentify();
    sim_.SetClockScale(50);
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(1, &config), NORVAKLIB_OK);
    long long settled = 0;
    for (uint32_t cycle = 0; cycle < cycles; ++cycle) {
        const uint16_t slot = static_cast<uint16_t>(cycle % 2);
        std::atomic<uint32_t> flag{0};
        static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
        uint32_t* flagWord = reinterpret_cast<uint32_t*>(&flag);
        // Normal mode, and every fourth cycle high-speed mode.
        const uint32_t rate = cycle % 4 == 3 ? 5 : 100;
        ASSERT_EQ(NorvakLib_StartOnlineMode(slot, 0x3, rate, flagWord, nullptr), NORVAKLIB_OK)
            << cycle;
        // Wait until a transfer is waiting, then stop with it (and maybe more) unread.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flag.load() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_NE(flag.load(), 0u) << "no transfer arrived in cycle " << cycle;
        ASSERT_EQ(NorvakLib_StopOnlineMode(slot), NORVAKLIB_OK) << cycle;
        if (cycle % 8 == 0) {
            // Now and then a read after the stop: the transfers were released.
            float values[64];
            uint16_t count = 0;
            EXPECT_EQ(NorvakLib_GetOnlineValues(slot, values, sizeof values, &count),
                      NORVAKLIB_E_NO_ONLINE_VALUES);
        }
        ClearLogs();
        if (cycle == 9 || (cycles < 10 && cycle == 0)) settled = gLiveBytes.load();
    }
    ReportGrowth(cycles, gLiveBytes.load() - settled);
    EXPECT_LE(gLiveBytes.load() - settled, 4096) << "bytes in use grew over the cycles";
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace norvak::test
