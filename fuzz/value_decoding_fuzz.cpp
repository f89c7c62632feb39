// The value decoders: 3-byte normal values in both value formats and high-speed raw
// readings converted with channel records and calibration tables taken from the input.
//
// Input: byte 0 the instrument type, then a 200-byte channel record, six calibration
// bytes, and the readings.
#include <cmath>
#include <cstring>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/session.h"
#include "fuzz/hostile.h"
#include "instrument/device_table.h"

using namespace norvak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    State().currentDevice = 0;
    DeviceRecordOf(0).typeCode = kTypes[in.Byte() % 6];
    const uint16_t channel = in.Byte() % kChannelRecordCount;
    uint8_t recordBytes[200];
    in.Fill(recordBytes, sizeof recordBytes);
    ChannelState& c = Channels();
    ChannelRecordFromBytes(recordBytes, c.table[channel]);
    uint8_t back[200];
    ChannelRecordToBytes(c.table[channel], back);
    uint8_t calibration[6];
    in.Fill(calibration, sizeof calibration);
    for (unsigned i = 0; i < kCalibrationEntryCount; ++i) {
        std::memcpy(&c.akaCalibration[i], calibration, sizeof c.akaCalibration[i]);
        std::memcpy(&c.akvCalibration[i], calibration, sizeof c.akvCalibration[i]);
    }
    while (!in.Empty()) {
        uint8_t raw[4];
        in.Fill(raw, sizeof raw);
        (void)DecodeNormalValue(raw, 1);
        (void)DecodeNormalValue(raw, 2);
        float out = 0;
        DecodeHighSpeedValueInto(channel, raw, &out);
        (void)DecodeHighSpeedValue(static_cast<uint16_t>(raw[0] % 64), raw);
        int32_t ticks;
        std::memcpy(&ticks, raw, sizeof ticks);
        (void)PeriodToFrequency(ticks);
    }
    c.ClearSession();
    DeviceRecordOf(0).typeCode = 0;
    return 0;
}
