// What the decoding benchmarks decode: pseudo-random reply bytes, and a channel table with
// one channel of every kind the value decoders know, on a 0x93B0 in slot 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "channels/channel_state.h"
#include "frame/session.h"
#include "instrument/device_table.h"

namespace norvak::bench {

// `bytes` pseudo-random bytes (the same every run), then `zeros` zero bytes.
inline std::vector<uint8_t> PseudoRandomBytes(size_t bytes, size_t zeros = 0) {
    std::vector<uint8_t> b(bytes + zeros, 0);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// The channels the decoding benchmarks read: analogue (linear and table), frequency,
// counter, switching, an empty channel and a CAN channel.
inline constexpr uint16_t kDecodedChannels[] = {0, 1, 2, 3, 4, 12, 13, 14, 16, 30};

inline void SetUpDecodingChannels() {
    State().currentDevice = 0;
    DeviceRecordOf(0).typeCode = kType93B0;
    ChannelState& c = Channels();
    for (unsigned i = 0; i < kCalibrationEntryCount; ++i) {
        c.akaCalibration[i] = {static_cast<int16_t>(400 + i), 3600, -2000};
        c.akvCalibration[i] = {static_cast<int16_t>(20 + i), 4020, -3980};
    }
    auto set = [&](uint16_t ch, uint8_t sensor, uint8_t signal, uint8_t method, const char* var,
                   const char* unit) {
        ChannelRecord& r = c.table[ch];
        r = ChannelRecord{};
        r.sensorType = sensor;
        r.signalCode = signal;
        r.measuringMethod = method;
        std::strncpy(r.variable, var, sizeof r.variable - 1);
        std::strncpy(r.unit, unit, sizeof r.unit - 1);
        r.rangeLow = -1.0f;
        r.rangeHigh = 2.5f;
        r.offset = 12.0f;
        r.gainLow = 0.0051f;
        r.gain = 0.0049f;
        r.zeroCorrection = 0.01f;
        for (unsigned i = 0; i < kLinPointCount; ++i) {
            r.linPoints[i][0] = static_cast<float>(i * 10);
            r.linPoints[i][1] = static_cast<float>(i * i);
        }
    };
    set(0, kSensorAnalogue, 0, kMethodLinear, "I", "mA");
    set(1, kSensorAnalogue, 1, kMethodLinear, "I", "mA");
    set(2, kSensorAnalogue, 2, kMethodLinear, "U", "V");
    set(3, kSensorAnalogue, 3, kMethodLinear, "U", "V");
    set(4, kSensorAnalogue, 2, kMethodTable, "T", "degC");
    set(12, kSensorFrequency, 8, kMethodLinear, "f", "Hz");
    set(13, kSensorFrequency, 8, kMethodLinear, "N", "l");
    set(14, kSensorFrequency, 8, kMethodTable, "Q", "l/h");
    set(16, kSensorSwitching, 0, kMethodLinear, "E", "");
    set(20, kSensorNone, 0, kMethodLinear, "C", "");
    set(30, kSensorCan, 0, 11, "C", "rpm");
}

}  // namespace norvak::bench
