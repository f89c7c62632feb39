/*
 * A minimal host program: opens the library, finds the instruments, identifies each
 * one and closes again. Build it against an installed NorvakLib:
 *
 *   cmake -S examples -B build-example -DCMAKE_PREFIX_PATH=/opt/norvak   (find_package)
 *   cc host.c $(pkg-config --cflags --libs NorvakLib) -o host            (pkg-config)
 *
 * Exit code 0 when it ran through, also when no instrument is attached.
 */
#include <stdio.h>

#include "NorvakLib.h"

static int report(const char* what, uint32_t code) {
    /* The text stays valid: it is no longer than the maximum asked for. */
    fprintf(stderr, "%s: %s (0x%08lX)\n", what, NorvakLib_GetErrorText(code, 199),
            (unsigned long)code);
    return 1;
}

int main(void) {
    uint32_t r = NorvakLib_Open();
    if (r != NORVAKLIB_OK) return report("open", r);

    int status = 0;
    char version[64];
    r = NorvakLib_GetVersion(version, sizeof version);
    if (r != NORVAKLIB_OK)
        status = report("version", r);
    else
        printf("%s\n", version);

    r = NorvakLib_Connect(0); /* 0: the first instrument stays in normal mode */
    if (r == NORVAKLIB_E_NO_INSTRUMENT) {
        printf("no instrument found\n");
    } else if (r != NORVAKLIB_OK) {
        status = report("connect", r);
    } else {
        uint16_t count = 0;
        r = NorvakLib_GetNumberOfDevices(&count);
        if (r != NORVAKLIB_OK) status = report("count", r);
        for (uint16_t slot = 0; slot < count; ++slot) {
            DeviceParameterRecord record;
            r = NorvakLib_GetDeviceParameter(slot, &record);
            if (r != NORVAKLIB_OK) {
                status = report("identify", r);
                continue;
            }
            printf("slot %u: %s, type 0x%04X, firmware %u.%02X\n", (unsigned)slot,
                   record.DeviceName, (unsigned)record.TypeCode,
                   (unsigned)(record.FirmwareVersion >> 8),
                   (unsigned)(record.FirmwareVersion & 0xFF));
        }
        r = NorvakLib_Disconnect();
        if (r != NORVAKLIB_OK) status = report("disconnect", r);
    }
    r = NorvakLib_Close();
    if (r != NORVAKLIB_OK) status = report("close", r);
    return status;
}
