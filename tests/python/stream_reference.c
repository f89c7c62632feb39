/* The C reader the Python stream is compared with: one online run on a fresh set of
 * virtual instruments measuring the models' test signals, every value printed as the 8 hex digits of its float bits, one
 * record per line.
 *
 *   stream_reference TYPES SLOT MASK INTERVAL RECORDS FAST
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "NorvakLib.h"
#include "NorvakSim.h"

static int Check(const char* what, uint32_t code) {
    if (code != NORVAKLIB_OK) {
        fprintf(stderr, "stream_reference: %s: 0x%08lX\n", what, (unsigned long)code);
        exit(1);
    }
    return 0;
}

int main(int argc, char** argv) {
    static OnlineChannelConfiguration config;
    static float values[16000];
    DeviceParameterRecord record;
    uint16_t slot, count;
    uint64_t mask;
    uint32_t interval, records, got = 0, perRecord = 0, i;
    if (argc != 7) {
        fprintf(stderr, "usage: stream_reference TYPES SLOT MASK INTERVAL RECORDS FAST\n");
        return 2;
    }
    slot = (uint16_t)strtoul(argv[2], NULL, 0);
    mask = strtoull(argv[3], NULL, 0);
    interval = (uint32_t)strtoul(argv[4], NULL, 0);
    records = (uint32_t)strtoul(argv[5], NULL, 0);
    for (i = 0; i < 64; ++i) perRecord += (uint32_t)((mask >> i) & 1);
    Check("install", NorvakSim_InstallTestSignals(argv[1]));
    Check("fast", NorvakSim_SetFastOnline(atoi(argv[6])));
    Check("open", NorvakLib_Open());
    Check("connect", NorvakLib_Connect(0));
    Check("identify", NorvakLib_GetDeviceParameter(slot, &record));
    Check("channel list", NorvakLib_GetOnlineChannelConfiguration(slot, &config));
    Check("start", NorvakLib_StartOnlineModeEx(slot, mask, interval, records, NULL, NULL));
    while (got < records) {
        uint32_t r = NorvakLib_GetOnlineValues(slot, values, sizeof values, &count);
        uint32_t k;
        if (r == NORVAKLIB_E_NO_ONLINE_VALUES) continue;
        Check("values", r);
        for (k = 0; k < count && got < records; ++k, ++got) {
            for (i = 0; i < perRecord; ++i) {
                union {
                    float f;
                    uint32_t u;
                } v;
                v.f = values[k * perRecord + i];
                printf(i == 0 ? "%08lX" : " %08lX", (unsigned long)v.u);
            }
            printf("\n");
        }
    }
    Check("stop", NorvakLib_StopOnlineMode(slot));
    Check("disconnect", NorvakLib_Disconnect());
    Check("close", NorvakLib_Close());
    Check("remove", NorvakSim_Remove());
    return 0;
}
