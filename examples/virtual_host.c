/*
 * The host program of host.c on virtual instruments (libNorvakSim), without hardware:
 * installs them, finds and identifies them, and reads one set of current values of
 * each instrument's first online channels.
 *
 *   virtual_host [TYPES]     TYPES: hex type codes in slot order (default 7140,93B0)
 *
 * Built with examples/CMakeLists.txt beside host.c, or with pkg-config:
 *
 *   cc virtual_host.c $(pkg-config --cflags NorvakLib) -lNorvakSim \
 *      $(pkg-config --libs NorvakLib) -o virtual_host
 */
#include <stdio.h>

#include "NorvakLib.h"
#include "NorvakSim.h"

static int report(const char* what, uint32_t code) {
    fprintf(stderr, "%s: %s (0x%08lX)\n", what, NorvakLib_GetErrorText(code, 199),
            (unsigned long)code);
    return 1;
}

/* An instrument text (8-bit characters, the degree sign is 0xB0) as UTF-8. */
static void print_text(const char* text, size_t size) {
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            putchar(c);
        } else {
            putchar(0xC0 | (c >> 6));
            putchar(0x80 | (c & 0x3F));
        }
    }
}

/* One current value of each of the first (up to) four entries of the online channel
 * list. */
static int show_values(uint16_t slot) {
    static OnlineChannelConfiguration list; /* 1288 bytes */
    uint32_t r = NorvakLib_GetOnlineChannelConfiguration(slot, &list);
    if (r != NORVAKLIB_OK) return report("channel list", r);
    unsigned count = 0; /* the entries in use come first */
    while (count < 4 && list.Channels[count].ChannelMask != 0) ++count;
    uint64_t mask = (UINT64_C(1) << count) - 1;
    float values[4] = {0};
    r = NorvakLib_GetActualValues(slot, mask, values, (uint16_t)(count * sizeof(float)));
    if (r != NORVAKLIB_OK) return report("actual values", r);
    for (unsigned i = 0; i < count; ++i) {
        printf("  ");
        print_text(list.Channels[i].Name, sizeof list.Channels[i].Name);
        printf(" = %g ", values[i]);
        print_text(list.Channels[i].Unit, sizeof list.Channels[i].Unit);
        printf("\n");
    }
    return 0;
}

int main(int argc, char** argv) {
    /* Before NorvakLib_Open: the library then talks to the virtual instruments. */
    uint32_t r = NorvakSim_Install(argc > 1 ? argv[1] : NULL);
    if (r != NORVAKLIB_OK) return report("virtual instruments", r);
    r = NorvakLib_Open();
    if (r != NORVAKLIB_OK) {
        NorvakSim_Remove();
        return report("open", r);
    }

    int status = 0;
    r = NorvakLib_Connect(0);
    if (r != NORVAKLIB_OK) {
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
            if (show_values(slot) != 0) status = 1;
        }
        r = NorvakLib_Disconnect();
        if (r != NORVAKLIB_OK) status = report("disconnect", r);
    }
    r = NorvakLib_Close();
    if (r != NORVAKLIB_OK) status = report("close", r);
    NorvakSim_Remove(); /* the built-in platform again */
    return status;
}
