// Recording memory replies: "PSR" (parameters), "PSW", "PSS", "PSB", "PSZ", "PSD"
// answered with fuzz bytes; identification is the model's.
//
// Input: byte 0 the family, then a memory parameter record the caller writes; the rest
// answers the commands.
#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t type = kTypes[in.Byte() % 6];
    MemoryParameters written;
    in.Fill(&written, sizeof written);
    Bench bench(in, {type}, {"PSR", "PSW", "PSS", "PSB", "PSZ", "PSD", "PT", "PD"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    if (NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK) return 0;
    MemoryParameters params;
    Check(Documented(NorvakLib_GetMemoryParameter(0, &params)), "get");
    Check(Documented(NorvakLib_SetMemoryParameter(0, &written)), "set");
    Check(Documented(NorvakLib_SetMemoryParameter(0, &params)), "set back");
    uint16_t status = 0;
    Check(Documented(NorvakLib_StartMemory(0)), "start");
    Check(Documented(NorvakLib_GetMemoryStatus(0, &status)), "status");
    Check(Documented(NorvakLib_TriggerMemory(0)), "trigger");
    Check(Documented(NorvakLib_StopMemory(0)), "stop");
    Check(Documented(NorvakLib_DeleteMemory(0, 0, 0)), "delete all");
    Check(Documented(NorvakLib_DeleteMemory(0, 1, 3)), "delete one");
    return 0;
}
