// Thread-safe mode under callers that meet: several threads released together, many
// rounds, on the calls that start, stop and read online mode, that identify an instrument
// while others check it, that rebuild a shared table while others read it, and that
// wait for the guard while a firmware update starts. Under the sanitizer builds the same
// rounds also show any use of freed memory and any unguarded access.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware_file_util.h"
#include "memory_test_util.h"
#include "online_support.h"
#include "sim/firmware_model.h"
#include "sim/series_model.h"

namespace norvak::test {
namespace {

// Runs `body(i)` on `n` threads that all start at the same moment.
void RunTogether(unsigned n, const std::function<void(unsigned)>& body) {
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            body(i);
        });
    }
    while (ready.load() != n) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
}

// One online form: how it is started, how its values are read and the lines its
// acquisition thread traces at its start and end.
struct OnlineForm {
    const char* name;
    uint16_t typeCode;
    uint32_t (*start)();
    uint32_t (*read)();  // one read of the transfer list
    const char* startedLine;
    const char* endedLine;
};

uint32_t StartNormal() {
    return NorvakLib_StartOnlineMode(0, 0x3, 10, nullptr, nullptr);
}
uint32_t StartHighSpeed() {
    return NorvakLib_StartOnlineMode(0, 0x3, 1, nullptr, nullptr);
}
uint32_t StartRaw() {
    return NorvakLib_StartRawOnlineMode(0, 4, 16, 0, nullptr, nullptr);
}
uint32_t ReadValues() {
    float values[1000];
    uint16_t count = 0;
    return NorvakLib_GetOnlineValues(0, values, sizeof values, &count);
}
uint32_t ReadRaw() {
    uint8_t buffer[4002];
    uint16_t count = 0;
    return NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count);
}

const OnlineForm kForms[] = {
    {"Normal", 0x7140, StartNormal, ReadValues, "Online Thread is started",
     "Online Thread is ended"},
    {"HighSpeed", 0x93B0, StartHighSpeed, ReadValues, "Online Thread (Bulk) is started",
     "Online Thread (Bulk) is ended"},
    {"Raw", 0x7140, StartRaw, ReadRaw, "RawOnline Thread (Bulk) is started",
     "RawOnline Thread (Bulk) is ended"},
};

bool ReadResultAllowed(uint32_t r) {
    return r == NORVAKLIB_OK || r == NORVAKLIB_E_NO_ONLINE_VALUES || r == NORVAKLIB_E_BUFFER_SIZE;
}

class ConcurrencyTest : public OnlineTest {
protected:
    void ThreadSafe() {
        ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    }
    // A thread-safe session on an instrument of `form` in slot 0, streaming as fast as
    // the library reads.
    sim::SimInstrument& Streaming(const OnlineForm& form) {
        ThreadSafe();
        sim::SimInstrument& inst = Online(form.typeCode);
        // Normal mode reads at the instrument's pace, the others as fast as it reads.
        const bool fast = form.start != StartNormal;
        Model(inst, [&](sim::OnlineFeature& f) {
            f.signals.assign(2, sim::Signal::Sequence());
            f.fast = fast;
        });
        EXPECT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ONLINE), NORVAKLIB_OK);
        return inst;
    }
    // Every acquisition thread that was started has ended, and nothing is left to read.
    void ExpectNothingRunning(const OnlineForm& form, size_t starts) {
        EXPECT_EQ(TraceCount(form.startedLine), starts);
        EXPECT_EQ(TraceCount(form.endedLine), starts);
        EXPECT_EQ(form.read(), NORVAKLIB_E_NO_ONLINE_VALUES);
        // Online mode is off: the session closes.
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    }
};

class OnlineFormTest : public ConcurrencyTest, public ::testing::WithParamInterface<OnlineForm> {};

constexpr unsigned kRounds = 20;

// Three stops at once: one of them ends the thread and releases the blocks, the others
// find it ended; none hangs, none fails, each sends its stop command.
TEST_P(OnlineFormTest, StopsFromThreeThreadsAtOnceEndTheThreadOnce) {
    const OnlineForm& form = GetParam();
    sim::SimInstrument& inst = Streaming(form);
    for (unsigned round = 0; round < kRounds; ++round) {
        ASSERT_EQ(form.start(), NORVAKLIB_OK) << "round " << round;
        std::atomic<uint32_t> results[3];
        RunTogether(3, [&](unsigned i) { results[i] = NorvakLib_StopOnlineMode(0); });
        for (const auto& r : results) EXPECT_EQ(r.load(), NORVAKLIB_OK) << "round " << round;
        EXPECT_EQ(TraceCount(form.endedLine), round + 1) << "round " << round;
    }
    EXPECT_EQ(inst.Commands("B").size(), 3u * kRounds);
    ExpectNothingRunning(form, kRounds);
}

// A reader that never stops reading beside a thread that starts and stops online mode:
// the blocks a stop or a start releases are never the block the reader decodes (the
// sanitizer builds would see it), and every read answers as documented.
TEST_P(OnlineFormTest, ReaderBesideStartsAndStops) {
    const OnlineForm& form = GetParam();
    Streaming(form);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> wrong{0}, delivered{0};
    std::thread reader([&] {
        while (!done.load()) {
            const uint32_t r = form.read();
            if (!ReadResultAllowed(r)) ++wrong;
            if (r == NORVAKLIB_OK) ++delivered;
        }
    });
    for (unsigned round = 0; round < kRounds; ++round) {
        ASSERT_EQ(form.start(), NORVAKLIB_OK) << "round " << round;
        // Some transfers wait when the stop comes: the reader is among them.
        const uint32_t before = delivered.load();
        EXPECT_TRUE(WaitFor([&] { return delivered.load() > before; }));
        EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GE(delivered.load(), kRounds);
    ExpectNothingRunning(form, kRounds);
}

// A start and a stop released together: whichever comes first, the session ends in one
// of the two states the calls describe, never in between: online mode either runs (the
// stop came first; a second start is refused and the next stop ends it) or is off.
TEST_P(OnlineFormTest, StartRacingAStopEndsInADefinedState) {
    const OnlineForm& form = GetParam();
    Streaming(form);
    unsigned runningAfter = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        std::atomic<uint32_t> started{0xFFFFFFFF}, stopped{0xFFFFFFFF};
        RunTogether(2, [&](unsigned i) {
            if (i == 0)
                started = form.start();
            else
                stopped = NorvakLib_StopOnlineMode(0);
        });
        ASSERT_EQ(started.load(), NORVAKLIB_OK) << "round " << round;
        ASSERT_EQ(stopped.load(), NORVAKLIB_OK) << "round " << round;
        // The thread traces its start line soon after it is made.
        ASSERT_TRUE(WaitFor([&] { return TraceCount(form.startedLine) == round + 1u; }));
        const size_t starts = TraceCount(form.startedLine);
        const size_t ends = TraceCount(form.endedLine);
        if (ends == starts) {
            // Stopped after the start: the thread has ended and its blocks are released.
            EXPECT_EQ(form.read(), NORVAKLIB_E_NO_ONLINE_VALUES) << "round " << round;
        } else {
            // The start came last: it runs, a second start is refused, a stop ends it.
            ASSERT_EQ(ends + 1, starts);
            ++runningAfter;
            EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_ONLINE_ACTIVE);
            EXPECT_EQ(form.start(), NORVAKLIB_E_ONLINE_ACTIVE);
            EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
            EXPECT_EQ(TraceCount(form.endedLine), starts);
        }
    }
    ExpectNothingRunning(form, kRounds);
    std::printf("start last in %u of %u rounds\n", runningAfter, kRounds);
}

INSTANTIATE_TEST_SUITE_P(Forms, OnlineFormTest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop from the event handler (on the acquisition thread) while stops on two other
// threads end the same online mode: nobody waits for himself, all three succeed.
std::atomic<uint32_t> gHandlerStop{0xFFFFFFFF};
std::atomic<bool> gStopInHandler{false};
void NORVAKLIB_CALL StopInHandler(uint16_t, const float*) {
    if (gStopInHandler.exchange(false)) gHandlerStop = NorvakLib_StopOnlineMode(0);
}

TEST_F(ConcurrencyTest, StopFromTheEventHandlerBesideStopsFromOtherThreads) {
    const OnlineForm& form = kForms[0];
    Streaming(form);
    for (unsigned round = 0; round < kRounds; ++round) {
        gHandlerStop = 0xFFFFFFFF;
        ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 10, nullptr, StopInHandler), NORVAKLIB_OK);
        std::atomic<uint32_t> results[2];
        RunTogether(2, [&](unsigned i) {
            if (i == 0) gStopInHandler = true;
            results[i] = NorvakLib_StopOnlineMode(0);
        });
        for (const auto& r : results) EXPECT_EQ(r.load(), NORVAKLIB_OK) << "round " << round;
        gStopInHandler = false;
        // The handler's stop, when it came, succeeded too.
        const uint32_t h = gHandlerStop.load();
        EXPECT_TRUE(h == 0xFFFFFFFF || h == NORVAKLIB_OK) << "round " << round;
    }
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    ExpectNothingRunning(form, kRounds);
}

// ---- shared tables beside their writers -------------------------------------------------

// A reader that checks and reports a slot without the guard's help, on one thread, while
// a writer rebuilds what it reads on another. Every result is the one the call gives
// alone (or the guard's timeout); the sanitizer builds see any unguarded access.
struct TablePair {
    const char* name;
    uint32_t (*writer)();
    uint32_t (*reader)(std::vector<uint8_t>& out);
    uint32_t noTurn;  // what the reader answers when it does not get the guard in time
};

uint32_t Identify() {
    DeviceParameterRecord r;
    return NorvakLib_GetDeviceParameter(0, &r);
}
uint32_t TaktAndLimit(std::vector<uint8_t>& out) {
    float takt = 0;
    uint32_t records = 0;
    uint32_t r = NorvakLib_GetDeviceTakt(0, &takt);
    if (r == NORVAKLIB_OK) r = NorvakLib_GetMaxOnlineRecords(0, 0xF, 1, &records);
    out.resize(8);
    std::memcpy(out.data(), &takt, 4);
    std::memcpy(out.data() + 4, &records, 4);
    return r;
}
uint32_t ChannelList() {
    OnlineChannelConfiguration c;
    return NorvakLib_GetOnlineChannelConfiguration(0, &c);
}
uint32_t ActualValues(std::vector<uint8_t>& out) {
    float values[2] = {};
    const uint32_t r = NorvakLib_GetActualValues(0, 0x3, values, sizeof values);
    // The values move with the instrument's clock; what must hold is the result.
    out.assign(1, 0);
    return r;
}
uint32_t SeriesParameters() {
    SeriesParameterRecord p;
    return NorvakLib_GetParameterOfSeries(0, 0, &p);
}
uint32_t SeriesRecords(std::vector<uint8_t>& out) {
    float values[3 * 4] = {};
    const uint32_t r = NorvakLib_GetRecordsOfSeries(0, 0, values, sizeof values, 1, 4);
    out.assign(reinterpret_cast<uint8_t*>(values),
               reinterpret_cast<uint8_t*>(values) + sizeof values);
    return r;
}

const TablePair kTablePairs[] = {
    {"DeviceRecord", Identify, TaktAndLimit, NORVAKLIB_E_GUARD_TIMEOUT},
    {"OnlineChannelList", ChannelList, ActualValues, NORVAKLIB_E_USB_COMMUNICATION},
    {"SeriesState", SeriesParameters, SeriesRecords, NORVAKLIB_E_GUARD_TIMEOUT},
};

class SharedTableTest : public ConcurrencyTest, public ::testing::WithParamInterface<TablePair> {};

TEST_P(SharedTableTest, ReaderSeesWhatItSeesAloneWhileTheWriterRebuildsIt) {
    const TablePair& pair = GetParam();
    ThreadSafe();
    sim::SimInstrument& inst = Attach(0x93B0);
    ConnectAndIdentify();
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    // A recorded series of three channels, for the series pair.
    MemoryParameters p = memory::Params(0x7, 100000, 600);
    ASSERT_EQ(NorvakLib_SetMemoryParameter(0, &p), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartMemory(0), NORVAKLIB_OK);
    inst.Locked([&] { inst.Feature<sim::MemoryModel>()->AdvanceTime(2000000); });
    ASSERT_EQ(NorvakLib_StopMemory(0), NORVAKLIB_OK);
    ASSERT_EQ(SeriesParameters(), NORVAKLIB_OK);

    std::vector<uint8_t> alone;
    ASSERT_EQ(pair.reader(alone), NORVAKLIB_OK);
    ASSERT_EQ(pair.writer(), NORVAKLIB_OK);
    // Each identification gives the record anew: the instrument's status word moves on.
    std::atomic<uint32_t> pgsr{1};
    const uint32_t rounds = 200;
    std::atomic<uint32_t> wrong{0}, read{0}, written{0};
    RunTogether(2, [&](unsigned i) {
        for (uint32_t k = 0; k < rounds; ++k) {
            if (i == 0) {
                sim::Identity id = inst.identity();
                id.pgsrValue = ++pgsr;
                inst.SetIdentity(id);
                const uint32_t r = pair.writer();
                if (r == NORVAKLIB_OK) {
                    ++written;
                } else if (r != NORVAKLIB_E_GUARD_TIMEOUT && ++wrong == 1) {
                    std::printf("writer round %u: %08x\n", k, static_cast<unsigned>(r));
                }
            } else {
                std::vector<uint8_t> got;
                const uint32_t r = pair.reader(got);
                // The guard is not fair: a writer that takes it back at once may keep the
                // reader out for the whole wait.
                if (r == pair.noTurn) continue;
                ++read;
                if (r != NORVAKLIB_OK || got != alone) {
                    if (++wrong == 1) std::printf("round %u: %08x\n", k, static_cast<unsigned>(r));
                }
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(read.load(), 0u);
    EXPECT_GT(written.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tables, SharedTableTest, ::testing::ValuesIn(kTablePairs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a caller that waits for the guard while an update starts ----------------------------

// Slot 0 an updatable 0x7140 that refuses every block (the update stays in its transfer
// until cancelled), slot 1 another instrument. While a call on slot 1 holds the guard,
// an update start and an identification of slot 1 both wait for it (the call holds it
// until both wait). When the update gets
// its turn first, the identification must not get in beside the update thread: it is
// refused as every call during an update; when it gets its turn first, it is done
// before the update sends anything.
TEST_F(ConcurrencyTest, CallerWaitingForTheGuardWhenAnUpdateStartsIsRefused) {
    ThreadSafe();
    sim::SimInstrument& updated = Attach(0x7140);
    sim::SimInstrument& other = Attach(0x5E0C);
    ConnectAndIdentify();
    updated.Locked([&] {
        sim::FirmwareModel* m = updated.Feature<sim::FirmwareModel>();
        m->refuseAtOffset = 0;
        m->refuseTimes = 1000000000;
    });
    const FirmwareFile file(1000);
    unsigned refused = 0;
    for (unsigned round = 0; round < 8; ++round) {
        updated.ClearCommands();
        other.ClearCommands();
        // The holder's write is taken only once both callers wait for the guard (each
        // has paused in its wait at least once). It is held inside the driver's lock: the
        // two callers touch the driver only once they have the guard.
        Gate writeTaken;
        other.SetResponder([&writeTaken](const Bytes& command) -> std::optional<Reaction> {
            if (command.size() != 2 || command[0] != 0xEE) return std::nullopt;
            writeTaken.Hold();
            return Reaction::None();  // not answered: no reply is left waiting
        });
        std::mutex waitersMu;
        std::vector<std::thread::id> waiters;
        sim_.SetSleepHook([&](uint32_t) {
            const std::lock_guard<std::mutex> lock(waitersMu);
            if (std::find(waiters.begin(), waiters.end(), std::this_thread::get_id()) ==
                waiters.end())
                waiters.push_back(std::this_thread::get_id());
            if (waiters.size() == 2) writeTaken.Open();
        });
        std::thread holder([] {
            const uint8_t bytes[] = {0xEE, 0xEE};
            NorvakLib_IoWrite(1, bytes, sizeof bytes);
        });
        ASSERT_TRUE(writeTaken.WaitHeld());
        std::atomic<uint32_t> update{0xFFFFFFFF}, identify{0xFFFFFFFF};
        RunTogether(2, [&](unsigned i) {
            if (i == 0) {
                update = NorvakLib_StartFirmwareUpdate(0, file.Path(), 1);
            } else {
                DeviceParameterRecord r;
                identify = NorvakLib_GetDeviceParameter(1, &r);
            }
        });
        holder.join();
        sim_.SetSleepHook(nullptr);
        other.SetResponder(nullptr);
        ASSERT_EQ(update.load(), NORVAKLIB_OK) << "round " << round;
        // The update thread's first command, then the update ends before the next round.
        EXPECT_TRUE(WaitFor([&] { return !updated.Commands().empty(); }));
        const std::vector<sim::CommandRecord> sent = updated.Commands();
        ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
        uint32_t status = 0;
        uint16_t percent = 0;
        ASSERT_TRUE(WaitFor([&] {
            return NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent) ==
                   NORVAKLIB_E_NO_UPDATE_RUNNING;
        }));
        const std::vector<sim::CommandRecord> v = other.Commands("V");
        if (identify.load() == NORVAKLIB_E_UPDATE_RUNNING) {
            ++refused;
            EXPECT_TRUE(v.empty()) << "round " << round;
        } else {
            ASSERT_EQ(identify.load(), NORVAKLIB_OK) << "round " << round;
            ASSERT_EQ(v.size(), 1u);
            ASSERT_FALSE(sent.empty());
            // The identification was over before the update's first command.
            EXPECT_LT(v[0].timeUs, sent.front().timeUs) << "round " << round;
        }
    }
    std::printf("refused in %u of 8 rounds\n", refused);
}

}  // namespace
}  // namespace norvak::test
