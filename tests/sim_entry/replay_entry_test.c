/* The replay as a plain C host reaches it: a session on the virtual instruments of
 * NorvakSim_Install captured with NorvakLib_SetCapture, played back with
 * NorvakSim_InstallReplay, and a changed call reported by NorvakSim_GetReplayReport.
 * Built natively and for Windows (run under Wine against the two DLLs).
 *
 *   replay_entry_test FILE   exit status 0 when every check held (FILE: a scratch path)
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "NorvakLib.h"
#include "NorvakSim.h"

static int failures;

#define EXPECT_CODE(what, got, want) ExpectCode(__LINE__, what, (uint32_t)(got), (uint32_t)(want))

static void ExpectCode(int line, const char* what, uint32_t got, uint32_t want) {
    if (got != want) {
        printf("FAIL line %d: %s gave 0x%08lX, expected 0x%08lX\n", line, what, (unsigned long)got,
               (unsigned long)want);
        ++failures;
    }
}

/* A host's session: identify slot 0, send `raw` to it and read the answer. The results
 * go to `out` (the identification record, the reply bytes and their count). */
struct Outcome {
    uint32_t codes[7];
    DeviceParameterRecord record;
    uint8_t reply[64];
    uint16_t count;
};

static void Session(const char* raw, struct Outcome* out) {
    memset(out, 0, sizeof *out);
    out->codes[0] = NorvakLib_Open();
    out->codes[1] = NorvakLib_Connect(0);
    out->codes[2] = NorvakLib_GetDeviceParameter(0, &out->record);
    out->codes[3] = NorvakLib_IoWrite(0, (const uint8_t*)raw, (uint16_t)strlen(raw));
    out->codes[4] = NorvakLib_IoRead(0, out->reply, &out->count, sizeof out->reply);
    out->codes[5] = NorvakLib_Disconnect();
    out->codes[6] = NorvakLib_Close();
}

int main(int argc, char** argv) {
    struct Outcome recorded, replayed;
    char report[512];
    int i;
    if (argc != 2) {
        printf("usage: replay_entry_test FILE\n");
        return 2;
    }
    EXPECT_CODE("install", NorvakSim_Install("7140"), NORVAKLIB_OK);
    EXPECT_CODE("capture", NorvakLib_SetCapture(argv[1]), NORVAKLIB_OK);
    Session("V", &recorded);
    EXPECT_CODE("end of capture", NorvakLib_SetCapture(NULL), NORVAKLIB_OK);
    for (i = 0; i < 7; ++i) EXPECT_CODE("recorded session", recorded.codes[i], NORVAKLIB_OK);
    if (recorded.record.TypeCode != 0x7140 || recorded.count < 3) {
        printf("FAIL: recorded session: type %04X, %u reply bytes\n", recorded.record.TypeCode,
               recorded.count);
        ++failures;
    }

    /* Played back: the same results, bit for bit, and a clean report. */
    EXPECT_CODE("replay", NorvakSim_InstallReplay(argv[1]), NORVAKLIB_OK);
    Session("V", &replayed);
    if (memcmp(&recorded, &replayed, sizeof recorded) != 0) {
        printf("FAIL: the replayed session differs from the recorded one\n");
        ++failures;
    }
    EXPECT_CODE("report", NorvakSim_GetReplayReport(report, sizeof report), NORVAKLIB_OK);
    if (strcmp(report, "") != 0) {
        printf("FAIL: report of a clean replay: \"%s\"\n", report);
        ++failures;
    }

    /* A changed command: reported at its record, with the differing byte. */
    EXPECT_CODE("replay again", NorvakSim_InstallReplay(argv[1]), NORVAKLIB_OK);
    Session("W", &replayed);
    EXPECT_CODE("changed write", replayed.codes[3], NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_CODE("report of a mismatch", NorvakSim_GetReplayReport(report, 24),
                NORVAKLIB_E_USB_COMMUNICATION);
    if (strlen(report) != 23 || strncmp(report, "record ", 7) != 0) {
        printf("FAIL: report cut to 24 bytes: \"%s\"\n", report);
        ++failures;
    }
    NorvakSim_GetReplayReport(report, sizeof report);
    if (strstr(report, "first differing byte: 0 (expected 0x56, came 0x57)") == NULL) {
        printf("FAIL: report of a mismatch: \"%s\"\n", report);
        ++failures;
    }

    /* Refusals, and the removal. */
    EXPECT_CODE("no file", NorvakSim_InstallReplay("no-such-capture.pcapng"), NORVAKLIB_E_PARAMETER);
    EXPECT_CODE("remove", NorvakSim_InstallReplay(NULL), NORVAKLIB_OK);
    EXPECT_CODE("report without a replay", NorvakSim_GetReplayReport(report, sizeof report),
                NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_CODE("remove again", NorvakSim_InstallReplay(NULL), NORVAKLIB_OK);
    /* A file that holds nothing to replay: refused, and the report says why. */
    {
        FILE* empty = fopen(argv[1], "wb");
        if (empty != NULL) fclose(empty);
    }
    EXPECT_CODE("empty file", NorvakSim_InstallReplay(argv[1]), NORVAKLIB_E_PARAMETER);
    EXPECT_CODE("report of a refusal", NorvakSim_GetReplayReport(report, sizeof report),
                NORVAKLIB_E_NO_INSTRUMENT);
    if (strstr(report, ": the file is empty") == NULL ||
        strncmp(report, "cannot replay ", 14) != 0) {
        printf("FAIL: report of a refused file: \"%s\"\n", report);
        ++failures;
    }
    NorvakSim_Remove();
    remove(argv[1]);
    if (failures == 0) printf("replay entry: all checks held\n");
    return failures == 0 ? 0 : 1;
}
