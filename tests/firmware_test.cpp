// Firmware files and the firmware update, on the virtual 0x7140 with a fast clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "sim/firmware_model.h"

namespace norvak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The driver's clock runs this much faster than real time: the 15 s programming wait
// takes 0.3 s.
constexpr uint32_t kClockScale = 50;
constexpr char kModel[] = "_QV_DeviceKennung:KR7140";
constexpr char kVersion[] = "_QV_Version:";

Bytes Filler(size_t n, uint8_t seed = 3) {
    // Neighbouring bytes differ by 7, so no marker can appear by chance.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Names of the test files: unique per process, so test runs side by side do not meet.
std::string FileToken() {
    static const std::string token = [] {
        std::random_device rd;
        return std::to_string(rd()) + "_" + std::to_string(rd());
    }();
    return token;
}

Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes Nul() {
    return Bytes{0};
}

// A firmware image of exactly `size` bytes for the 0x7140 with version text `version`.
Bytes Image(size_t size, const std::string& version = "2.10") {
    const Bytes head =
        Filler(16) + Str(kModel) + Filler(8, 11) + Str(kVersion) + Str(version) + Nul();
    return head + Filler(size - head.size(), 29);
}

struct Report {
    uint32_t result;
    uint32_t status;
    uint16_t percent;
    bool operator==(const Report& o) const {
        return result == o.result && status == o.status && percent == o.percent;
    }
};

std::time_t ToTime(const sim::FirmwareModel::Date& d, const sim::FirmwareModel::Time& t) {
    std::tm tm{};
    tm.tm_mday = d.day;
    tm.tm_mon = d.month - 1;
    tm.tm_year = d.year - 1900;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// What the library reported at one pause of the update thread.
struct Pause {
    uint32_t ms;
    Report report;
};

class FirmwareTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sim_.SetClockScale(kClockScale);
        testThread_ = std::this_thread::get_id();
    }
    void TearDown() override {
        for (const std::string& f : files_) std::remove(f.c_str());
        // Nothing stays held: the fixture's cancel must find the update thread free.
        sim_.SetSleepHook(nullptr);
        for (const std::shared_ptr<Gate>& g : gates_) g->Open();
        LibraryTest::TearDown();
    }

    // An identified 0x7140 in slot 0 with the receive buffer `receiveBuffer`.
    sim::SimInstrument& Updatable(uint16_t receiveBuffer = 50) {
        sim::SimInstrument& inst = Attach(0x7140);
        sim::Identity id = inst.identity();
        id.receiveBufferSize = receiveBuffer;
        inst.SetIdentity(id);
        ConnectAndIdentify();
        return inst;
    }
    template <typename F>
    auto Model(sim::SimInstrument& inst, F&& f) {
        return inst.Locked([&] { return f(*inst.Feature<sim::FirmwareModel>()); });
    }

    std::string File(const Bytes& content) {
        const std::string name =
            (std::filesystem::temp_directory_path() /
             ("norvak_fw_" + FileToken() + "_" + std::to_string(files_.size()) + ".bin"))
                .string();
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        files_.push_back(name);
        return name;
    }

    Report Query(uint16_t slot = 0) {
        Report r{0, 0xFFFFFFFF, 0xFFFF};
        r.result = NorvakLib_GetFirmwareUpdateStatus(slot, &r.status, &r.percent);
        return r;
    }
    // Polls the status until no update runs; returns every change the caller saw.
    std::vector<Report> Follow(uint16_t slot = 0) {
        std::vector<Report> seen;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const Report r = Query(slot);
            if (seen.empty() || !(seen.back() == r)) seen.push_back(r);
            if (r.result != NORVAKLIB_OK || std::chrono::steady_clock::now() > giveUp) return seen;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // Polls until `done` holds (or a minute passes).
    template <typename F>
    void WaitFor(F&& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(done());
    }
    // From here on every pause of the update thread (and of an exchange or connect it
    // makes) records the status of `slot` before it pauses; the first pause for which
    // `hold` says so is held at a new `gate_` until the test opens it. A cancel opens it too
    // (at the pause it makes before it waits for the update's end), so a cancel never
    // waits for a thread held here. `react` (may be null) runs after each record.
    void WatchPauses(uint16_t slot, std::function<bool(const Pause&)> hold = nullptr,
                     std::function<void(const Pause&)> react = nullptr) {
        // A gate of its own: a thread still held at the gate of an earlier watch stays
        // there until the test opens that one.
        auto gate = NewGate();
        gate_ = gate;
        {
            const std::lock_guard<std::mutex> lock(pausesMu_);
            pauses_.clear();
        }
        sim_.SetSleepHook([this, gate, slot, hold, react](uint32_t ms) {
            if (std::this_thread::get_id() == testThread_) {
                if (ms == kCancelPauseMs) gate->Open();
                return;
            }
            Pause p{ms, Query(slot)};
            {
                const std::lock_guard<std::mutex> lock(pausesMu_);
                pauses_.push_back(p);
            }
            if (react) react(p);
            if (hold && hold(p)) gate->Hold();
        });
    }
    std::vector<Pause> Pauses() {
        const std::lock_guard<std::mutex> lock(pausesMu_);
        return pauses_;
    }
    // The pauses of `ms` milliseconds.
    std::vector<Pause> Pauses(uint32_t ms) {
        std::vector<Pause> out;
        for (const Pause& p : Pauses())
            if (p.ms == ms) out.push_back(p);
        return out;
    }
    // What a follower may see, whenever it looks: while an update runs only its phases,
    // in their order, and at the end the outcome with no update running.
    static void ExpectPhasesThenOutcome(const std::vector<Report>& seen, const Report& outcome) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), outcome);
        uint32_t phase = NORVAKLIB_UPDATE_TRANSFER;
        for (size_t i = 0; i + 1 < seen.size(); ++i) {
            EXPECT_EQ(seen[i].result, NORVAKLIB_OK) << i;
            EXPECT_GE(seen[i].status, phase) << i;
            EXPECT_LE(seen[i].status, NORVAKLIB_UPDATE_RESET) << i;
            phase = seen[i].status;
        }
    }
    static std::vector<std::string> Mnemonics(const std::vector<sim::CommandRecord>& log) {
        std::vector<std::string> m;
        for (const sim::CommandRecord& c : log) m.push_back(c.Mnemonic());
        return m;
    }

    // A gate that the end of the test opens, should the test stop before it does.
    std::shared_ptr<Gate> NewGate() {
        gates_.push_back(std::make_shared<Gate>());
        return gates_.back();
    }

    std::vector<std::string> files_;
    std::vector<std::shared_ptr<Gate>> gates_;
    // The cancel's pause before it waits for the update's end.
    static constexpr uint32_t kCancelPauseMs = 10;
    std::thread::id testThread_;
    std::shared_ptr<Gate> gate_ = NewGate();
    std::mutex pausesMu_;
    std::vector<Pause> pauses_;
};

// A pause in the transfer once the instrument has received `blocks` "FP" blocks (it
// refuses one for as long as the test needs, so the transfer is not over by then).
std::function<bool(const Pause&)> InTransfer(sim::SimInstrument& inst, size_t blocks) {
    return [&inst, blocks](const Pause& p) {
        return p.report.status == NORVAKLIB_UPDATE_TRANSFER && inst.Commands("FP").size() >= blocks;
    };
}
bool InProgramming(const Pause& p) {
    return p.ms == 500 && p.report.status == NORVAKLIB_UPDATE_FLASH;
}
bool InReconnect(const Pause& p) {
    return p.ms == 1000 && p.report.status == NORVAKLIB_UPDATE_RESET;
}

// ---- the firmware file -------------------------------------------------------------

struct FileCase {
    const char* what;
    Bytes content;
    bool exists;
    uint32_t versionResult;
    std::string versionText;
    uint32_t startResult;
};

TEST_F(FirmwareTest, FileChecksOfBothOperations) {
    sim::SimInstrument& inst = Updatable();
    // An accepted file's update stays in its transfer until the cancel: the instrument
    // refuses the first block, and the update is held at a pause of its resends.
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseAtOffset = 0;
        m.refuseTimes = 1000000;
        return 0;
    });
    const Bytes tail = Filler(40, 17);
    const std::vector<FileCase> cases = {
        {"markers inside, 1.04",
         Filler(50) + Str(kModel) + Filler(20) + Str(kVersion) + Str("1.04") + Nul() + tail, true,
         0, "1.04", 0},
        {"1.03 is too old", Filler(50) + Str(kModel) + Str(kVersion) + Str("1.03") + Nul() + tail,
         true, 0, "1.03", NORVAKLIB_E_FIRMWARE_TOO_OLD},
        {"2.10", Str(kModel) + Str(kVersion) + Str("2.10") + Nul() + tail, true, 0, "2.10", 0},
        {"version marker at the first byte",
         Str(kVersion) + Str("1.04") + Nul() + Filler(9) + Str(kModel), true, 0, "1.04", 0},
        {"model marker at the first byte", Str(kModel) + Str(kVersion) + Str("1.04") + Nul(), true,
         0, "1.04", 0},
        {"version marker inside an unfinished match",
         Filler(5) + Str(kModel) + Str("_QV_") + Str(kVersion) + Str("1.04") + Nul() + tail, true,
         0, "1.04", 0},
        {"model marker inside an unfinished match",
         Str("_QV_DeviceKennung:") + Str(kModel) + Str(kVersion) + Str("1.04") + Nul(), true, 0,
         "1.04", 0},
        {"first version marker counts",
         Str(kModel) + Str(kVersion) + Str("1.03") + Nul() + Str(kVersion) + Str("2.10"), true, 0,
         "1.03", NORVAKLIB_E_FIRMWARE_TOO_OLD},
        {"version marker as the last 12 bytes",
         Filler(30) + Str(kModel) + Filler(7) + Str(kVersion), true, 0, "",
         NORVAKLIB_E_FIRMWARE_TOO_OLD},
        {"text up to the end of the file", Str(kModel) + Str(kVersion) + Str("1.04"), true, 0,
         "1.04", 0},
        {"one character: second term 0", Str(kModel) + Str(kVersion) + Str("1") + Nul(), true, 0,
         "1", NORVAKLIB_E_FIRMWARE_TOO_OLD},
        {"two characters: 2 gives 32", Str(kModel) + Str(kVersion) + Str("2x") + Nul(), true, 0,
         "2x", 0},
        {"leading blank: 16 + atoi(\".04\")", Str(kModel) + Str(kVersion) + Str(" 1.04") + Nul(),
         true, 0, " 1.04", NORVAKLIB_E_FIRMWARE_TOO_OLD},
        {"1.4 is 20", Str(kModel) + Str(kVersion) + Str("1.4") + Nul(), true, 0, "1.4", 0},
        {"numbers beyond 32 bits",
         Str(kModel) + Str(kVersion) + Str("99999999999999.99999999999") + Nul(), true, 0,
         "99999999999999.99999999999", 0},
        {"negative version", Str(kModel) + Str(kVersion) + Str("-3.04") + Nul(), true, 0, "-3.04",
         NORVAKLIB_E_FIRMWARE_TOO_OLD},
        {"no model marker", Str(kVersion) + Str("2.10") + Nul() + tail, true, 0, "2.10",
         NORVAKLIB_E_FIRMWARE_FILE_INVALID},
        {"model marker of another instrument",
         Str("_QV_DeviceKennung:KR7141") + Str(kVersion) + Str("2.10") + Nul(), true, 0, "2.10",
         NORVAKLIB_E_FIRMWARE_FILE_INVALID},
        {"no version marker", Str(kModel) + Str("_QV_Version 2.10") + Nul(), true,
         NORVAKLIB_E_FIRMWARE_FILE_INVALID, "", NORVAKLIB_E_FIRMWARE_FILE_INVALID},
        {"empty file", Bytes{}, true, NORVAKLIB_E_FIRMWARE_FILE_INVALID, "",
         NORVAKLIB_E_FIRMWARE_FILE_INVALID},
        {"file that cannot be opened", Bytes{}, false, NORVAKLIB_E_FIRMWARE_FILE_ACCESS, "",
         NORVAKLIB_E_FIRMWARE_FILE_ACCESS},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            c.exists
                ? File(c.content)
                : (std::filesystem::temp_directory_path() / "norvak_fw_no_such_dir" / "none.bin")
                      .string();
        char version[80];
        std::fill(std::begin(version), std::end(version), '\xAA');
        ASSERT_EQ(NorvakLib_GetFirmwareVersionFromFile(path.c_str(), version), c.versionResult);
        if (c.versionResult == 0) {
            EXPECT_EQ(std::string(version), c.versionText);
        } else {
            EXPECT_EQ(version[0], '\xAA');  // not written
        }
        WatchPauses(0, InTransfer(inst, 1));
        ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), c.startResult);
        if (c.startResult == 0) {
            ASSERT_TRUE(gate_->WaitHeld());
            EXPECT_EQ(Query().result, NORVAKLIB_OK);
            ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
        } else {
            // Refused before a thread exists: nothing runs.
            EXPECT_EQ(Query().result, NORVAKLIB_E_NO_UPDATE_RUNNING);
        }
    }
}

TEST_F(FirmwareTest, VersionTextIsCutAt63CharactersAndNothingPastTheBufferIsWritten) {
    const std::string longText(100, '7');
    const std::string path = File(Str(kVersion) + Str(longText));
    char version[80];
    std::fill(std::begin(version), std::end(version), '\xAA');
    ASSERT_EQ(NorvakLib_GetFirmwareVersionFromFile(path.c_str(), version), NORVAKLIB_OK);
    EXPECT_EQ(std::string(version), longText.substr(0, 63));
    for (size_t i = 64; i < sizeof version; ++i) EXPECT_EQ(version[i], '\xAA') << i;
    EXPECT_EQ(NorvakLib_GetFirmwareVersionFromFile(nullptr, version), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetFirmwareVersionFromFile(path.c_str(), nullptr), NORVAKLIB_E_PARAMETER);
}

TEST_F(FirmwareTest, VersionFromFileNeedsNoSessionAndTracesOnlyItsEntryLine) {
    const std::string path = File(Str(kVersion) + Str("1.04") + Nul());
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ENTRY | NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
    sim_.ClearTrace();
    char version[64];
    EXPECT_EQ(NorvakLib_GetFirmwareVersionFromFile(File({}).c_str(), version),
              NORVAKLIB_E_FIRMWARE_FILE_INVALID);
    EXPECT_THAT(Trace(), ElementsAre("NorvakLib_FirmwareVersionFromFile()"));
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetFirmwareVersionFromFile(path.c_str(), version), NORVAKLIB_OK);
    EXPECT_STREQ(version, "1.04");
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

// ---- refusals of the start -----------------------------------------------------------

TEST_F(FirmwareTest, StartChecksComeBeforeTheFileIsOpened) {
    const std::string missing =
        (std::filesystem::temp_directory_path() / ("norvak_fw_missing_" + FileToken() + ".bin"))
            .string();
    Attach(0x93B0);
    sim::SimInstrument& small = Attach(0x7140);
    sim::Identity id = small.identity();
    id.receiveBufferSize = 9;
    small.SetIdentity(id);
    Attach(0x7140);
    Connect();
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &record), NORVAKLIB_OK);
    // Slot 2 stays unidentified.
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, missing.c_str(), 1),
              NORVAKLIB_E_UPDATE_NOT_SUPPORTED);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(1, missing.c_str(), 1),
              NORVAKLIB_E_UPDATE_INSTRUMENT_UNSUPPORTED);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(2, missing.c_str(), 1), NORVAKLIB_E_NOT_IDENTIFIED);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(3, missing.c_str(), 1), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(2, nullptr, 1), NORVAKLIB_E_PARAMETER);
    ASSERT_EQ(NorvakLib_GetDeviceParameter(2, &record), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(2, missing.c_str(), 1),
              NORVAKLIB_E_FIRMWARE_FILE_ACCESS);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(2, missing.c_str(), 1), NORVAKLIB_E_NOT_INITIALIZED);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

// ---- the transfer ----------------------------------------------------------------

struct BlockCase {
    uint16_t receiveBuffer;
    size_t imageSize;
    std::vector<uint32_t> blockSizes;
};

TEST_F(FirmwareTest, BlocksFitTheReceiveBufferAndTheCommandBufferAndCarryTheImageByteForByte) {
    std::vector<uint32_t> of50(24, 41);
    of50.push_back(16);
    const std::vector<BlockCase> cases = {
        {50, 1000, of50},
        {10, 80, std::vector<uint32_t>(80, 1)},
        {1000, 1000, {991, 9}},
        {4000, 2000, {991, 991, 18}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "receive buffer " << c.receiveBuffer);
        sim::SimInstrument& inst = Updatable(c.receiveBuffer);
        // Each case has an instrument of its own; the one before stays off the bus.
        Model(inst, [](sim::FirmwareModel& m) { return m.comeBackAfterMs = -1; });
        const Bytes image = Image(c.imageSize);
        // Held in the programming wait, after the whole image, until the cancel.
        WatchPauses(0, InProgramming);
        ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(image).c_str(), 1), NORVAKLIB_OK);
        ASSERT_TRUE(gate_->WaitHeld());
        ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
        const Report ended = Query();
        EXPECT_EQ(ended.result, NORVAKLIB_E_NO_UPDATE_RUNNING);
        EXPECT_EQ(ended.status, NORVAKLIB_UPDATE_CANCELED);

        const std::vector<sim::CommandRecord> blocks = inst.Commands("FP");
        ASSERT_EQ(blocks.size(), c.blockSizes.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "block " << i);
            const Bytes& b = blocks[i].bytes;
            const uint32_t n = c.blockSizes[i];
            ASSERT_EQ(b.size(), n + 9);
            EXPECT_EQ(b[0], 'F');
            EXPECT_EQ(b[1], 'P');
            EXPECT_EQ(b[2] | b[3] << 8, static_cast<int>(n));
            EXPECT_EQ(b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24, offset);
            uint8_t check = 0;
            for (uint32_t k = 0; k < n; ++k) {
                ASSERT_EQ(b[8 + k], image[offset + k]) << "byte " << k;
                check ^= image[offset + k];
            }
            EXPECT_EQ(b[8 + n], check);
            offset += n;
        }
        EXPECT_EQ(offset, c.imageSize);
        Model(inst, [&](sim::FirmwareModel& m) {
            EXPECT_EQ(m.image, image);
            EXPECT_EQ(m.flashed, image);
            EXPECT_EQ(m.badBlocks, 0);
            EXPECT_EQ(m.oversizeBlocks, 0);
            return 0;
        });
        ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
        inst.SetPlugged(false);
    }
}

TEST_F(FirmwareTest, RefusedBlockIsSentAgainUntilAcceptedAndTheProgressWaits) {
    sim::SimInstrument& inst = Updatable(50);
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseAtOffset = 41;
        m.refuseTimes = 1000000;
        return 0;
    });
    const Bytes image = Image(1000);
    WatchPauses(0, InTransfer(inst, 6));
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(image).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    // One block accepted: 41 of 1000 bytes, 4.1 % shown as 4.
    EXPECT_EQ(Query(), (Report{NORVAKLIB_OK, NORVAKLIB_UPDATE_TRANSFER, 4}));
    Model(inst, [](sim::FirmwareModel& m) { return m.refuseTimes = 2; });
    const std::shared_ptr<Gate> resending = gate_;
    WatchPauses(0, InProgramming);
    resending->Open();
    ASSERT_TRUE(gate_->WaitHeld());
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    const std::vector<sim::CommandRecord> blocks = inst.Commands("FP");
    ASSERT_GE(blocks.size(), 25u + 5u);
    // Every block after the first until the refusals ran out is the second block again.
    const size_t resent = blocks.size() - 25;
    for (size_t i = 1; i <= resent + 1; ++i) EXPECT_EQ(blocks[i].bytes, blocks[1].bytes) << i;
    Model(inst, [&](sim::FirmwareModel& m) {
        EXPECT_EQ(m.image, image);
        EXPECT_EQ(m.badBlocks, 0);
        EXPECT_EQ(m.refusedBlocks, static_cast<int>(resent));
        return 0;
    });
}

// ---- a whole update ------------------------------------------------------------------

// The percent a caller sees at each programming step of a 1000-byte image (30 steps of
// 1000 / 30 bytes), and at each reconnect pause (5 more per failed try).
constexpr uint16_t kProgrammingPercents[30] = {0,  3,  6,  10, 13, 16, 20, 23, 26, 30,
                                               33, 36, 40, 43, 46, 50, 53, 56, 60, 63,
                                               66, 70, 73, 76, 80, 83, 86, 90, 93, 96};
uint16_t ReconnectPercent(size_t failedTries) {
    return static_cast<uint16_t>(5 * failedTries);
}

// What an update reported at its pauses: the 30 programming steps and the reconnect tries
// at their percents, and every pause within the update's phases.
void ExpectUpdatePauses(const std::vector<Pause>& programming, const std::vector<Pause>& reconnect,
                        const std::vector<Pause>& all) {
    ASSERT_EQ(programming.size(), 30u);
    for (size_t k = 0; k < programming.size(); ++k)
        EXPECT_EQ(programming[k].report,
                  (Report{NORVAKLIB_OK, NORVAKLIB_UPDATE_FLASH, kProgrammingPercents[k]}))
            << k;
    for (size_t k = 0; k < reconnect.size(); ++k)
        EXPECT_EQ(reconnect[k].report,
                  (Report{NORVAKLIB_OK, NORVAKLIB_UPDATE_RESET, ReconnectPercent(k + 1)}))
            << k;
    for (const Pause& p : all) {
        EXPECT_EQ(p.report.result, NORVAKLIB_OK);
        EXPECT_GE(p.report.status, NORVAKLIB_UPDATE_TRANSFER);
        EXPECT_LE(p.report.status, NORVAKLIB_UPDATE_RESET);
    }
}

TEST_F(FirmwareTest, FullUpdateSetsTheClockTransfersProgramsReconnectsAndIdentifiesAnew) {
    sim::SimInstrument& inst = Updatable(50);
    // The first block is refused until the test has seen the transfer; after its restart
    // the instrument stays away until the update has paused in its reconnect once.
    Model(inst, [](sim::FirmwareModel& m) {
        m.comeBackAfterMs = 18200;
        m.holdAway = true;
        m.refuseAtOffset = 0;
        m.refuseTimes = 1000000;
        return 0;
    });
    WatchPauses(0, InTransfer(inst, 1), [&inst](const Pause& p) {
        if (InReconnect(p))
            inst.Locked([&] { return inst.Feature<sim::FirmwareModel>()->holdAway = false; });
    });
    const Bytes image = Image(1000, "2.10");
    const std::string path = File(image);
    inst.ClearCommands();
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    EXPECT_EQ(Query(), (Report{NORVAKLIB_OK, NORVAKLIB_UPDATE_TRANSFER, 0}));
    const int refused = Model(inst, [](sim::FirmwareModel& m) {
        m.refuseTimes = 0;
        return m.refusedBlocks;
    });
    gate_->Open();
    const std::vector<Report> seen = Follow();
    const std::time_t after = std::time(nullptr);

    // What the caller sees: the phases in their order, then no update running with
    // status 0 and 100 %.
    ExpectPhasesThenOutcome(seen, Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100});
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i].percent, 100);
        if (seen[i].status == seen[i - 1].status) {
            EXPECT_GE(seen[i].percent, seen[i - 1].percent);
        }
    }
    // What the update reported at its pauses: the 30 programming steps, then at least one
    // reconnect try that did not find the instrument.
    const std::vector<Pause> reconnect = Pauses(1000);
    ASSERT_GE(reconnect.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(ExpectUpdatePauses(Pauses(500), reconnect, Pauses()));

    // The commands in their order: the clock, the image, the flash command, then the
    // reconnection in blackbox mode and the identification.
    const std::vector<sim::CommandRecord> log = inst.Commands();
    std::vector<std::string> expected = {"PD", "PT"};
    const size_t blocks = 25 + static_cast<size_t>(refused);
    for (size_t i = 0; i < blocks; ++i) expected.push_back("FP");
    for (const char* m : {"FCL", "W", "V", "PGSR", "PCR"}) expected.push_back(m);
    EXPECT_THAT(Mnemonics(log), ElementsAreArray(expected));
    ASSERT_EQ(log.size(), expected.size());
    EXPECT_EQ(log[2 + blocks + 1].bytes, (Bytes{'W', 1, 0}));
    // The programming wait: 30 steps of 500 ms, and a failed try with its pause, before
    // the connect that finds the instrument.
    EXPECT_GE(log[2 + blocks + 1].timeUs - log[2 + blocks].timeUs, 16'000'000u);

    // The clock carries the local date and time of the start.
    Model(inst, [&](sim::FirmwareModel& m) {
        EXPECT_EQ(m.flashed, image);
        EXPECT_TRUE(m.back);
        EXPECT_EQ(log[0].bytes.size(), 6u);
        EXPECT_EQ(log[1].bytes.size(), 5u);
        EXPECT_EQ(log[0].bytes[4], m.dates.at(0).year >> 8);  // high byte first
        const std::time_t t = ToTime(m.dates.at(0), m.times.at(0));
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, after + 1);
        EXPECT_GE(m.dates[0].month, 1);
        EXPECT_LE(m.dates[0].month, 12);
        return 0;
    });

    // The slot is identified with the new firmware and usable again.
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.FirmwareVersion, 0x0210);
    EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
}

// The status and its percent come from one step of the update: a query that falls between
// two steps (programming begins with 0 %, the restart with 0 %) must not show the new
// status beside the last percent of the step before it. Four callers look without a pause
// through three updates; within one status no caller ever sees the percent go down.
TEST_F(FirmwareTest, EveryStatusQueryPairsTheStatusWithAPercentOfItsOwnStep) {
    sim::SimInstrument& inst = Updatable(50);
    Model(inst, [](sim::FirmwareModel& m) { return m.comeBackAfterMs = 18200; });
    const std::string path = File(Image(1000, "2.10"));
    for (int update = 0; update < 3; ++update) {
        ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_OK) << update;
        std::vector<std::vector<Report>> seen(4);
        std::vector<std::thread> callers;
        for (std::vector<Report>& mine : seen) {
            callers.emplace_back([&mine] {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                for (;;) {
                    Report r{};
                    r.result = NorvakLib_GetFirmwareUpdateStatus(0, &r.status, &r.percent);
                    if (mine.empty() || !(mine.back() == r)) mine.push_back(r);
                    if (r.result != NORVAKLIB_OK || std::chrono::steady_clock::now() > giveUp)
                        return;
                }
            });
        }
        for (std::thread& t : callers) t.join();
        for (size_t c = 0; c < seen.size(); ++c) {
            const std::vector<Report>& mine = seen[c];
            ASSERT_FALSE(mine.empty());
            EXPECT_EQ(mine.back(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}))
                << "update " << update << ", caller " << c;
            for (size_t i = 1; i < mine.size(); ++i) {
                if (mine[i].status != mine[i - 1].status) continue;
                EXPECT_GE(mine[i].percent, mine[i - 1].percent)
                    << "update " << update << ", caller " << c << ": status " << mine[i].status
                    << " went from " << mine[i - 1].percent << " % to " << mine[i].percent << " %";
            }
        }
    }
}

// Three callers query the status without a pause while updates end; each end comes
// while all three are polling (the update is held in its transfer until each has seen
// it run). While the result says an update runs the status is one of its phases; the
// first answer that none runs carries the outcome. (The hold: the first block is refused
// and the update held at a pause of its resends; the cancel, or the end, opens it.)
struct EndCase {
    const char* what;
    int rounds;
    std::function<void(sim::SimInstrument&)> end;  // lets the held update end
    Report outcome;
};

TEST_F(FirmwareTest, PollersNeverSeeARunningUpdateWithItsOutcome) {
    sim::SimInstrument& inst = Updatable(50);
    const std::string path = File(Image(200));
    const auto releaseTransfer = [this](sim::SimInstrument& i) {
        i.Locked([&] { return i.Feature<sim::FirmwareModel>()->refuseTimes = 0; });
        gate_->Open();
    };
    const std::vector<EndCase> cases = {
        {"flash command unanswered",
         10,
         [&](sim::SimInstrument& i) {
             i.Script("FCL", {Reaction::None(), Reaction::None()});
             releaseTransfer(i);
         },
         {NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_E_UPDATE_NO_RESPONSE, 100}},
        {"cancelled in the transfer",
         8,
         [](sim::SimInstrument&) { NorvakLib_CancelFirmwareUpdate(0); },
         {NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_UPDATE_CANCELED, 0}},
        {"whole update", 2, releaseTransfer, {NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}},
    };
    constexpr int kPollers = 3;
    for (const EndCase& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            Model(inst, [](sim::FirmwareModel& m) {
                m.refuseAtOffset = 0;
                m.refuseTimes = 1000000;
                return 0;
            });
            WatchPauses(0, InTransfer(inst, 1));
            ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_OK);
            ASSERT_TRUE(gate_->WaitHeld());
            std::atomic<int> polling{0};
            std::vector<std::vector<Report>> wrong(kPollers);
            std::vector<Report> last(kPollers);
            std::vector<std::thread> pollers;
            for (int k = 0; k < kPollers; ++k) {
                pollers.emplace_back([&, k] {
                    bool counted = false;
                    for (;;) {
                        Report r{};
                        r.result = NorvakLib_GetFirmwareUpdateStatus(0, &r.status, &r.percent);
                        if (r.result != NORVAKLIB_OK) {
                            last[k] = r;
                            return;
                        }
                        if (r.status < NORVAKLIB_UPDATE_TRANSFER ||
                            r.status > NORVAKLIB_UPDATE_RESET)
                            wrong[k].push_back(r);
                        if (!counted) {
                            counted = true;
                            ++polling;
                        }
                    }
                });
            }
            // Each poller has seen the update run, and polls on: the end comes now.
            WaitFor([&] { return polling.load() == kPollers; });
            c.end(inst);
            for (std::thread& t : pollers) t.join();
            for (int k = 0; k < kPollers; ++k) {
                EXPECT_TRUE(wrong[k].empty())
                    << "poller " << k << " saw an update run with status "
                    << wrong[k].front().status << " at " << wrong[k].front().percent << " %";
                EXPECT_EQ(last[k], c.outcome) << "poller " << k;
            }
        }
    }
}

TEST_F(FirmwareTest, WaitModeReturnsOnlyWhenTheUpdateHasEnded) {
    sim::SimInstrument& inst = Updatable(50);
    const std::string path = File(Image(1000));
    inst.ClearCommands();
    const uint64_t t0 = sim_.NowUs();
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 0), NORVAKLIB_OK);
    const uint64_t took = sim_.NowUs() - t0;
    EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
    EXPECT_GE(took, 16'000'000u);  // the whole programming wait and a restart
    EXPECT_EQ(inst.Commands("V").size(), 1u);
}

TEST_F(FirmwareTest, InstrumentThatNeverComesBackEndsTheUpdateWithAnError) {
    sim::SimInstrument& inst = Updatable(50);
    Model(inst, [](sim::FirmwareModel& m) { return m.comeBackAfterMs = -1; });
    const std::string path = File(Image(1000));
    WatchPauses(0);
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ENTRY), NORVAKLIB_OK);
    sim_.ClearTrace();
    inst.ClearCommands();
    const uint64_t t0 = sim_.NowUs();
    // Wait mode: back once the update has ended.
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 0), NORVAKLIB_OK);
    EXPECT_GE(sim_.NowUs() - t0, (15'000 + 20 * 1'000) * 1'000u);
    EXPECT_EQ(Query(),
              (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_E_UPDATE_NO_RESPONSE, 100}));
    // Transfer, programming, 20 reconnect tries, each reported as its phase while it ran.
    std::vector<std::string> expected = {"PD", "PT"};
    for (int i = 0; i < 25; ++i) expected.push_back("FP");
    expected.push_back("FCL");
    EXPECT_THAT(Mnemonics(inst.Commands()), ElementsAreArray(expected));
    const std::vector<Pause> reconnect = Pauses(1000);
    ASSERT_EQ(reconnect.size(), 20u);
    ASSERT_NO_FATAL_FAILURE(ExpectUpdatePauses(Pauses(500), reconnect, Pauses()));
    const std::vector<std::string> lines = Trace();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "NorvakLib_Connect()"), 20);
    uint16_t count = 9;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(FirmwareTest, UpdateOfTheSecondSlotIdentifiesThatInstrumentAgain) {
    sim::SimInstrument& other = Attach(0x93B0);
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    const std::string path = File(Image(1000, "1.07"));
    other.ClearCommands();
    inst.ClearCommands();
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(1, path.c_str(), 1), NORVAKLIB_OK);
    // A second start, for any slot, is refused and the running update keeps its slot.
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_E_UPDATE_RUNNING);
    const std::vector<Report> seen = Follow(1);
    EXPECT_EQ(seen.back(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
    EXPECT_EQ(Query(1), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
    EXPECT_EQ(inst.Commands("FP").size(), 25u);
    EXPECT_EQ(inst.Commands("V").size(), 1u);
    EXPECT_TRUE(other.Commands("V").empty());
    EXPECT_TRUE(other.Commands("FP").empty());
    // The other instrument was found again too and must be identified by the caller.
    uint32_t status = 0;
    uint16_t percent = 0;
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent), NORVAKLIB_E_NOT_IDENTIFIED);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0x7140);
    EXPECT_EQ(record.FirmwareVersion, 0x0107);
}

TEST_F(FirmwareTest, UpdateOfTheFirstSlotWaitsForItsInstrumentWhileAnotherTakesTheSlot) {
    sim::SimInstrument& inst = Attach(0x7140);
    sim::SimInstrument& other = Attach(0x93B0);
    ConnectAndIdentify();
    // Away for a few reconnect tries, during which the other instrument is found alone
    // in slot 0; those tries do not end the update.
    // It comes back only once the update has paused after a try without it.
    Model(inst, [](sim::FirmwareModel& m) {
        m.comeBackAfterMs = 18200;
        return m.holdAway = true;
    });
    WatchPauses(0, nullptr, [&inst](const Pause& p) {
        if (InReconnect(p))
            inst.Locked([&] { return inst.Feature<sim::FirmwareModel>()->holdAway = false; });
    });
    other.ClearCommands();
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000, "1.07")).c_str(), 1), NORVAKLIB_OK);
    const std::vector<Report> seen = Follow(0);
    EXPECT_EQ(seen.back(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
    EXPECT_GE(other.Commands("W").size(), 2u);  // found alone at least once, then again
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0x7140);
    EXPECT_EQ(record.FirmwareVersion, 0x0107);
}

TEST_F(FirmwareTest, OtherInstrumentFoundAfterTheRestartDoesNotPassForTheUpdatedOne) {
    sim::SimInstrument& other = Attach(0x93B0);
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    Model(inst, [](sim::FirmwareModel& m) { return m.comeBackAfterMs = -1; });
    other.ClearCommands();
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(1, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    const std::vector<Report> seen = Follow(1);
    EXPECT_EQ(seen.back(),
              (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_E_UPDATE_NO_RESPONSE, 100}));
    // Every try found the other instrument alone (and switched it to blackbox mode).
    EXPECT_EQ(other.Commands("W").size(), 20u);
    EXPECT_TRUE(other.Commands("V").empty());
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1);
}

// ---- the clock commands and the flash command ----------------------------------------

struct ClockCase {
    const char* what;
    std::vector<Reaction> pd, pt;
    size_t pdCount, ptCount;
    uint32_t status;
};

TEST_F(FirmwareTest, SilentInstrumentAtTheClockCommandsEndsTheUpdateBeforeAnyBlock) {
    const std::vector<ClockCase> cases = {
        {"no answer to PT",
         {},
         {Reaction::None(), Reaction::None()},
         1,
         2,
         NORVAKLIB_E_USB_COMMUNICATION},
        {"stalled PT",
         {},
         {Reaction::Stall(), Reaction::Stall()},
         1,
         2,
         NORVAKLIB_E_USB_COMMUNICATION},
        {"no answer to PD, PT still sent",
         {Reaction::None(), Reaction::None()},
         {},
         2,
         1,
         NORVAKLIB_E_USB_COMMUNICATION},
    };
    sim::SimInstrument& inst = Updatable(50);
    const std::string path = File(Image(1000));
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.what);
        inst.ClearCommands();
        inst.Script("PD", c.pd);
        inst.Script("PT", c.pt);
        const uint64_t t0 = sim_.NowUs();
        ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 0), NORVAKLIB_OK);
        EXPECT_GE(sim_.NowUs() - t0, 1'000'000u);  // the first wait of the start
        EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, c.status, 0}));
        EXPECT_EQ(inst.Commands("PD").size(), c.pdCount);
        EXPECT_EQ(inst.Commands("PT").size(), c.ptCount);
        EXPECT_TRUE(inst.Commands("FP").empty());
    }
}

TEST_F(FirmwareTest, SilentDateReportsTheEndOnlyAfterTheTimeCommand) {
    sim::SimInstrument& inst = Updatable(50);
    inst.Script("PD", {Reaction::None(), Reaction::None()});
    // The answer to the time waits for the test: the update thread stays in its last
    // exchange meanwhile (held inside the driver's lock; the status query the test makes
    // meanwhile does not touch the driver).
    const std::shared_ptr<Gate> timeAnswered = NewGate();
    inst.SetResponder([timeAnswered](const Bytes& command) -> std::optional<Reaction> {
        if (command.size() != 5 || command[0] != 'P' || command[1] != 'T') return std::nullopt;
        timeAnswered->Hold();
        return Reaction::Reply({0x79});
    });
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(timeAnswered->WaitHeld());
    // The date has failed, but while the time is in progress the update runs, in its
    // first phase: the outcome comes only with the end.
    EXPECT_EQ(Query(), (Report{NORVAKLIB_OK, NORVAKLIB_UPDATE_TRANSFER, 0}));
    timeAnswered->Open();
    const std::vector<Report> seen = Follow();
    ExpectPhasesThenOutcome(
        seen, Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_E_USB_COMMUNICATION, 0});
    inst.SetResponder(nullptr);
    // Ended means silent: the time was sent and answered before, nothing comes after.
    const size_t heard = inst.Commands().size();
    ASSERT_EQ(inst.Commands("PT").size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(inst.Commands().size(), heard);
    EXPECT_TRUE(inst.Commands("FP").empty());
    // And the instrument is the caller's again at once.
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
}

TEST_F(FirmwareTest, ClockCommandAnsweredOnItsRepeatLetsTheUpdateGoOn) {
    sim::SimInstrument& inst = Updatable(50);
    inst.Script("PD", {Reaction::None()});
    inst.Script("PT", {Reaction::None()});
    WatchPauses(0, InProgramming);
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("PD").size(), 2u);
    EXPECT_EQ(inst.Commands("PT").size(), 2u);
    EXPECT_EQ(inst.Commands("FP").size(), 25u);
}

TEST_F(FirmwareTest, FlashCommandFailingOnItsRepeatIsReportedAsAnError) {
    const std::vector<std::vector<Reaction>> cases = {
        {Reaction::Stall(), Reaction::Stall()},
        {Reaction::None(), Reaction::None()},
    };
    sim::SimInstrument& inst = Updatable(50);
    const std::string path = File(Image(1000));
    for (const auto& reactions : cases) {
        inst.ClearCommands();
        inst.Script("FCL", reactions);
        ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_OK);
        const std::vector<Report> seen = Follow();
        ExpectPhasesThenOutcome(
            seen, Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_E_UPDATE_NO_RESPONSE, 100});
        EXPECT_EQ(inst.Commands("FP").size(), 25u);
        EXPECT_EQ(inst.Commands("FCL").size(), 2u);
        EXPECT_TRUE(inst.Commands("W").empty());  // no reconnection
    }
}

// ---- cancel ----------------------------------------------------------------------

TEST_F(FirmwareTest, CancelDuringTheTransferEndsWithStatusCanceled) {
    sim::SimInstrument& inst = Updatable(50);
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseAtOffset = 82;
        m.refuseTimes = 1000000;
        return 0;
    });
    WatchPauses(0, InTransfer(inst, 4));
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    // The thread has ended when the cancel returns: no further block goes out.
    const size_t blocks = inst.Commands("FP").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(inst.Commands("FP").size(), blocks);
    EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_UPDATE_CANCELED, 8}));
    EXPECT_TRUE(inst.Commands("FCL").empty());
    EXPECT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_E_NO_UPDATE_RUNNING);
    // The instrument is usable again at once.
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
}

TEST_F(FirmwareTest, CancelDuringTheClockCommandsEndsBeforeAnyBlock) {
    sim::SimInstrument& inst = Updatable(50);
    // The answer to the date waits for the cancel (which opens the gate at the pause it
    // makes before waiting for the end): the update is in its clock phase meanwhile.
    WatchPauses(0);
    inst.SetResponder([this](const Bytes& command) -> std::optional<Reaction> {
        if (command.size() != 6 || command[0] != 'P' || command[1] != 'D') return std::nullopt;
        gate_->Hold();
        return Reaction::Reply({0x79});
    });
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    inst.SetResponder(nullptr);
    EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_UPDATE_CANCELED, 0}));
    // The time still follows the date; then the update ends.
    EXPECT_EQ(inst.Commands("PT").size(), 1u);
    EXPECT_TRUE(inst.Commands("FP").empty());
}

TEST_F(FirmwareTest, CancelDuringTheProgrammingWaitEndsWithStatusCanceled) {
    sim::SimInstrument& inst = Updatable(50);
    // Held at a programming step a few steps in, until the cancel.
    WatchPauses(0, [](const Pause& p) { return InProgramming(p) && p.report.percent >= 10; });
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    const Report during = Query();
    EXPECT_EQ(during.result, NORVAKLIB_OK);
    EXPECT_EQ(during.status, NORVAKLIB_UPDATE_FLASH);
    EXPECT_LT(during.percent, 100);
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    const Report after = Query();
    EXPECT_EQ(after.result, NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(after.status, NORVAKLIB_UPDATE_CANCELED);
    EXPECT_GE(after.percent, during.percent);
    EXPECT_LT(after.percent, 100);
    EXPECT_TRUE(inst.Commands("W").size() == 1u);  // only the connect before the update
}

// ---- thread-safe mode ------------------------------------------------------------

TEST_F(FirmwareTest, ThreadSafeModeUpdateAndAStartThatCannotGetTheGuard) {
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_OpenThreadSafe(), NORVAKLIB_OK);
    sim::SimInstrument& inst = Updatable(50);
    const std::string path = File(Image(1000));

    // Another call holds the guard until the test lets its write finish: the
    // instrument takes the write only once the gate is open. (It holds it inside the
    // driver's lock: what the test calls meanwhile, the start's guard wait and the status
    // query with the trace mask 0, does not touch the driver.)
    const std::shared_ptr<Gate> writeTaken = NewGate();
    inst.SetResponder([writeTaken](const Bytes& command) -> std::optional<Reaction> {
        if (command.empty() || command[0] != 0xEE) return std::nullopt;
        writeTaken->Hold();
        return Reaction::None();
    });
    std::atomic<uint32_t> writeResult{0xFFFFFFFF};
    std::thread writer([&] {
        // Bytes the instrument does not answer, so no stale reply waits for the update.
        const uint8_t bytes[] = {0xEE, 0xEE};
        writeResult = NorvakLib_IoWrite(0, bytes, sizeof bytes);
    });
    ASSERT_TRUE(writeTaken->WaitHeld());
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_E_GUARD_TIMEOUT);
    EXPECT_EQ(Query().result, NORVAKLIB_E_NO_UPDATE_RUNNING);
    writeTaken->Open();
    writer.join();
    EXPECT_EQ(writeResult.load(), NORVAKLIB_OK);
    inst.SetResponder(nullptr);

    // With the guard free, the whole update runs; its reconnection takes the guard too.
    inst.ClearCommands();
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 0), NORVAKLIB_OK);
    EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
    EXPECT_EQ(inst.Commands("FP").size(), 25u);
    EXPECT_EQ(inst.Commands("V").size(), 1u);
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);  // the guard was given back
    EXPECT_EQ(count, 1);
}

// ---- other calls during an update ------------------------------------------------------

TEST_F(FirmwareTest, GuardedCallsAreRefusedWhileAnUpdateRuns) {
    sim::SimInstrument& inst = Updatable(50);
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseAtOffset = 0;
        m.refuseTimes = 1000000;
        return 0;
    });
    const std::string path = File(Image(1000));
    WatchPauses(0, InTransfer(inst, 1));
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());

    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_GUARD), NORVAKLIB_OK);
    sim_.ClearTrace();
    uint16_t count = 77;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_E_UPDATE_RUNNING);
    EXPECT_EQ(count, 77);
    EXPECT_THAT(Trace(), ElementsAre("Wait kzLibFunctionActive "));
    ASSERT_EQ(NorvakLib_SetDebugMask(0), NORVAKLIB_OK);
    DeviceParameterRecord record;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_E_UPDATE_RUNNING);
    const uint8_t bytes[] = {'V'};
    EXPECT_EQ(NorvakLib_IoWrite(0, bytes, 1), NORVAKLIB_E_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_E_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_E_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1), NORVAKLIB_E_UPDATE_RUNNING);
    // The status query, the cancel and the file query stay available.
    EXPECT_EQ(Query(), (Report{NORVAKLIB_OK, NORVAKLIB_UPDATE_TRANSFER, 0}));
    char version[64];
    EXPECT_EQ(NorvakLib_GetFirmwareVersionFromFile(path.c_str(), version), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1);
}

TEST_F(FirmwareTest, StatusAndCancelChecks) {
    Attach(0x7140);
    Attach(0x7140);
    Connect();
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    uint32_t status = 0;
    uint16_t percent = 0;
    EXPECT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent),
              NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(1, &status, &percent), NORVAKLIB_E_NOT_IDENTIFIED);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(4, &status, &percent), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, nullptr, &percent), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, nullptr), NORVAKLIB_E_PARAMETER);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_E_NOT_INITIALIZED);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(FirmwareTest, EntryLinesOnlyAndNoErrorLines) {
    Updatable(50);
    ASSERT_EQ(NorvakLib_SetDebugMask(NORVAKLIB_TRACE_ENTRY | NORVAKLIB_TRACE_ERRORS), NORVAKLIB_OK);
    sim_.ClearTrace();
    uint32_t status = 0;
    uint16_t percent = 0;
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, File({}).c_str(), 1),
              NORVAKLIB_E_FIRMWARE_FILE_INVALID);
    EXPECT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent),
              NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_THAT(Trace(),
                ElementsAre("NorvakLib_StartFirmwareUpdate()", "NorvakLib_CancelFirmwareUpdate()",
                            "NorvakLib_GetFirmwareUpdateStatus()"));
}

// ---- lifecycle calls beside an update, and updates that cannot go on -----------------

// The image offsets of the "FP" blocks in `log`, each with its length.
std::vector<std::pair<uint32_t, uint32_t>> BlockSpans(const std::vector<sim::CommandRecord>& log) {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const sim::CommandRecord& c : log) {
        const Bytes& b = c.bytes;
        const uint32_t n = b[2] | b[3] << 8;
        const uint32_t offset = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
        spans.emplace_back(offset, n);
    }
    return spans;
}

TEST_F(FirmwareTest,
       LifecycleCallsAreRefusedBeforeTheyChangeAnythingAndEveryBlockReachesTheUpdatedInstrument) {
    sim::SimInstrument& left = Attach(0x93B0);
    sim::SimInstrument& inst = Attach(0x7140);
    sim::SimInstrument& right = Attach(0x93B0);
    ConnectAndIdentify();
    // The instrument stays away for several reconnect tries.
    Model(inst, [](sim::FirmwareModel& m) { return m.comeBackAfterMs = 25000; });
    const Bytes image = Image(1000);
    const std::string path = File(image);
    for (sim::SimInstrument* i : {&left, &inst, &right}) i->ClearCommands();
    // Held in the transfer, after two blocks, while the calls are made.
    WatchPauses(1, InTransfer(inst, 2));
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(1, path.c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());

    const size_t handles = sim_.OpenHandleCount();
    const NorvakPlatform& platform = sim_.Platform();
    struct Refused {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t result;
    };
    const std::vector<Refused> calls = {
        {"Connect(0)", [] { return NorvakLib_Connect(0); }, NORVAKLIB_E_UPDATE_RUNNING},
        {"Connect(1)", [] { return NorvakLib_Connect(1); }, NORVAKLIB_E_UPDATE_RUNNING},
        {"Disconnect", [] { return NorvakLib_Disconnect(); }, NORVAKLIB_E_UPDATE_RUNNING},
        {"Close", [] { return NorvakLib_Close(); }, NORVAKLIB_E_UPDATE_RUNNING},
        {"SetInterface(TCP)", [] { return NorvakLib_SetInterface(1, nullptr, "127.0.0.9", "hi"); },
         NORVAKLIB_E_UPDATE_RUNNING},
        {"SetInterface(USB)", [] { return NorvakLib_SetInterface(0, nullptr, "", ""); },
         NORVAKLIB_E_UPDATE_RUNNING},
        {"SetPlatform(built-in)", [] { return NorvakLib_SetPlatform(nullptr); },
         NORVAKLIB_E_UPDATE_RUNNING},
        {"SetPlatform(the same)", [&] { return NorvakLib_SetPlatform(&platform); },
         NORVAKLIB_E_UPDATE_RUNNING},
        // The session stays open, so a second open cannot clear the update's flags.
        {"Open", [] { return NorvakLib_Open(); }, NORVAKLIB_E_NOT_INITIALIZED},
    };
    for (const Refused& r : calls) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.result);
        EXPECT_EQ(sim_.OpenHandleCount(), handles);
        EXPECT_EQ(Query(1).result, NORVAKLIB_OK);
    }
    // Then held at its first reconnect pause until the calls below are made.
    const std::shared_ptr<Gate> transferHeld = gate_;
    WatchPauses(1, InReconnect);
    transferHeld->Open();
    // While the update reconnects its restarted instrument, its own connects go through;
    // the host's are still refused.
    ASSERT_TRUE(gate_->WaitHeld());
    EXPECT_EQ(Query(1).status, NORVAKLIB_UPDATE_RESET);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_UPDATE_RUNNING);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_UPDATE_RUNNING);
    // Nor does a host's call to an instrument get in: the reconnect closes and reopens the
    // handles under it. (Caught between two steps of an enumeration, the slot is not there
    // at all.)
    const size_t identifications = left.Commands("V").size();
    DeviceParameterRecord record{};
    EXPECT_THAT(NorvakLib_GetDeviceParameter(0, &record),
                ::testing::AnyOf(NORVAKLIB_E_UPDATE_RUNNING, NORVAKLIB_E_NO_SUCH_SLOT));
    EXPECT_EQ(left.Commands("V").size(), identifications);
    gate_->Open();
    // Nothing of the update went anywhere but to the instrument being updated.
    const std::vector<Report> seen = Follow(1);
    EXPECT_EQ(seen.back(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_OK, 100}));
    EXPECT_TRUE(left.Commands("FP").empty());
    EXPECT_TRUE(right.Commands("FP").empty());
    EXPECT_TRUE(left.Commands("PD").empty());
    EXPECT_TRUE(right.Commands("FCL").empty());
    const auto spans = BlockSpans(inst.Commands("FP"));
    ASSERT_EQ(spans.size(), 25u);
    uint32_t next = 0;
    for (const auto& [offset, n] : spans) {
        EXPECT_EQ(offset, next);
        next = offset + n;
    }
    EXPECT_EQ(next, image.size());
    Model(inst, [&](sim::FirmwareModel& m) {
        EXPECT_EQ(m.flashed, image);
        return 0;
    });
    // The session was never closed under the update and closes now.
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

struct StuckCase {
    const char* what;
    std::function<void(sim::SimInstrument&)> setUp;
    uint64_t atLeastUs;  // the update lasts at least this long on the driver's clock
};

TEST_F(FirmwareTest, BlocksNeverTakenEndTheUpdateAndWaitModeReturns) {
    const std::vector<StuckCase> cases = {
        {"every block refused",
         [](sim::SimInstrument& inst) {
             inst.Locked([&] {
                 sim::FirmwareModel& m = *inst.Feature<sim::FirmwareModel>();
                 m.refuseAtOffset = 41;
                 m.refuseTimes = 100000000;
                 return 0;
             });
         },
         15'000'000},
        {"no block answered",
         [](sim::SimInstrument& inst) {
             inst.Script("FP", std::vector<Reaction>(100, Reaction::None()));
         },
         15'000'000},
    };
    for (const StuckCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimInstrument& inst = Updatable(50);
        c.setUp(inst);
        const std::string path = File(Image(1000));
        const uint64_t t0 = sim_.NowUs();
        ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, path.c_str(), 0), NORVAKLIB_OK);
        EXPECT_GE(sim_.NowUs() - t0, c.atLeastUs);
        EXPECT_EQ(Query().result, NORVAKLIB_E_NO_UPDATE_RUNNING);
        EXPECT_EQ(Query().status, NORVAKLIB_E_UPDATE_NO_RESPONSE);
        EXPECT_TRUE(inst.Commands("FCL").empty());
        // The thread has ended: nothing more goes out, and the session closes.
        const size_t blocks = inst.Commands("FP").size();
        sim_.SleepVirtual(3000);
        EXPECT_EQ(inst.Commands("FP").size(), blocks);
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        sim_.SetClockScale(kClockScale);
        NorvakLib_Disconnect();
        inst.SetPlugged(false);
    }
}

TEST_F(FirmwareTest, InstrumentUnpluggedDuringTheTransferEndsTheUpdateAtOnce) {
    sim::SimInstrument& inst = Updatable(50);
    // Unplugged while the update is held in its transfer, after the third block.
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseAtOffset = 82;
        m.refuseTimes = 1000000;
        return 0;
    });
    WatchPauses(0, InTransfer(inst, 3));
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    inst.SetPlugged(false);
    const int writes = inst.WriteAttempts();
    gate_->Open();
    const size_t blocks = inst.Commands("FP").size();
    const std::vector<Report> seen = Follow();
    // At once: the block in progress, or the next one, is tried once and repeated once,
    // not resent for the bounded time.
    EXPECT_LE(inst.WriteAttempts() - writes, 2);
    EXPECT_EQ(seen.back().result, NORVAKLIB_E_NO_UPDATE_RUNNING);
    EXPECT_EQ(seen.back().status, NORVAKLIB_E_UPDATE_NO_RESPONSE);
    EXPECT_EQ(inst.Commands("FP").size(), blocks);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(FirmwareTest, LastReportIsReadableForTheUpdatedSlotOnlyWhileItMayBeOffTheBus) {
    sim::SimInstrument& inst = Updatable(50);
    uint32_t status = 0;
    uint16_t percent = 0;

    // A cancelled update: once connected again, the slot's checks decide.
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseAtOffset = 41;
        m.refuseTimes = 100000000;
        return 0;
    });
    WatchPauses(0, InTransfer(inst, 3));
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 1), NORVAKLIB_OK);
    ASSERT_TRUE(gate_->WaitHeld());
    ASSERT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
    EXPECT_EQ(Query(), (Report{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_UPDATE_CANCELED, 4}));
    Connect();
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent), NORVAKLIB_E_NOT_IDENTIFIED);
    EXPECT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_E_NO_UPDATE_RUNNING);
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent), NORVAKLIB_E_NO_SUCH_SLOT);

    // An update whose instrument never came back: its report stays readable for its
    // slot with nothing attached, across a close and an open, until the next connect.
    ConnectAndIdentify();
    Model(inst, [](sim::FirmwareModel& m) {
        m.refuseTimes = 0;
        m.comeBackAfterMs = -1;
        return 0;
    });
    ASSERT_EQ(NorvakLib_StartFirmwareUpdate(0, File(Image(1000)).c_str(), 0), NORVAKLIB_OK);
    const Report gone{NORVAKLIB_E_NO_UPDATE_RUNNING, NORVAKLIB_E_UPDATE_NO_RESPONSE, 100};
    EXPECT_EQ(Query(), gone);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(Query(), gone);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(1, &status, &percent), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_EQ(NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent), NORVAKLIB_E_NO_SUCH_SLOT);
}

}  // namespace
}  // namespace norvak::test
