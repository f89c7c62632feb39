// Filter replies: "PGR" (the filter image), "PGW" and the refresh answers ("PIA",
// "FCL") with fuzz bytes; identification is the model's.
//
// Input: byte 0 the family, then a filter record the caller writes; the rest answers
// the commands.
#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x93B0, 0xA4D0, 0x7140, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t type = kTypes[in.Byte() % 6];
    FilterParameters written;
    in.Fill(&written, sizeof written);
    Bench bench(in, {type}, {"PGR", "PGW", "PIA", "FCL"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    if (NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK) return 0;
    FilterParameters filters;
    Check(Documented(NorvakLib_GetFilterParameter(0, &filters)), "get");
    Check(Documented(NorvakLib_SetFilterParameter(0, &written)), "set");
    Check(Documented(NorvakLib_SetFilterParameter(0, &filters)), "set back");
    uint64_t refresh = 0;
    Check(Documented(NorvakLib_AXSR_Refresh(0, &refresh)), "refresh");
    Check(refresh <= 255, "refresh value is one byte");
    return 0;
}
