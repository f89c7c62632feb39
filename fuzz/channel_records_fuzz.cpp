// Channel records of each instrument family: "PKR", "PKTR", "PKCR" and the calibration
// replies "AKA" and "AKV" answered with fuzz bytes; identification is the model's.
//
// Input: byte 0 the family, then six channel numbers; the rest answers the commands.
#include <cstring>

#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C,
                                          0x72A5, 0x71C0, 0x72A0, 0x72A1};
    const uint16_t type = kTypes[in.Byte() % 8];
    uint8_t channels[6];
    in.Fill(channels, sizeof channels);
    Bench bench(in, {type}, {"PKR", "PKTR", "PKCR", "AKA", "AKV"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    if (NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK) return 0;
    for (uint8_t c : channels) {
        ChannelParameters params;
        CanChannelParameters can;
        std::memset(&can, 0, sizeof can);
        const uint16_t channel = c % 44;
        const uint32_t r = (c & 0x80) ? NorvakLib_GetChannelParameter(0, channel, &params, &can)
                                      : NorvakLib_GetChannelParameter2(0, channel, &params);
        Check(Documented(r), "documented channel read result");
    }
    return 0;
}
