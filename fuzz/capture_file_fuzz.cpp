// A hostile capture file: read by the capture file's reader, then replayed under a
// session of the library (connect, identify, the channels, raw commands, an online
// stream started, read and stopped), which must hold whatever the file's completions say
// (byte counts beyond the buffers, statuses, paths, handles, a file that ends anywhere).
// Every other input goes through a file and the replay's own load, as a host's would; a
// third of them are replayed under a capture, whose own descriptor requests the replay
// answers from the file.
//
// Input: the capture file.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "capture_file.h"
#include "fuzz/hostile.h"
#include "sim/replay.h"

using namespace norvak;
using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    capture::Contents contents = capture::Read(data, size);
    Check(contents.records >= contents.calls.size() || contents.calls.empty(),
          "a call per record at most");
    for (const capture::Call& c : contents.calls) {
        Check(c.requestRecord >= 1 && c.requestRecord <= contents.records,
              "request record in range");
        Check(!c.complete || c.completionRecord >= c.requestRecord, "completion after its request");
    }
    for (const capture::Descriptor& d : contents.descriptors)
        Check(d.record >= 2 && d.record <= contents.records && !d.data.empty(),
              "a descriptor's completion after its request");
    // Through a file: the replay's load reads it, and refuses what it cannot replay.
    static const std::string path =
        (std::filesystem::temp_directory_path() /
         ("norvak-capture-fuzz-" + std::to_string(std::random_device{}()) + ".pcapng"))
            .string();
    std::unique_ptr<sim::Replay> loaded;
    if (size % 8 == 4) {  // half of the whole files (their sizes are whole words)
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
        std::string error;
        loaded = sim::Replay::Load(path, &error);
        Check(loaded != nullptr || !error.empty(), "a refusal says why");
        std::remove(path.c_str());
        if (!loaded) return 0;
    } else {
        if (contents.calls.empty()) return 0;
        // The replay reads the same bytes again, as the library asks for them.
        loaded = std::make_unique<sim::Replay>(std::make_unique<capture::Reader>(data, size));
    }
    sim::Replay& replay = *loaded;
    replay.SetPace(0);
    replay.SetWaitLimit(std::chrono::milliseconds(2));
    Check(NorvakLib_SetPlatform(&replay.Platform()) == NORVAKLIB_OK, "platform");
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    // A third of the inputs replayed under a capture: its own descriptor requests are
    // answered from whatever descriptors the file holds.
    static const std::string again = path + ".again";
    const bool captured = size % 3 == 0;
    if (captured) Check(NorvakLib_SetCapture(again.c_str()) == NORVAKLIB_OK, "capture");
    if (NorvakLib_Connect(0) == NORVAKLIB_OK) {
        uint16_t count = 0;
        NorvakLib_GetNumberOfDevices(&count);
        for (uint16_t slot = 0; slot < count && slot < 6; ++slot) {
            DeviceParameterRecord record;
            if (NorvakLib_GetDeviceParameter(slot, &record) == NORVAKLIB_OK)
                Check(std::memchr(record.DeviceName, 0, sizeof record.DeviceName) != nullptr,
                      "terminated name");
            OnlineChannelConfiguration config;
            Check(Documented(NorvakLib_GetOnlineChannelConfiguration(slot, &config)), "channels");
            uint8_t reply[64];
            uint16_t got = 0;
            const uint8_t v = 'V';
            Check(Documented(NorvakLib_IoWrite(slot, &v, 1)), "raw write");
            Check(Documented(NorvakLib_IoRead(slot, reply, &got, sizeof reply)), "raw read");
        }
        // An online stream on slot 0, as the file's replies let it run.
        uint32_t flag = 0;
        const uint32_t started = NorvakLib_StartOnlineModeEx(0, 0x3, 10, 0, &flag, nullptr);
        Check(Documented(started), "online start");
        if (started == NORVAKLIB_OK) {
            float values[64];
            uint16_t records = 0;
            for (int i = 0; i < 3; ++i)
                Check(Documented(NorvakLib_GetOnlineValues(0, values, sizeof values, &records)),
                      "online values");
            Check(Documented(NorvakLib_StopOnlineMode(0)), "online stop");
        }
        Check(Documented(NorvakLib_Disconnect()), "disconnect");
    }
    if (captured) {
        Check(NorvakLib_SetCapture(nullptr) == NORVAKLIB_OK, "capture end");
        std::remove(again.c_str());
    }
    NorvakLib_Close();
    Check(NorvakLib_SetPlatform(nullptr) == NORVAKLIB_OK, "platform reset");
    (void)replay.Mismatch();
    (void)replay.Notes();
    return 0;
}
