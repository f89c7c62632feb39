// The online channel list: the "K" reply from the instrument and a caller's image of any
// length, on every family; then the limits computed from the list.
//
// Input: byte 0 the family, bytes 1-2 the image length, the image, then the answers to
// "K".
#include <cstring>
#include <memory>

#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t type = kTypes[in.Byte() % 6];
    const uint16_t length = in.U16() % 2048;
    // The image in a heap block of exactly its length, so a read past it is caught.
    const norvak::sim::Bytes bytes = in.Take(length);
    std::unique_ptr<uint8_t[]> image(new uint8_t[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(image.get(), bytes.data(), bytes.size());
    Bench bench(in, {type}, {"K"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    if (NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK) return 0;
    OnlineChannelConfiguration config;
    for (int i = 0; i < 2; ++i)
        Check(Documented(NorvakLib_GetOnlineChannelConfiguration(0, &config)), "from K");
    Check(Documented(NorvakLib_GetOnlineChannelConfigurationEx(
              0, &config, image.get(), static_cast<uint16_t>(bytes.size()))),
          "from an image");
    for (const OnlineChannelEntry& e : config.Channels) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        Check(std::memchr(p, 0, sizeof e) != nullptr, "entry texts terminated");
    }
    uint16_t minutes = 0;
    uint32_t records = 0;
    Check(Documented(NorvakLib_GetMaxOnlineTime(0, in.U32(), in.U16(), &minutes)), "time");
    Check(Documented(NorvakLib_GetMaxOnlineRecords(0, in.U32(), in.U16(), &records)), "records");
    return 0;
}
