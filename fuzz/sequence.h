// A fixed sequence of API calls covering every subsystem, for the fuzz targets that
// answer its commands with hostile bytes.
#pragma once

#include <cstring>

#include "fuzz/hostile.h"

namespace norvak::fuzz {

#define NORVAK_FUZZ_CALL(expr)                                        \
    do {                                                              \
        const uint32_t r_ = (expr);                                   \
        Check(Documented(r_), "documented result of " #expr);         \
    } while (0)

// Calls the functions of one identified slot; `in` chooses channels and settings.
inline void RunSlot(Input& in, uint16_t slot) {
    float takt = 0;
    NORVAK_FUZZ_CALL(NorvakLib_GetDeviceTakt(slot, &takt));
    (void)NorvakLib_GetDeviceMemorySize();

    ChannelParameters params;
    CanChannelParameters can;
    for (int i = 0; i < 3; ++i) {
        const uint16_t channel = in.Byte() % 48;
        NORVAK_FUZZ_CALL(NorvakLib_GetChannelParameter(slot, channel, &params, &can));
        NORVAK_FUZZ_CALL(NorvakLib_GetChannelParameter2(slot, channel, &params));
    }

    FilterParameters filters;
    if (NorvakLib_GetFilterParameter(slot, &filters) == NORVAKLIB_OK) {
        if (in.Byte() & 1) in.Fill(&filters, sizeof filters);
        NORVAK_FUZZ_CALL(NorvakLib_SetFilterParameter(slot, &filters));
    }
    uint64_t refresh = 0;
    NORVAK_FUZZ_CALL(NorvakLib_AXSR_Refresh(slot, &refresh));

    MemoryParameters memory;
    if (NorvakLib_GetMemoryParameter(slot, &memory) == NORVAKLIB_OK) {
        if (in.Byte() & 1) in.Fill(&memory, sizeof memory);
        NORVAK_FUZZ_CALL(NorvakLib_SetMemoryParameter(slot, &memory));
    }
    uint16_t status = 0;
    NORVAK_FUZZ_CALL(NorvakLib_StartMemory(slot));
    NORVAK_FUZZ_CALL(NorvakLib_GetMemoryStatus(slot, &status));
    NORVAK_FUZZ_CALL(NorvakLib_TriggerMemory(slot));
    NORVAK_FUZZ_CALL(NorvakLib_StopMemory(slot));
    NORVAK_FUZZ_CALL(NorvakLib_DeleteMemory(slot, in.Byte() & 1, in.Byte()));

    uint8_t raw[64];
    uint16_t got = 0;
    const uint8_t command[] = {'V'};
    NORVAK_FUZZ_CALL(NorvakLib_IoWrite(slot, command, sizeof command));
    // A count beyond the buffer is reported with its own code (only the buffer's size
    // is copied, which the address sanitizer watches).
    uint32_t r = NorvakLib_IoRead(slot, raw, &got, sizeof raw);
    Check(Documented(r) && (got <= sizeof raw || r == NORVAKLIB_E_BUFFER_SIZE), "raw read");
    NORVAK_FUZZ_CALL(NorvakLib_IoWriteEP0(slot, command, sizeof command));
    r = NorvakLib_IoReadEP0(slot, raw, &got, sizeof raw);
    Check(Documented(r) && (got <= sizeof raw || r == NORVAKLIB_E_BUFFER_SIZE), "raw read EP0");

    uint32_t update = 0;
    uint16_t percent = 0;
    NORVAK_FUZZ_CALL(NorvakLib_GetFirmwareUpdateStatus(slot, &update, &percent));
}

// Opens, connects, identifies every slot, runs the slot calls, disconnects, closes.
inline void RunSequence(Input& in, uint8_t mode) {
    NORVAK_FUZZ_CALL((mode & 1) ? NorvakLib_OpenThreadSafe() : NorvakLib_Open());
    if (mode & 4) NORVAK_FUZZ_CALL(NorvakLib_SetDebugMask(0xFFFFFFFF));
    const uint32_t connected = NorvakLib_Connect((mode >> 1) & 1);
    Check(Documented(connected), "documented connect result");
    uint16_t count = 0;
    if (connected == NORVAKLIB_OK && NorvakLib_GetNumberOfDevices(&count) == NORVAKLIB_OK) {
        Check(count <= 6, "at most six slots");
        for (uint16_t slot = 0; slot < count; ++slot) {
            DeviceParameterRecord record;
            const uint32_t r = NorvakLib_GetDeviceParameter(slot, &record);
            Check(Documented(r), "documented identification result");
            if (r != NORVAKLIB_OK) continue;
            Check(std::memchr(record.DeviceName, 0, sizeof record.DeviceName) != nullptr,
                  "terminated device name");
            RunSlot(in, slot);
        }
    }
    NORVAK_FUZZ_CALL(NorvakLib_Disconnect());
    NORVAK_FUZZ_CALL(NorvakLib_Close());
}

}  // namespace norvak::fuzz
