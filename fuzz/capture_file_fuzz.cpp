// A hostile capture file: read by the capture file's reader, then replayed under a
// session of the library, which must hold whatever the file's completions say (byte
// counts beyond the buffers, statuses, paths, handles, a file that ends anywhere).
//
// Input: the capture file.
#include <chrono>
#include <cstring>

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
    if (contents.calls.empty()) return 0;
    // The replay reads the same bytes again, as the library asks for them.
    sim::Replay replay(std::make_unique<capture::Reader>(data, size));
    replay.SetPace(0);
    replay.SetWaitLimit(std::chrono::milliseconds(2));
    Check(NorvakLib_SetPlatform(&replay.Platform()) == NORVAKLIB_OK, "platform");
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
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
        Check(Documented(NorvakLib_Disconnect()), "disconnect");
    }
    NorvakLib_Close();
    Check(NorvakLib_SetPlatform(nullptr) == NORVAKLIB_OK, "platform reset");
    (void)replay.Mismatch();
    (void)replay.Notes();
    return 0;
}
