// A fixed sequence of API calls covering every subsystem, for the fuzz targets that
// answer its commands with hostile bytes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/hostile.h"

namespace norvak::fuzz {

#define NORVAK_FUZZ_CALL(expr)                                \
    do {                                                      \
        const uint32_t r_ = (expr);                           \
        Check(Documented(r_), "documented result of " #expr); \
    } while (0)

// Online measurement of one slot: the channel list, the limits, actual values, and a
// normal, a high-speed and a raw run with a few reads while transfers arrive.
inline void RunOnline(Input& in, uint16_t slot) {
    OnlineChannelConfiguration config;
    NORVAK_FUZZ_CALL(NorvakLib_GetOnlineChannelConfiguration(slot, &config));
    const uint64_t mask = in.Byte() % 2 ? in.U32() : 0x7;
    const uint32_t rate = in.Byte() % 2 ? in.U16() % 200 : 100;
    uint16_t minutes = 0;
    uint32_t records = 0;
    NORVAK_FUZZ_CALL(NorvakLib_GetMaxOnlineTime(slot, mask, rate, &minutes));
    NORVAK_FUZZ_CALL(NorvakLib_GetMaxOnlineRecords(slot, mask, rate, &records));
    float actual[40];
    NORVAK_FUZZ_CALL(NorvakLib_GetActualValues(slot, mask, actual, sizeof actual));
    uint8_t rawValues[256];
    uint16_t count = 0;
    NORVAK_FUZZ_CALL(NorvakLib_GetActualRawValues(slot, rawValues, sizeof rawValues, &count));

    uint32_t flag = 0;
    float values[512];
    for (int run = 0; run < 3; ++run) {
        uint32_t r;
        if (run == 0)
            r = NorvakLib_StartOnlineMode(slot, mask, rate, &flag, nullptr);
        else if (run == 1)
            r = NorvakLib_StartOnlineModeEx(slot, mask, 1 + in.Byte() % 9, in.Byte(), &flag,
                                            nullptr);
        else
            r = NorvakLib_StartRawOnlineMode(slot, in.Byte(), static_cast<int8_t>(in.Byte()),
                                             in.Byte(), &flag, nullptr);
        Check(Documented(r), "documented online start");
        if (r != NORVAKLIB_OK) continue;
        for (int i = 0; i < 4; ++i) {
            const uint16_t bytes = static_cast<uint16_t>(in.U16() % (sizeof values + 1));
            uint32_t v;
            if (run < 2)
                v = NorvakLib_GetOnlineValues(slot, values, bytes, &count);
            else
                v = NorvakLib_GetRawOnlineValues(slot, reinterpret_cast<uint8_t*>(values), bytes,
                                                 &count);
            Check(Documented(v), "documented online read");
        }
        NORVAK_FUZZ_CALL(NorvakLib_StopOnlineMode(slot));
    }
}

// A firmware file of the updatable instrument, written once per process and removed
// when the process ends.
inline const char* FirmwareFile() {
    struct TemporaryFile {
        std::string path;
        ~TemporaryFile() { unlink(path.c_str()); }
    };
    static const TemporaryFile file = [] {
        char name[] = "/tmp/norvak-fuzz-firmware-XXXXXX";
        const int fd = mkstemp(name);
        Check(fd >= 0, "firmware file made");
        std::string image(16, '\x11');
        image += "_QV_DeviceKennung:KR7140";
        image += std::string(8, '\x0B');
        image += "_QV_Version:2.10";
        image += '\0';
        image += std::string(64, '\x1D');
        Check(write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size()),
              "firmware file written");
        close(fd);
        return TemporaryFile{name};
    }();
    return file.path.c_str();
}

// A firmware update that runs while the instrument answers from the input: a few status
// queries, then a cancel. Once the cancel has returned (or the update ended by itself)
// no update may run any more.
inline void RunFirmwareUpdate(Input& in, uint16_t slot) {
    const uint32_t started = NorvakLib_StartFirmwareUpdate(slot, FirmwareFile(), 1);
    Check(Documented(started), "documented update start");
    uint32_t status = 0;
    uint16_t percent = 0;
    for (uint8_t i = 0, n = in.Byte() % 4; i < n; ++i) {
        NORVAK_FUZZ_CALL(NorvakLib_GetFirmwareUpdateStatus(slot, &status, &percent));
        Check(percent <= 100, "percent at most 100");
    }
    const uint32_t canceled = NorvakLib_CancelFirmwareUpdate(slot);
    Check(Documented(canceled), "documented cancel");
    if (started == NORVAKLIB_OK && (canceled == NORVAKLIB_OK || canceled == NORVAKLIB_E_NO_UPDATE_RUNNING))
        Check(NorvakLib_GetFirmwareUpdateStatus(slot, &status, &percent) != NORVAKLIB_OK,
              "no update after the cancel");
}

// Calls the functions of one identified slot; `in` chooses channels and settings.
inline void RunSlot(Input& in, uint16_t slot, bool online) {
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

    if (NorvakLib_GetChannelParameter2(slot, 1, &params) == NORVAKLIB_OK) {
        if (in.Byte() & 1) in.Fill(&params, sizeof params);
        NORVAK_FUZZ_CALL(NorvakLib_SetChannelParameter(slot, 1, &params, nullptr));
        NORVAK_FUZZ_CALL(NorvakLib_SetChannelParameter2(slot, 1, &params));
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

    if (online) RunOnline(in, slot);

    // Stored series.
    char names[200];
    NORVAK_FUZZ_CALL(NorvakLib_GetNamesOfSeries(slot, names, sizeof names));
    SeriesParameterRecord series;
    const uint16_t number = in.Byte() % 4;
    if (NorvakLib_GetParameterOfSeries(slot, number, &series) == NORVAKLIB_OK) {
        NORVAK_FUZZ_CALL(NorvakLib_GetChannelParameterOfSeries(slot, number, 0, &params));
        float values[256];
        NORVAK_FUZZ_CALL(
            NorvakLib_GetRecordsOfSeries(slot, number, values, sizeof values, 1, in.Byte() % 16));
    }

    uint32_t update = 0;
    uint16_t percent = 0;
    NORVAK_FUZZ_CALL(NorvakLib_GetFirmwareUpdateStatus(slot, &update, &percent));
    if (in.Byte() & 1) RunFirmwareUpdate(in, slot);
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
            RunSlot(in, slot, (mode & 8) != 0);
        }
    }
    NORVAK_FUZZ_CALL(NorvakLib_Disconnect());
    NORVAK_FUZZ_CALL(NorvakLib_Close());
}

}  // namespace norvak::fuzz
