// firmware: an update followed through its phases, refused updates, Ctrl-C.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/firmware_model.h"
#include "tool_fixture.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;

// A firmware file for the 0x7140 of `size` bytes with version text `version`.
std::string FirmwareFile(const std::string& name, size_t size, const std::string& version) {
    std::string image;
    for (size_t i = 0; i < 16; ++i) image += static_cast<char>(3 + 7 * i);
    image += "_QV_DeviceKennung:KR7140";
    image += std::string(8, '\x0B');
    image += "_QV_Version:" + version + '\0';
    for (size_t i = 0; image.size() < size; ++i) image += static_cast<char>(29 + 7 * i);
    const std::string path = ScratchPath(name);
    std::ofstream(path, std::ios::binary) << image;
    return path;
}

class FirmwareToolTest : public ToolTest {
protected:
    void SetUp() override {
        // The programming wait and the restart pass 10 times faster.
        sim_.SetClockScale(10);
    }
    template <class F>
    auto Model(sim::SimInstrument& inst, F&& f) {
        return inst.Locked([&] { return f(*inst.Feature<sim::FirmwareModel>()); });
    }
    void TearDown() override {
        sim_.SetSleepHook(nullptr);
        ToolTest::TearDown();
    }

    // Every phase of the coming update on `inst` lasts until the tool has asked for the
    // status during it, however slowly the tool runs: the update thread is held at its
    // first pause in the transfer (an exchange's wait for its reply, with the first block
    // refused until then so that the transfer goes on until it pauses) and at its first
    // programming step; the restart lasts while the instrument stays away, until the
    // update has paused after a try without it.
    void HoldEachPhaseUntilTheToolAsks(sim::SimInstrument& inst) {
        Model(inst, [](sim::FirmwareModel& m) {
            m.refuseAtOffset = 0;
            m.refuseTimes = 1000000000;
            return m.holdAway = true;
        });
        sim_.SetSleepHook([this, &inst](uint32_t ms) {
            // Only the update thread pauses in an exchange once blocks go out, for a
            // programming step, or between reconnect tries.
            if (ms == 1 && !transferHeld_.load() && !inst.Commands("FP").empty() &&
                !transferHeld_.exchange(true)) {
                WaitForAToolQuery();
                Model(inst, [](sim::FirmwareModel& m) { return m.refuseTimes = 0; });
            }
            if (ms == 500 && !programmingHeld_.exchange(true)) WaitForAToolQuery();
            if (ms == 1000 && !restartHeld_.exchange(true)) {
                WaitForAToolQuery();
                Model(inst, [](sim::FirmwareModel& m) { return m.holdAway = false; });
            }
        });
    }
    // Waits until a status query begins (its entry line is traced only from now on).
    void WaitForAToolQuery() {
        const auto queries = [this] {
            const std::vector<std::string> lines = sim_.TraceLines();
            return std::count(lines.begin(), lines.end(), "NorvakLib_GetFirmwareUpdateStatus()");
        };
        const auto before = queries();
        NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ENTRY);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queries() == before && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        NorvakLib_SetDebugMask(0);
    }

    std::atomic<bool> transferHeld_{false};
    std::atomic<bool> programmingHeld_{false};
    std::atomic<bool> restartHeld_{false};
};

TEST_F(FirmwareToolTest, UpdateGoesThroughItsPhasesAndIdentifiesTheNewFirmware) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string path = FirmwareFile("norvak_fw_update.bin", 3000, "2.10");
    HoldEachPhaseUntilTheToolAsks(inst);
    const ToolResult r = Tool({"firmware", "0", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out,
              "slot 0: NORVAK DL 7140, firmware 1.04\n"
              "file: version 2.10\n"
              "phase: transfer\n"
              "phase: programming\n"
              "phase: restart\n"
              "updated: NORVAK DL 7140, firmware 2.10\n");
    EXPECT_EQ(r.err, "");  // no progress bar without a terminal
    EXPECT_EQ(Model(inst, [](sim::FirmwareModel& m) { return m.flashed.size(); }), 3000u);
    Library lib(sim_);
    EXPECT_EQ(lib.Identify(0).FirmwareVersion, 0x0210);
}

TEST_F(FirmwareToolTest, ProgressBarOnlyWhenAsked) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string path = FirmwareFile("norvak_fw_progress.bin", 3000, "2.10");
    HoldEachPhaseUntilTheToolAsks(inst);
    const ToolResult r = Tool({"firmware", "0", path}, /*progress=*/true);
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_THAT(r.err, HasSubstr("\rfirmware ["));
    EXPECT_THAT(r.err, HasSubstr("transfer"));
    EXPECT_THAT(r.err, HasSubstr("restart"));
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(FirmwareToolTest, InstrumentThatCannotBeUpdatedIsRefused) {
    sim::SimInstrument& inst = sim_.Attach(0x93B0);
    const std::string path = FirmwareFile("norvak_fw_refused.bin", 3000, "2.10");
    const ToolResult r = Tool({"firmware", "0", path});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_THAT(r.err,
                HasSubstr("start firmware update: " + ErrorText(NORVAKLIB_E_UPDATE_NOT_SUPPORTED)));
    EXPECT_TRUE(inst.Commands("FP").empty());
}

TEST_F(FirmwareToolTest, MissingFileIsReportedBeforeAnyInstrumentIsAddressed) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string path = ScratchPath("norvak_no_such_firmware.bin");
    const ToolResult r = Tool({"firmware", "0", path});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.err, "norvak: firmware file " + path + ": " +
                         ErrorText(NORVAKLIB_E_FIRMWARE_FILE_ACCESS) + " (0xE00000A5)\n");
    EXPECT_TRUE(inst.Commands().empty());
}

TEST_F(FirmwareToolTest, CtrlCDuringTheTransferCancelsTheUpdate) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string path = FirmwareFile("norvak_fw_cancel.bin", 60000, "2.10");
    // The instrument takes the third block only once the cancel has begun (at the pause
    // the cancel makes before it waits for the update's end), so the Ctrl-C meets the
    // transfer however slowly the tool runs.
    std::promise<void> thirdBlock;
    std::promise<void> cancelling;
    const std::shared_future<void> cancelled = cancelling.get_future().share();
    int blocks = 0;  // under the driver's lock
    inst.SetResponder([&](const sim::Bytes& c) -> std::optional<sim::Reaction> {
        if (c.size() > 2 && c[0] == 'F' && c[1] == 'P' && ++blocks == 3) {
            thirdBlock.set_value();
            cancelled.wait();
        }
        return std::nullopt;
    });
    std::once_flag once;
    sim_.SetSleepHook([&](uint32_t ms) {
        if (ms == 10) std::call_once(once, [&] { cancelling.set_value(); });
    });
    std::thread interrupter([&] {
        thirdBlock.get_future().wait();
        std::raise(SIGINT);
    });
    const ToolResult r = Tool({"firmware", "0", path});
    interrupter.join();
    sim_.SetSleepHook(nullptr);
    inst.SetResponder(nullptr);
    EXPECT_EQ(r.exit, cli::kExitInterrupted) << r.err;
    EXPECT_THAT(r.out, HasSubstr("update cancelled; the instrument keeps its firmware\n"));
    EXPECT_EQ(Model(inst, [](sim::FirmwareModel& m) { return m.flashCommands; }), 0);
    EXPECT_EQ(inst.Commands("FP").size(), 3u);
    Library lib(sim_);
    EXPECT_EQ(lib.Identify(0).FirmwareVersion, 0x0104);
}

}  // namespace
}  // namespace norvak::test
