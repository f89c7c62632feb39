// Identification: the "V" reply (through the pipe and as a caller's image), "PGSR" and
// "PCR" answered with fuzz bytes, on every instrument family.
//
// Input: byte 0 the family; then a 120-byte identification image; the rest answers the
// identification commands.
#include <cstring>

#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t type = kTypes[in.Byte() % 6];
    // One leading byte, then the longest reply the parser reads (fixed fields, the name of
    // at most 30 characters and its zero byte, 4 unused bytes and the memory size).
    uint8_t image[1 + 27 + 31 + 8];
    in.Fill(image, sizeof image);
    Bench bench(in, {type}, {"V", "PGSR", "PCR"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    for (int i = 0; i < 2; ++i) {
        const uint32_t r = NorvakLib_GetDeviceParameter(0, &record);
        Check(Documented(r), "documented identification result");
        if (r == NORVAKLIB_OK) {
            Check(std::memchr(record.DeviceName, 0, sizeof record.DeviceName) != nullptr,
                  "terminated name");
            Check(record.DeviceIndex == 0, "slot in the record");
        }
        float takt = 0;
        Check(Documented(NorvakLib_GetDeviceTakt(0, &takt)), "takt");
    }
    const uint32_t r = NorvakLib_GetDeviceParameterEx(0, &record, image);
    Check(Documented(r), "documented result from an image");
    if (r == NORVAKLIB_OK)
        Check(std::memchr(record.DeviceName, 0, sizeof record.DeviceName) != nullptr,
              "terminated name from an image");
    return 0;
}
