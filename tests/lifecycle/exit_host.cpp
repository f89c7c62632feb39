// A host that ends as careless host applications do: it loads the library at run time,
// starts work on a virtual instrument and returns from main without NorvakLib_Close.
// The process must end at once with the host's own exit code (run_exit.py checks the
// code and the time from "returning" to the end). The unload scenario closes properly
// and unloads the library: no thread of it may be left.
//
//   exit_host LIBRARY SCENARIO     SCENARIO: online | highspeed | update | update_wait |
//                                            blocked_read | unload
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "host_os.h"
#include "sim/sim_driver.h"

namespace {

using namespace norvak;
using namespace norvak::test;

constexpr int kHostExitCode = 37;

// The exports this host uses, resolved by name.
struct Api {
    uint32_t(NORVAKLIB_CALL* Open)();
    uint32_t(NORVAKLIB_CALL* Close)();
    uint32_t(NORVAKLIB_CALL* SetPlatform)(const NorvakPlatform*);
    uint32_t(NORVAKLIB_CALL* Connect)(uint32_t);
    uint32_t(NORVAKLIB_CALL* Disconnect)();
    uint32_t(NORVAKLIB_CALL* GetDeviceParameter)(uint16_t, DeviceParameterRecord*);
    uint32_t(NORVAKLIB_CALL* GetOnlineChannelConfiguration)(uint16_t, OnlineChannelConfiguration*);
    uint32_t(NORVAKLIB_CALL* StartOnlineModeEx)(uint16_t, uint64_t, uint32_t, uint32_t, uint32_t*,
                                                 OnlineEventHandler);
    uint32_t(NORVAKLIB_CALL* StopOnlineMode)(uint16_t);
    uint32_t(NORVAKLIB_CALL* StartFirmwareUpdate)(uint16_t, const char*, int32_t);
    uint32_t(NORVAKLIB_CALL* GetFirmwareUpdateStatus)(uint16_t, uint32_t*, uint16_t*);
};

void* gLibrary = nullptr;
Api gApi{};
// The host's driver: like the system's USB driver it outlives every host object, so
// nothing a library thread still reads at exit is destroyed under it.
sim::SimDriver* gSim = nullptr;
std::atomic<uint32_t> gFlag{0};

[[noreturn]] void Fail(const char* what, uint32_t code = 0) {
    std::printf("FAIL: %s (0x%08X)\n", what, static_cast<unsigned>(code));
    std::fflush(stdout);
    std::_Exit(1);
}

void Check(uint32_t result, const char* what) {
    if (result != 0) Fail(what, result);
}

template <typename T>
void Resolve(T& fn, const char* name) {
    fn = reinterpret_cast<T>(LibrarySymbol(gLibrary, name));
    if (fn == nullptr) Fail(name);
}

void Load(const char* path) {
    gLibrary = LoadLibraryFile(path);
    if (gLibrary == nullptr) Fail("the library could not be loaded");
    Resolve(gApi.Open, "NorvakLib_Open");
    Resolve(gApi.Close, "NorvakLib_Close");
    Resolve(gApi.SetPlatform, "NorvakLib_SetPlatform");
    Resolve(gApi.Connect, "NorvakLib_Connect");
    Resolve(gApi.Disconnect, "NorvakLib_Disconnect");
    Resolve(gApi.GetDeviceParameter, "NorvakLib_GetDeviceParameter");
    Resolve(gApi.GetOnlineChannelConfiguration, "NorvakLib_GetOnlineChannelConfiguration");
    Resolve(gApi.StartOnlineModeEx, "NorvakLib_StartOnlineModeEx");
    Resolve(gApi.StopOnlineMode, "NorvakLib_StopOnlineMode");
    Resolve(gApi.StartFirmwareUpdate, "NorvakLib_StartFirmwareUpdate");
    Resolve(gApi.GetFirmwareUpdateStatus, "NorvakLib_GetFirmwareUpdateStatus");
}

template <typename F>
void WaitFor(F&& done, const char* what) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) Fail(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Opens on the virtual driver with one instrument of `type`, connected and identified.
sim::SimInstrument& Session(uint16_t type) {
    gSim = new sim::SimDriver;
    sim::SimInstrument& inst = gSim->Attach(type);
    Check(gApi.SetPlatform(&gSim->Platform()), "NorvakLib_SetPlatform");
    Check(gApi.Open(), "NorvakLib_Open");
    Check(gApi.Connect(0), "NorvakLib_Connect");
    DeviceParameterRecord record;
    Check(gApi.GetDeviceParameter(0, &record), "NorvakLib_GetDeviceParameter");
    return inst;
}

void Stream(uint32_t rate) {
    OnlineChannelConfiguration config;
    Check(gApi.GetOnlineChannelConfiguration(0, &config), "NorvakLib_GetOnlineChannelConfiguration");
    auto* flag = reinterpret_cast<uint32_t*>(&gFlag);
    Check(gApi.StartOnlineModeEx(0, 0x1, rate, 0, flag, nullptr), "NorvakLib_StartOnlineModeEx");
    WaitFor([] { return gFlag.load() != 0; }, "no transfer arrived");
}

// A firmware file for the 0x7140, removed again once the update has loaded it.
std::string FirmwareFile() {
    std::string content = "....";
    content += "_QV_DeviceKennung:KR7140";
    content += "....";
    content += "_QV_Version:2.10";
    content.push_back('\0');
    content.resize(1000, 'x');
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("norvak_exit_host_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
          ".bin"))
            .string();
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

uint32_t UpdateStatus() {
    uint32_t status = 0;
    uint16_t percent = 0;
    gApi.GetFirmwareUpdateStatus(0, &status, &percent);
    return status;
}

// Returns from main with the host's code while the work runs.
int Leave() {
    std::printf("returning\n");
    std::fflush(stdout);
    return kHostExitCode;
}

int Run(const std::string& scenario) {
    if (scenario == "online" || scenario == "highspeed") {
        sim::SimInstrument& inst = Session(0x7140);
        (void)inst;
        Stream(scenario == "online" ? 100 : 5);
        return Leave();
    }
    if (scenario == "update" || scenario == "update_wait") {
        sim::SimInstrument& inst = Session(0x7140);
        const std::string path = FirmwareFile();
        if (scenario == "update") {
            Check(gApi.StartFirmwareUpdate(0, path.c_str(), 1), "NorvakLib_StartFirmwareUpdate");
            std::filesystem::remove(path);
            WaitFor([&] { return !inst.Commands("FP").empty(); }, "no block was sent");
        } else {
            // A host thread waits inside the start while main returns.
            std::thread([path] { gApi.StartFirmwareUpdate(0, path.c_str(), 0); }).detach();
            WaitFor([&] { return !inst.Commands("FP").empty(); }, "no block was sent");
            std::filesystem::remove(path);
        }
        return Leave();
    }
    if (scenario == "blocked_read") {
        sim::SimInstrument& inst = Session(0x7140);
        sim::Faults silent;
        silent.silent = true;
        inst.SetFaults(silent);
        const int reads = inst.ReadAttempts();
        // The identification waits seconds for an answer that never comes.
        std::thread([] {
            DeviceParameterRecord record;
            gApi.GetDeviceParameter(0, &record);
        }).detach();
        WaitFor([&] { return inst.ReadAttempts() > reads; }, "the call did not reach its read");
        return Leave();
    }
    if (scenario == "unload") {
        // A thread of the host's own first: runtimes that keep a helper thread (the thread
        // sanitizer's) start it with the first thread, and it must not count as left over.
        std::thread([] {}).join();
        const int before = RunningThreads();
        sim::SimInstrument& inst = Session(0x7140);
        gSim->SetClockScale(50);
        // Online mode, started and stopped, and a whole update in wait mode; then the
        // session is closed and the library unloaded.
        Stream(100);
        Check(gApi.StopOnlineMode(0), "NorvakLib_StopOnlineMode");
        const std::string path = FirmwareFile();
        Check(gApi.StartFirmwareUpdate(0, path.c_str(), 0), "NorvakLib_StartFirmwareUpdate");
        std::filesystem::remove(path);
        if (UpdateStatus() != 0) Fail("the update did not succeed", UpdateStatus());
        Check(gApi.Disconnect(), "NorvakLib_Disconnect");
        Check(gApi.Close(), "NorvakLib_Close");
        Check(gApi.SetPlatform(nullptr), "NorvakLib_SetPlatform(NULL)");
        if (!UnloadLibrary(gLibrary)) Fail("the library could not be unloaded");
        (void)inst;
        // Nothing of the library is left to use the driver: it goes, with the threads of
        // its models, which end on their clock.
        delete gSim;
        gSim = nullptr;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (RunningThreads() > before && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (RunningThreads() > before) {
            std::printf("FAIL: %d threads before, %d after unloading\n", before, RunningThreads());
            return 1;
        }
        return Leave();
    }
    Fail("unknown scenario");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: exit_host LIBRARY SCENARIO\n");
        return 2;
    }
    Load(argv[1]);
    return Run(argv[2]);
}
