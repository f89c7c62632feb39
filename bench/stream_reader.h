// The high-speed stream the streaming benchmarks measure: a 0x93B0 that sends four
// channels in transfers of 4000 bytes as fast as they are read, and a reader that takes
// every value of a finite run through NorvakLib_GetOnlineValues. Whatever the platform
// below (the virtual driver, a capture, a pacer, libusb and emulated usbfs), the stream
// and its checks are these.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "NorvakLib.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"
#include "sim/sim_instrument.h"

namespace norvak::bench {

inline constexpr uint32_t kStreamTransferBytes = 4000;
inline constexpr unsigned kStreamChannels = 4;

// Sets up `inst` to stream: every value is the instrument's sequence counter as the bits
// of a float reading (`sequence`), or an analogue ramp that the reader converts.
inline void PrepareStream(sim::SimInstrument& inst, bool sequence = true) {
    inst.Locked([&] {
        auto* channels = inst.Feature<sim::ChannelsModel>();
        for (unsigned ch = 0; ch < kStreamChannels; ++ch) channels->channels[ch].sensorType = sequence ? 0 : 1;
        auto* online = inst.Feature<sim::OnlineFeature>();
        online->signals.assign(kStreamChannels, sequence ? sim::Signal::Sequence() : sim::Signal::Ramp(100, 1));
        online->fast = true;
        online->maxTransferBytes = kStreamTransferBytes;
        return 0;
    });
}

struct StreamResult {
    double seconds = 0;      // from the start's return to the last value read
    uint64_t bytes = 0;      // of values
    uint64_t reads = 0;      // reads that gave values
    uint64_t fullReads = 0;  // of them, those that gave a whole transfer
    // Values missing, repeated or out of order (a sequence stream's), and every value not
    // read: all of them when the run could not start, the rest when the reader gave up.
    uint64_t lost = 0;
};

// On the open session: connects, identifies slot 0, runs `records` records of the four
// channels in high-speed mode and reads every value (giving up after two minutes), then
// stops and disconnects. `started` runs right after the start has returned.
inline StreamResult ReadStream(uint32_t records, bool sequence = true,
                               const std::function<void()>& started = {}) {
    StreamResult result;
    const uint64_t wanted = uint64_t{records} * kStreamChannels;
    DeviceParameterRecord record;
    OnlineChannelConfiguration config;
    if (NorvakLib_Connect(0) != NORVAKLIB_OK || NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK ||
        NorvakLib_GetOnlineChannelConfiguration(0, &config) != NORVAKLIB_OK ||
        NorvakLib_StartOnlineModeEx(0, (1u << kStreamChannels) - 1, 5, records, nullptr, nullptr) !=
            NORVAKLIB_OK) {
        result.lost = wanted;
        NorvakLib_Disconnect();
        return result;
    }
    if (started) started();
    std::vector<float> values(kStreamTransferBytes / sizeof(float));
    constexpr uint16_t kRecordsPerTransfer = kStreamTransferBytes / (kStreamChannels * sizeof(float));
    uint16_t count = 0;
    uint32_t expected = 0;
    uint64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto giveUp = start + std::chrono::minutes(2);
    while (received < wanted && std::chrono::steady_clock::now() < giveUp) {
        if (NorvakLib_GetOnlineValues(0, values.data(), kStreamTransferBytes, &count) != NORVAKLIB_OK) continue;
        ++result.reads;
        result.fullReads += count == kRecordsPerTransfer;
        const unsigned n = kStreamChannels * count;
        received += n;
        if (sequence) {
            for (unsigned i = 0; i < n; ++i) {
                uint32_t bits;
                std::memcpy(&bits, &values[i], sizeof bits);
                if (bits != expected) ++result.lost;
                expected = bits + 1;
            }
        }
        result.bytes += uint64_t{kStreamChannels} * sizeof(float) * count;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received < wanted) result.lost += wanted - received;
    NorvakLib_StopOnlineMode(0);
    NorvakLib_Disconnect();
    return result;
}

}  // namespace norvak::bench
