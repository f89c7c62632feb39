/* The virtual instruments as a plain C host reaches them: NorvakSim_Install and
 * NorvakSim_Remove from NorvakSim.h, then NorvakLib's own calls. Built natively and
 * for Windows (run under Wine against NorvakSim.dll and NorvakLib.dll).
 *
 *   sim_entry_test          exit status 0 when every check held
 *   sim_entry_test trace    connects with the entry and exit lines on (trace mask 0x0008):
 *                           the lines must reach standard error
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "NorvakSim.h"

#if defined(_WIN32)
#include <windows.h>
static void PauseMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void PauseMs(unsigned ms) {
    struct timespec t = {0, (long)ms * 1000000L};
    nanosleep(&t, NULL);
}
#endif

static int failures;

#define EXPECT_CODE(what, got, want) ExpectCode(__LINE__, what, (uint32_t)(got), (uint32_t)(want))

static void ExpectCode(int line, const char* what, uint32_t got, uint32_t want) {
    if (got != want) {
        printf("FAIL line %d: %s gave 0x%08lX, expected 0x%08lX\n", line, what, (unsigned long)got,
               (unsigned long)want);
        ++failures;
    }
}

/* Opens, connects and identifies every slot; checks that the instruments found are
 * `types` in slot order (count entries), then disconnects and closes again. */
static void ExpectBench(int line, const char* what, const uint16_t* types, int count) {
    uint16_t found = 0xFFFF;
    int slot;
    ExpectCode(line, "open", NorvakLib_Open(), NORVAKLIB_OK);
    ExpectCode(line, "connect", NorvakLib_Connect(0),
               count == 0 ? NORVAKLIB_E_NO_INSTRUMENT : NORVAKLIB_OK);
    ExpectCode(line, "device count", NorvakLib_GetNumberOfDevices(&found), NORVAKLIB_OK);
    if (found != count) {
        printf("FAIL line %d: %s: %u instruments found, expected %d\n", line, what, found, count);
        ++failures;
    }
    for (slot = 0; slot < count && slot < found; ++slot) {
        DeviceParameterRecord record;
        memset(&record, 0, sizeof record);
        ExpectCode(line, "identify", NorvakLib_GetDeviceParameter((uint16_t)slot, &record),
                   NORVAKLIB_OK);
        if (record.TypeCode != types[slot]) {
            printf("FAIL line %d: %s: slot %d is type %04X (%s), expected %04X\n", line, what, slot,
                   record.TypeCode, record.DeviceName, types[slot]);
            ++failures;
        }
    }
    if (count > 0) ExpectCode(line, "disconnect", NorvakLib_Disconnect(), NORVAKLIB_OK);
    ExpectCode(line, "close", NorvakLib_Close(), NORVAKLIB_OK);
}

/* Installs every text of the table in turn. A refused text must leave the bench of the
 * last accepted one in place. */
static void TypesTexts(void) {
    static const struct {
        const char* text;
        uint32_t result;
        int count;
        uint16_t types[6];
    } cases[] = {
        {"7140", NORVAKLIB_OK, 1, {0x7140}},
        {NULL, NORVAKLIB_OK, 2, {0x7140, 0x93B0}},
        {"a4d0,5E0c", NORVAKLIB_OK, 2, {0xA4D0, 0x5E0C}},
        {"7140,7140", NORVAKLIB_OK, 2, {0x7140, 0x7140}},
        {"93B0,A4D0,5E0C,71C0,72A0,72A6",
         NORVAKLIB_OK,
         6,
         {0x93B0, 0xA4D0, 0x5E0C, 0x71C0, 0x72A0, 0x72A6}},
        {"", NORVAKLIB_OK, 0, {0}},
        {"A4D0", NORVAKLIB_OK, 1, {0xA4D0}},
        /* refused: the A4D0 bench stays */
        {"7140,7140,7140,7140,7140,7140,7140", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"1234", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"72A7", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"7140,", NORVAKLIB_E_PARAMETER, 0, {0}},
        {",7140", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"7140,,93B0", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"07140", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"0x7140", NORVAKLIB_E_PARAMETER, 0, {0}},
        {" 7140", NORVAKLIB_E_PARAMETER, 0, {0}},
        {"7140;93B0", NORVAKLIB_E_PARAMETER, 0, {0}},
    };
    const uint16_t* keptTypes = NULL;
    int keptCount = 0;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char what[80];
        snprintf(what, sizeof what, "install \"%s\"", cases[i].text ? cases[i].text : "(null)");
        EXPECT_CODE(what, NorvakSim_Install(cases[i].text), cases[i].result);
        if (cases[i].result == NORVAKLIB_OK) {
            keptTypes = cases[i].types;
            keptCount = cases[i].count;
        }
        ExpectBench(__LINE__, what, keptTypes, keptCount);
    }
    EXPECT_CODE("remove", NorvakSim_Remove(), NORVAKLIB_OK);
}

/* A new install while connected: the old handles are closed through the old bench, and
 * the next connect finds the new instruments. */
static void ReplaceWhileConnected(void) {
    static const uint16_t replacement[] = {0x5E0C, 0x71C0};
    DeviceParameterRecord record;
    EXPECT_CODE("install", NorvakSim_Install("7140"), NORVAKLIB_OK);
    EXPECT_CODE("open", NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_CODE("connect", NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_CODE("identify", NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_CODE("replace", NorvakSim_Install("5E0C,71C0"), NORVAKLIB_OK);
    EXPECT_CODE("close", NorvakLib_Close(), NORVAKLIB_OK);
    ExpectBench(__LINE__, "after the replacement", replacement, 2);
    EXPECT_CODE("remove", NorvakSim_Remove(), NORVAKLIB_OK);
}

/* While online mode runs neither call may pull the instruments away. */
static void RefusedWhileOnline(void) {
    static const uint16_t kept[] = {0x93B0};
    static OnlineChannelConfiguration config;
    DeviceParameterRecord record;
    float values[250];
    uint16_t count = 0;
    int tries;
    EXPECT_CODE("install", NorvakSim_Install("93B0"), NORVAKLIB_OK);
    EXPECT_CODE("open", NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_CODE("connect", NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_CODE("identify", NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_CODE("channel list", NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    EXPECT_CODE("online start", NorvakLib_StartOnlineMode(0, 1, 10, NULL, NULL), NORVAKLIB_OK);
    EXPECT_CODE("install while online", NorvakSim_Install("7140"), NORVAKLIB_E_ONLINE_ACTIVE);
    EXPECT_CODE("remove while online", NorvakSim_Remove(), NORVAKLIB_E_ONLINE_ACTIVE);
    /* The instrument still streams: values arrive within a few seconds. */
    for (tries = 0; tries < 500 && count == 0; ++tries) {
        uint32_t r = NorvakLib_GetOnlineValues(0, values, sizeof values, &count);
        if (r == NORVAKLIB_E_NO_ONLINE_VALUES) {
            PauseMs(10);
            continue;
        }
        EXPECT_CODE("online values", r, NORVAKLIB_OK);
    }
    if (count == 0) {
        printf("FAIL: no online values from the kept instrument\n");
        ++failures;
    }
    EXPECT_CODE("online stop", NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_CODE("disconnect", NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_CODE("close", NorvakLib_Close(), NORVAKLIB_OK);
    ExpectBench(__LINE__, "after the refusals", kept, 1);
    EXPECT_CODE("remove", NorvakSim_Remove(), NORVAKLIB_OK);
}

/* A platform of the host's own: it finds no instrument and counts the enumerations. */
static int hostEnumerations;
static int HostOpenList(void* ctx, const unsigned char guid[16], uint32_t flags) {
    (void)ctx, (void)guid, (void)flags;
    ++hostEnumerations;
    return 1;
}
static int HostPath(void* ctx, uint32_t index, char* path, uint32_t size) {
    (void)ctx, (void)index, (void)path, (void)size;
    return 0;
}
static NorvakHandle HostCreate(void* ctx, const char* path) {
    (void)ctx, (void)path;
    return NORVAK_NO_HANDLE;
}
static int HostIoctl(void* ctx, NorvakHandle h, uint32_t code, const void* in, uint32_t inSize,
                     void* out, uint32_t outSize, uint32_t* returned) {
    (void)ctx, (void)h, (void)code, (void)in, (void)inSize, (void)out, (void)outSize;
    *returned = 0;
    return 0;
}
static int HostRead(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
    (void)ctx, (void)h, (void)buf, (void)size;
    *got = 0;
    return 0;
}
static int HostWrite(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
    (void)ctx, (void)h, (void)buf, (void)size;
    *put = 0;
    return 0;
}
static int HostClose(void* ctx, NorvakHandle h) {
    (void)ctx, (void)h;
    return 1;
}
static uint32_t HostLastError(void* ctx) {
    (void)ctx;
    return 6;
}
static uint32_t HostTicks(void* ctx) {
    (void)ctx;
    return 0;
}
static void HostSleep(void* ctx, uint32_t ms) {
    (void)ctx, (void)ms;
}
static void HostTrace(void* ctx, const char* line) {
    (void)ctx, (void)line;
}

/* Removing when nothing is installed changes nothing, not even the host's platform. */
static void RemoveLeavesHostPlatform(void) {
    const NorvakPlatform host = {NULL,          HostOpenList, HostPath,  HostCreate,
                                 HostIoctl,     HostRead,     HostWrite, HostClose,
                                 HostLastError, HostTicks,    HostSleep, HostTrace};
    EXPECT_CODE("remove, none installed", NorvakSim_Remove(), NORVAKLIB_OK);
    EXPECT_CODE("host platform", NorvakLib_SetPlatform(&host), NORVAKLIB_OK);
    EXPECT_CODE("remove, host platform in place", NorvakSim_Remove(), NORVAKLIB_OK);
    hostEnumerations = 0;
    ExpectBench(__LINE__, "host platform", NULL, 0);
    if (hostEnumerations == 0) {
        printf("FAIL: the connect did not reach the host's platform\n");
        ++failures;
    }
    EXPECT_CODE("built-in platform", NorvakLib_SetPlatform(NULL), NORVAKLIB_OK);
}

/* The settings of an installed bench: refused without one, the clock scale not 0, and
 * fast online values a whole transfer per read. */
static void BenchSettings(void) {
    static OnlineChannelConfiguration config;
    static float values[16000];
    DeviceParameterRecord record;
    uint16_t count = 0;
    int tries;
    EXPECT_CODE("scale, none installed", NorvakSim_SetClockScale(10), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_CODE("fast, none installed", NorvakSim_SetFastOnline(1), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_CODE("install", NorvakSim_Install("93B0"), NORVAKLIB_OK);
    EXPECT_CODE("scale 0", NorvakSim_SetClockScale(0), NORVAKLIB_E_PARAMETER);
    EXPECT_CODE("scale 10", NorvakSim_SetClockScale(10), NORVAKLIB_OK);
    EXPECT_CODE("fast", NorvakSim_SetFastOnline(1), NORVAKLIB_OK);
    EXPECT_CODE("open", NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_CODE("connect", NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_CODE("identify", NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_CODE("channel list", NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    /* A high-speed run of one channel every 5 ms: at that pace a read gets the few
     * records due since the last one; fast, it gets a whole transfer at once. */
    EXPECT_CODE("online start", NorvakLib_StartOnlineModeEx(0, 1, 5, 100000, NULL, NULL),
                NORVAKLIB_OK);
    for (tries = 0; tries < 500 && count == 0; ++tries) {
        uint32_t r = NorvakLib_GetOnlineValues(0, values, sizeof values, &count);
        if (r == NORVAKLIB_E_NO_ONLINE_VALUES) {
            PauseMs(1);
            continue;
        }
        EXPECT_CODE("online values", r, NORVAKLIB_OK);
    }
    if (count < 500) {
        printf("FAIL: a fast transfer held %u records, expected a whole transfer\n", count);
        ++failures;
    }
    EXPECT_CODE("online stop", NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_CODE("disconnect", NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_CODE("close", NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_CODE("remove", NorvakSim_Remove(), NORVAKLIB_OK);
    EXPECT_CODE("fast, removed", NorvakSim_SetFastOnline(0), NORVAKLIB_E_NO_INSTRUMENT);
}

/* The first `want` values of a normal online run of channels 0 to 2 on a fresh install. */
static int FirstValues(NorvakErrorCode (*install)(const char*), float* out, int want) {
    static OnlineChannelConfiguration config;
    static float values[3000];
    DeviceParameterRecord record;
    int got = 0, tries;
    EXPECT_CODE("install", install("7140"), NORVAKLIB_OK);
    EXPECT_CODE("open", NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_CODE("connect", NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_CODE("identify", NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_CODE("channel list", NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    EXPECT_CODE("online start", NorvakLib_StartOnlineMode(0, 7, 10, NULL, NULL), NORVAKLIB_OK);
    for (tries = 0; tries < 1000 && got < want; ++tries) {
        uint16_t count = 0;
        int i;
        uint32_t r = NorvakLib_GetOnlineValues(0, values, sizeof values, &count);
        if (r == NORVAKLIB_E_NO_ONLINE_VALUES) {
            PauseMs(5);
            continue;
        }
        EXPECT_CODE("online values", r, NORVAKLIB_OK);
        for (i = 0; i < 3 * count && got < want; ++i) out[got++] = values[i];
    }
    EXPECT_CODE("online stop", NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_CODE("disconnect", NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_CODE("close", NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_CODE("remove", NorvakSim_Remove(), NORVAKLIB_OK);
    return got;
}

/* Test signals follow the record number: two runs, whenever they start, read the same
 * values. Lifelike sensors follow the instruments' clock instead. */
static void TestSignalsRepeat(void) {
    static float first[60], second[60];
    int a, b;
    a = FirstValues(NorvakSim_InstallTestSignals, first, 60);
    PauseMs(150);
    b = FirstValues(NorvakSim_InstallTestSignals, second, 60);
    if (a != 60 || b != 60 || memcmp(first, second, sizeof first) != 0) {
        printf("FAIL: two runs on test signals read different values (%d, %d values)\n", a, b);
        ++failures;
    }
    EXPECT_CODE("test signals, bad text", NorvakSim_InstallTestSignals("7140;"),
                NORVAKLIB_E_PARAMETER);
}

/* The library's trace lines through the installed virtual instruments. */
static int TraceToStandardError(void) {
    EXPECT_CODE("NorvakSim_Install", NorvakSim_Install("7140"), NORVAKLIB_OK);
    EXPECT_CODE("NorvakLib_Open", NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_CODE("NorvakLib_SetDebugMask", NorvakLib_SetDebugMask(0x0008), NORVAKLIB_OK);
    EXPECT_CODE("NorvakLib_Connect", NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_CODE("NorvakLib_Close", NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_CODE("NorvakSim_Remove", NorvakSim_Remove(), NORVAKLIB_OK);
    fflush(stderr);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "trace") == 0) return TraceToStandardError();
    RemoveLeavesHostPlatform();
    TypesTexts();
    ReplaceWhileConnected();
    RefusedWhileOnline();
    BenchSettings();
    TestSignalsRepeat();
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
