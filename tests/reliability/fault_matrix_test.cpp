// The fault matrix: every command the library sends, under each fault of the virtual
// instrument (no reply, short transfer, stalled pipe, failed write, refusal byte,
// unplugged), gives the documented result within the time its exchanges may take,
// leaks nothing (LSan at exit in the address-sanitizer build), leaves no handle open, and
// the library is usable afterwards: the same call succeeds once the fault is gone.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "sim/channels_model.h"
#include "sim/series_model.h"

namespace norvak::test {
namespace {

enum class Fault { kNoReply, kShortTransfer, kStall, kFailedWrite, kRefusal, kUnplugged };
constexpr Fault kFaults[] = {Fault::kNoReply,     Fault::kShortTransfer, Fault::kStall,
                             Fault::kFailedWrite, Fault::kRefusal,       Fault::kUnplugged};

const char* FaultName(Fault f) {
    switch (f) {
        case Fault::kNoReply:
            return "no reply";
        case Fault::kShortTransfer:
            return "short transfer";
        case Fault::kStall:
            return "stalled pipe";
        case Fault::kFailedWrite:
            return "failed write";
        case Fault::kRefusal:
            return "refusal byte";
        case Fault::kUnplugged:
            return "unplugged";
    }
    return "?";
}

using Call = std::function<uint32_t()>;

struct Row {
    const char* what;
    uint16_t type;
    const char* mnemonic;         // the command the fault strikes
    std::function<void()> setup;  // run cleanly before the fault is armed
    Call call;
    Bytes refusal;         // the reply that refuses the command
    uint32_t expected[6];  // by Fault
    // The time bound: exchanges the call may run under the fault, each at most twice its
    // timeout (a read attempt that begins before the deadline runs to its end) plus the
    // 50 ms pause after a pipe reset and 20 ms between read attempts.
    uint32_t exchanges;
    uint32_t timeoutMs;
    // Shapes the virtual instrument right after it is attached (its channels, series,
    // firmware files), so that the call reaches the command.
    std::function<void(sim::SimInstrument&)> shape = nullptr;
    // The command is answered on the bulk pipe: the refusal comes there. (A stall still
    // strikes the reply pipe, so that the bulk read finds nothing.)
    bool bulk = false;
    // A firmware update: it reconnects and identifies the instrument itself, and when that
    // fails the caller connects again.
    bool update = false;
};

constexpr uint32_t kOk = NORVAKLIB_OK;
constexpr uint32_t kUsb = NORVAKLIB_E_USB_COMMUNICATION;
constexpr uint32_t kNone = NORVAKLIB_E_NO_INSTRUMENT;
constexpr uint32_t kNotSup = NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT;
constexpr uint32_t kNoFn = NORVAKLIB_E_NOT_SUPPORTED_FUNCTION;
constexpr uint32_t kStart = NORVAKLIB_E_START_MEMORY;
constexpr uint32_t kDelete = NORVAKLIB_E_DELETE_MEMORY;
constexpr uint32_t kHsStart = NORVAKLIB_E_HIGHSPEED_START;
constexpr uint32_t kProgram = NORVAKLIB_E_PROGRAM_CHANNEL;
constexpr uint32_t kLoading = NORVAKLIB_E_SERIES_LOADING;
constexpr uint32_t kCanceled = NORVAKLIB_UPDATE_CANCELED;
constexpr uint32_t kNoResponse = NORVAKLIB_E_UPDATE_NO_RESPONSE;

// A firmware image of 1000 bytes for the 0x7140 (model and version markers among filler
// bytes), written once to a file of its own and removed at exit.
const char* FirmwareFile() {
    struct File {
        std::string path;
        File() {
            path = (std::filesystem::temp_directory_path() /
                    ("norvak_matrix_fw_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                     ".bin"))
                       .string();
            Bytes image;
            auto filler = [&](size_t n, uint8_t seed) {
                for (size_t i = 0; i < n; ++i) image.push_back(static_cast<uint8_t>(seed + 7 * i));
            };
            auto text = [&](const std::string& t) {
                image.insert(image.end(), t.begin(), t.end());
            };
            filler(16, 3);
            text("_QV_DeviceKennung:KR7140");
            filler(8, 11);
            text("_QV_Version:2.10");
            image.push_back(0);
            filler(1000 - image.size(), 29);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()),
                      static_cast<std::streamsize>(image.size()));
        }
        ~File() { std::remove(path.c_str()); }
    };
    static const File file;
    return file.path.c_str();
}

// The virtual driver of the running test, for the update rows.
sim::SimDriver* gSim = nullptr;

// An update in no-wait mode, followed through the status query to its end; its outcome
// (the final update status) is the result. A transfer that makes no progress for 10 s of
// the instrument's clock (the instrument never takes the block) is cancelled: the update
// thread is held at its next pause from then on until the cancel has begun, so the
// cancel always comes before the update's own resend limit (15 s) could end it, however
// slowly this caller runs.
uint32_t UpdateOutcome() {
    Gate stuck;
    std::atomic<bool> held{false};
    const std::thread::id caller = std::this_thread::get_id();
    uint16_t lastPercent = 0xFFFF;  // on the update thread only
    uint64_t sinceUs = 0;
    gSim->SetSleepHook([&](uint32_t ms) {
        if (std::this_thread::get_id() == caller) {
            if (ms == 10) stuck.Open();  // the cancel's pause before it waits for the end
            return;
        }
        uint32_t status = 0;
        uint16_t percent = 0;
        if (NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent) != NORVAKLIB_OK) return;
        const uint64_t nowUs = gSim->NowUs();
        if (status != NORVAKLIB_UPDATE_TRANSFER || percent != lastPercent) {
            lastPercent = status == NORVAKLIB_UPDATE_TRANSFER ? percent : 0xFFFF;
            sinceUs = nowUs;
        } else if (nowUs - sinceUs > 10'000'000) {
            held = true;
            stuck.Hold();
        }
    });
    uint32_t status = 0;
    const uint32_t start = NorvakLib_StartFirmwareUpdate(0, FirmwareFile(), 1);
    if (start == NORVAKLIB_OK) {
        uint16_t percent = 0;
        bool cancelled = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent) == NORVAKLIB_OK) {
            if (!cancelled && (held.load() || std::chrono::steady_clock::now() > giveUp)) {
                cancelled = true;
                EXPECT_EQ(NorvakLib_CancelFirmwareUpdate(0), NORVAKLIB_OK);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The update has ended: nothing calls the hook any more.
    gSim->SetSleepHook(nullptr);
    stuck.Open();
    return start == NORVAKLIB_OK ? status : start;
}

class FaultMatrixTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sim_.SetClockScale(20);
        gSim = &sim_;
    }
    void TearDown() override {
        gSim = nullptr;
        LibraryTest::TearDown();
    }

    // Arms `fault` on the command `mnemonic` of `inst`.
    void Arm(sim::SimInstrument& inst, Fault fault, const std::string& mnemonic,
             const Bytes& refusal, bool bulk) {
        armed_ = true;
        switch (fault) {
            case Fault::kShortTransfer: {
                sim::Faults f = inst.faults();
                f.shortenRepliesTo = 1;
                inst.SetFaults(f);
                return;
            }
            case Fault::kFailedWrite: {
                sim::Faults f = inst.faults();
                f.failWrites = 1000000;
                inst.SetFaults(f);
                return;
            }
            case Fault::kUnplugged:
                inst.SetPlugged(false);
                return;
            default:
                break;
        }
        inst.SetResponder([this, fault, mnemonic, refusal,
                           bulk](const Bytes& command) -> std::optional<Reaction> {
            if (!armed_ || command.size() < mnemonic.size() ||
                std::memcmp(command.data(), mnemonic.data(), mnemonic.size()) != 0)
                return std::nullopt;
            if (fault == Fault::kNoReply) return Reaction::None();
            if (fault == Fault::kStall) return bulk ? Reaction::BulkStall() : Reaction::Stall();
            return bulk ? Reaction::BulkReply(refusal) : Reaction::Reply(refusal);
        });
    }

    void Disarm(sim::SimInstrument& inst) {
        armed_ = false;
        inst.SetResponder(nullptr);
        inst.SetFaults(sim::Faults{});
        inst.SetPlugged(true);
    }

    std::atomic<bool> armed_{false};
};

std::vector<Row> Rows() {
    static MemoryParameters memory;
    static FilterParameters filters;
    auto readMemory = [] { ASSERT_EQ(NorvakLib_GetMemoryParameter(0, &memory), kOk); };
    auto readFilters = [] { ASSERT_EQ(NorvakLib_GetFilterParameter(0, &filters), kOk); };
    auto none = [] {};
    static ChannelParameters channel;
    static char names[256];
    static OnlineChannelConfiguration online;
    static uint32_t flag;
    static float actual[8];
    auto readOnline = [] { ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &online), kOk); };
    auto startOnline = [] {
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &online), kOk);
        ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 100, &flag, nullptr), kOk);
    };
    auto readChannel = [] { ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 1, &channel), kOk); };
    static CanChannelParameters can;
    static uint8_t raw[4000];
    static uint16_t count;
    auto describeCan = [](sim::SimInstrument& inst) {
        inst.Locked([&] {
            sim::SimChannel& ch = inst.Feature<sim::ChannelsModel>()->channels[12];
            ch.sensorType = 4;
            ch.measuringMethod = 11;
        });
    };
    auto readCan = [] { ASSERT_EQ(NorvakLib_GetChannelParameter(0, 12, &channel, &can), kOk); };
    // A series of ten records on channels 0 and 2, loaded into the instrument.
    auto loadSeries = [](sim::SimInstrument& inst) {
        inst.Locked([&] {
            sim::SimSeries series;
            series.name = "FAULTS";
            for (unsigned number : {0u, 2u}) {
                sim::SimSeriesChannel c;
                c.number = number;
                c.raw.assign(10, 1000);
                series.channels.push_back(c);
            }
            inst.Feature<sim::SeriesModel>()->loaded.push_back(series);
        });
    };
    static SeriesParameterRecord series;
    static float records[8];
    auto readSeries = [] { ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, &series), kOk); };
    auto readSeriesCall = [] { return NorvakLib_GetParameterOfSeries(0, 0, &series); };
    auto readRecords = [] {
        return NorvakLib_GetRecordsOfSeries(0, 0, records, sizeof records, 1, 4);
    };
    static DeviceParameterRecord device;
    static uint16_t status;
    static uint64_t refresh;
    return {
        {"identification",
         0x7140,
         "V",
         none,
         [] { return NorvakLib_GetDeviceParameter(0, &device); },
         {0x01},
         {kNone, kNotSup, kNone, kNone, kNotSup, kNone},
         3,
         1000},
        {"blackbox switch W",
         0x7140,
         "W",
         [] { ASSERT_EQ(NorvakLib_Disconnect(), kOk); },
         [] { return NorvakLib_Connect(1); },
         {0x01, 0x00},
         {kUsb, kOk, kUsb, kUsb, NORVAKLIB_E_BLACKBOX_MODE, kNone},
         4,
         1000},
        {"PGSR during identification",
         0x7140,
         "PGSR",
         none,
         [] { return NorvakLib_GetDeviceParameter(0, &device); },
         {0x01},
         {kOk, kNotSup, kOk, kNone, kOk, kNone},
         3,
         1000},
        {"PCR during identification",
         0x7140,
         "PCR",
         none,
         [] { return NorvakLib_GetDeviceParameter(0, &device); },
         {0x01},
         {kOk, kNotSup, kOk, kNone, kOk, kNone},
         3,
         1000},
        {"calibration AKA",
         0x93B0,
         "AKA",
         none,
         [] { return NorvakLib_GetChannelParameter2(0, 1, &channel); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         6,
         500},
        {"calibration AKV",
         0x93B0,
         "AKV",
         none,
         [] { return NorvakLib_GetChannelParameter2(0, 1, &channel); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         6,
         500},
        {"channel record PKR",
         0x93B0,
         "PKR",
         none,
         [] { return NorvakLib_GetChannelParameter2(0, 1, &channel); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         6,
         500},
        {"memory parameters PSR",
         0x7140,
         "PSR",
         none,
         [] { return NorvakLib_GetMemoryParameter(0, &memory); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         2,
         1000},
        {"memory parameters PSW",
         0x7140,
         "PSW",
         readMemory,
         [] { return NorvakLib_SetMemoryParameter(0, &memory); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, NORVAKLIB_E_PROGRAM_CHANNEL, kUsb},
         4,
         1000},
        {"memory start PSS",
         0x7140,
         "PSS",
         readMemory,
         [] { return NorvakLib_StartMemory(0); },
         {0x00},
         {kStart, kOk, kStart, kStart, kStart, kStart},
         2,
         1000},
        {"memory stop PSB",
         0x7140,
         "PSB",
         readMemory,
         [] { return NorvakLib_StopMemory(0); },
         {0x01},
         {kOk, kOk, kOk, kUsb, kOk, kUsb},
         4,
         1000},
        {"memory status PSZ",
         0x7140,
         "PSZ",
         readMemory,
         [] { return NorvakLib_GetMemoryStatus(0, &status); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         2,
         1000},
        {"memory delete PSD",
         0x7140,
         "PSD",
         none,
         [] { return NorvakLib_DeleteMemory(0, 0, 0); },
         {0x01},
         {kDelete, kOk, kUsb, kUsb, kDelete, kUsb},
         2,
         3000},
        {"filters PGR",
         0x93B0,
         "PGR",
         none,
         [] { return NorvakLib_GetFilterParameter(0, &filters); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         2,
         1000},
        {"filters PGW",
         0x93B0,
         "PGW",
         readFilters,
         [] { return NorvakLib_SetFilterParameter(0, &filters); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, NORVAKLIB_E_PROGRAM_FILTER, kUsb},
         4,
         1000},
        {"online channel list K",
         0x7140,
         "K",
         none,
         [] { return NorvakLib_GetOnlineChannelConfiguration(0, &online); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         2,
         1000},
        {"high-speed start O",
         0x7140,
         "O",
         readOnline,
         [] {
             const uint32_t r = NorvakLib_StartOnlineModeEx(0, 0x1, 1, 100, &flag, nullptr);
             NorvakLib_StopOnlineMode(0);
             return r;
         },
         {0x01, 0x00},
         {kHsStart, kHsStart, kUsb, kUsb, kHsStart, kUsb},
         8,
         1000},
        {"online stop B",
         0x7140,
         "B",
         startOnline,
         [] { return NorvakLib_StopOnlineMode(0); },
         {0x01},
         {kOk, kOk, kOk, kUsb, kOk, kUsb},
         6,
         1000},
        {"actual values YRA",
         0x72A1,
         "YRA",
         readOnline,
         [] { return NorvakLib_GetActualValues(0, 0x3, actual, sizeof actual); },
         {0x01},
         {kOk, kOk, kOk, kOk, kOk, kOk},
         2,
         1000},
        {"channel programming PKW",
         0x93B0,
         "PKW",
         readChannel,
         [] { return NorvakLib_SetChannelParameter2(0, 1, &channel); },
         {0x01},
         {kProgram, kOk, kUsb, kUsb, kProgram, kUsb},
         8,
         1000},
        {"series directory M?",
         0x7140,
         "M?",
         none,
         [] { return NorvakLib_GetNamesOfSeries(0, names, sizeof names); },
         {0x01},
         {kUsb, kOk, kUsb, kUsb, kOk, kUsb},
         2,
         2000},
        {"refresh PIA",
         0x93B0,
         "PIA",
         none,
         [] { return NorvakLib_AXSR_Refresh(0, &refresh); },
         {0x01, 0x00, 0x00},
         {kNoFn, kOk, kNoFn, kNoFn, NORVAKLIB_E_REJECTED, kNoFn},
         4,
         1000},
        {"channel switching read PKTR",
         0x93B0,
         "PKTR",
         readChannel,
         [] { return NorvakLib_GetChannelParameter2(0, 8, &channel); },
         {0x01},
         {kOk, kOk, kUsb, kUsb, kOk, kUsb},
         3,
         500,
         [](sim::SimInstrument& inst) {
             inst.Locked([&] { inst.Feature<sim::ChannelsModel>()->channels[8].sensorType = 2; });
         }},
        {"CAN channel read PKCR",
         0x93B0,
         "PKCR",
         readChannel,
         [] { return NorvakLib_GetChannelParameter(0, 12, &channel, &can); },
         {0x01},
         {kOk, kOk, kUsb, kUsb, kOk, kUsb},
         3,
         500,
         describeCan},
        {"linearisation PLW",
         0x93B0,
         "PLW",
         readCan,
         [] { return NorvakLib_SetChannelParameter(0, 12, &channel, &can); },
         {0x01, 0x00},
         {kProgram, kOk, kUsb, kUsb, kProgram, kUsb},
         8,
         1000,
         describeCan},
        {"CAN definition PKCW",
         0x93B0,
         "PKCW",
         readCan,
         [] { return NorvakLib_SetChannelParameter(0, 12, &channel, &can); },
         {0x01, 0x00},
         {kOk, kOk, kUsb, kUsb, kOk, kUsb},
         8,
         1000,
         describeCan},
        {"online start S",
         0x7140,
         "S",
         readOnline,
         [] {
             const uint32_t r = NorvakLib_StartOnlineMode(0, 0x3, 100, &flag, nullptr);
             NorvakLib_StopOnlineMode(0);
             return r;
         },
         {0x01, 0x00},
         {kOk, kOk, kOk, kOk, kOk, kOk},
         8,
         1000},
        {"one-record actual values S",
         0xA4D0,
         "S",
         readOnline,
         [] { return NorvakLib_GetActualValues(0, 0x3, actual, 8); },
         {0x01},
         {kOk, kOk, kOk, kOk, kOk, kOk},
         2,
         1000},
        {"raw actual values AS",
         0x5E0C,
         "AS",
         readOnline,
         [] { return NorvakLib_GetActualRawValues(0, raw, sizeof raw, &count); },
         {0x01, 0x00, 0x00, 0x00},
         {kOk, kOk, kUsb, kUsb, kOk, kUsb},
         4,
         1000},
        {"raw online start AO",
         0x7140,
         "AO",
         readOnline,
         [] {
             const uint32_t r = NorvakLib_StartRawOnlineMode(0, 1, 8, 2, &flag, nullptr);
             NorvakLib_StopOnlineMode(0);
             return r;
         },
         {0x00, 0x03},
         {kHsStart, kHsStart, kUsb, kUsb, kHsStart, kUsb},
         4,
         1000},
        {"raw I/O",
         0x7140,
         "V",
         none,
         [] {
             const uint8_t v[] = {'V'};
             const uint32_t w = NorvakLib_IoWrite(0, v, sizeof v);
             if (w != kOk) return w;
             return NorvakLib_IoRead(0, raw, &count, sizeof raw);
         },
         {0x01},
         {kOk, kOk, NORVAKLIB_E_BUFFER_SIZE, kUsb, kOk, kUsb},
         1,
         1000},
        {"series channel query MI",
         0x71C0,
         "MI",
         none,
         readSeriesCall,
         {0x01},
         {kOk, kUsb, kOk, kUsb, kOk, kUsb},
         8,
         3000,
         loadSeries},
        {"series layout MU",
         0x7140,
         "MU",
         none,
         readSeriesCall,
         {0x01},
         {kUsb, kUsb, kUsb, kUsb, kUsb, kUsb},
         6,
         3000,
         loadSeries},
        {"series offsets AR",
         0x7140,
         "AR",
         none,
         readSeriesCall,
         {0x01},
         {kOk, kUsb, kOk, kUsb, kOk, kUsb},
         6,
         3000,
         loadSeries},
        {"series records MR",
         0x7140,
         "MR",
         readSeries,
         readRecords,
         {0x01},
         {kUsb, kUsb, kUsb, kUsb, kUsb, kUsb},
         2,
         3000,
         loadSeries,
         true},
        {"series records MF",
         0x93B0,
         "MF",
         readSeries,
         readRecords,
         {0x01},
         {kLoading, kUsb, kLoading, kLoading, kUsb, kLoading},
         2,
         3000,
         loadSeries,
         true},
        {"update clock date PD",
         0x7140,
         "PD",
         none,
         UpdateOutcome,
         {0x01},
         {kUsb, kNoResponse, kUsb, kUsb, kOk, kUsb},
         40,
         1000,
         nullptr,
         false,
         true},
        {"update clock time PT",
         0x7140,
         "PT",
         none,
         UpdateOutcome,
         {0x01},
         {kUsb, kNoResponse, kUsb, kUsb, kOk, kUsb},
         40,
         1000,
         nullptr,
         false,
         true},
        {"update block FP",
         0x7140,
         "FP",
         none,
         UpdateOutcome,
         {0x01},
         {kCanceled, kNoResponse, kCanceled, kUsb, kCanceled, kUsb},
         40,
         1000,
         nullptr,
         false,
         true},
        {"update flash command FCL",
         0x7140,
         "FCL",
         none,
         UpdateOutcome,
         {0x01},
         {kNoResponse, kNoResponse, kNoResponse, kUsb, kOk, kUsb},
         40,
         1000,
         nullptr,
         false,
         true},
    };
}

class FaultCell : public FaultMatrixTest,
                  public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(FaultCell, DocumentedResultInTimeAndUsableAfterwards) {
    const Row row = Rows()[std::get<0>(GetParam())];
    const size_t fi = std::get<1>(GetParam());
    const Fault fault = kFaults[fi];
    SCOPED_TRACE(std::string(row.what) + ", " + FaultName(fault));
    sim::SimInstrument& inst = Attach(row.type);
    if (row.shape) row.shape(inst);
    ConnectAndIdentify();
    row.setup();

    Arm(inst, fault, row.mnemonic, row.refusal, row.bulk);
    const uint64_t t0 = sim_.NowUs();
    const uint32_t result = row.call();
    const uint64_t elapsedMs = (sim_.NowUs() - t0) / 1000;
    // Once the update reports its end its thread is silent: the caller may talk to the
    // instrument at once.
    if (row.update) {
        const size_t heard = inst.Commands().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(inst.Commands().size(), heard) << "the update thread went on after its end";
    }
    Disarm(inst);

    // The call reached the command the fault strikes.
    if (fault == Fault::kNoReply || fault == Fault::kStall || fault == Fault::kRefusal) {
        EXPECT_FALSE(inst.Commands(row.mnemonic).empty()) << row.mnemonic << " not sent";
    }
    EXPECT_EQ(result, row.expected[fi]);
    const uint64_t boundMs = uint64_t{row.exchanges} * (2ull * row.timeoutMs + 50 + 20) + 100;
    EXPECT_LE(elapsedMs, boundMs);

    // Usable afterwards: after an unplug the instrument is connected and identified
    // again; then the same call succeeds.
    if (fault == Fault::kUnplugged || fault == Fault::kFailedWrite ||
        (row.update && result != kOk)) {
        ASSERT_EQ(NorvakLib_Disconnect(), kOk);
        ConnectAndIdentify();
        row.setup();
    }
    if (result == kOk && std::string(row.mnemonic) == "PSS") {
        ASSERT_EQ(NorvakLib_StopMemory(0), kOk);
    }
    EXPECT_EQ(row.call(), kOk);
    EXPECT_EQ(inst.Overlaps(), 0);
}

std::string CellName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
    std::string name = std::string(Rows()[std::get<0>(info.param)].what) + "_" +
                       FaultName(kFaults[std::get<1>(info.param)]);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultCell,
                         ::testing::Combine(::testing::Range<size_t>(0, Rows().size()),
                                            ::testing::Range<size_t>(0, 6)),
                         CellName);

}  // namespace
}  // namespace norvak::test
