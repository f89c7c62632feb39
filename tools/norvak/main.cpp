// norvak: a command-line tool over the public NorvakLib interface. Without a real
// instrument platform it runs on virtual instruments.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "sim/sim_driver.h"

namespace {

int Fail(const char* what, uint32_t code) {
    std::fprintf(stderr, "norvak: %s: %s (0x%08" PRIX32 ")\n", what, NorvakLib_GetErrorText(code, 199),
                 code);
    return 1;
}

void PrintRecord(const DeviceParameterRecord& r) {
    std::printf("slot %u: %s\n", r.DeviceIndex, r.DeviceName);
    std::printf("  type code           0x%04X (variant %u)\n", r.TypeCode, r.VariantCode);
    std::printf("  firmware            %u.%02X\n", r.FirmwareVersion >> 8, r.FirmwareVersion & 0xFF);
    std::printf("  channels            A %u, B %u, C %u, D %u\n", r.ChannelCountA, r.ChannelCountB,
                r.ChannelCountC, r.ChannelCountD);
    std::printf("  buffers             receive %u bytes, send %u bytes\n", r.ReceiveBufferSize,
                r.SendBufferSize);
    std::printf("  series of measurement %s\n", r.SeriesSupport ? "yes" : "no");
    std::printf("  PGSR value          0x%08" PRIX32 "\n", r.PgsrValue);
    std::printf("  aux byte            0x%02X, minimum online rate %u\n", r.AuxByte, r.MinOnlineRate);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: norvak [--sim=TYPES] [--trace MASK] COMMAND\n"
                 "commands:\n"
                 "  list        connect, identify every instrument and print its record\n"
                 "  version     print the library's version text\n"
                 "TYPES is a comma-separated list of instrument type codes in hex\n"
                 "(default: 7140,93B0).\n");
    return 2;
}

std::vector<uint16_t> ParseTypes(const char* text) {
    std::vector<uint16_t> types;
    std::string s(text);
    size_t pos = 0;
    while (pos <= s.size()) {
        const size_t comma = s.find(',', pos);
        const std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item.empty()) types.push_back(static_cast<uint16_t>(std::strtoul(item.c_str(), nullptr, 16)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return types;
}

int List() {
    // Connecting enumerates the instruments and switches the first one to normal mode.
    uint32_t r = NorvakLib_Connect(0);
    if (r != NORVAKLIB_OK) return Fail("connect", r);
    uint16_t count = 0;
    r = NorvakLib_GetNumberOfDevices(&count);
    if (r != NORVAKLIB_OK) return Fail("count instruments", r);
    std::printf("%u instrument(s) found, slot 0 switched to normal mode\n", count);
    int status = 0;
    for (uint16_t slot = 0; slot < count; ++slot) {
        DeviceParameterRecord record;
        r = NorvakLib_GetDeviceParameter(slot, &record);
        if (r != NORVAKLIB_OK) {
            status = Fail("identify", r);
            continue;
        }
        PrintRecord(record);
        float takt = 0;
        if (NorvakLib_GetDeviceTakt(slot, &takt) == NORVAKLIB_OK)
            std::printf("  clock period        %g s\n", static_cast<double>(takt));
        std::printf("  memory size         %" PRIu32 " bytes\n", NorvakLib_GetDeviceMemorySize());
    }
    r = NorvakLib_Disconnect();
    if (r != NORVAKLIB_OK) return Fail("disconnect", r);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint16_t> types = {0x7140, 0x93B0};
    uint32_t traceMask = 0;
    const char* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sim=", 6) == 0) {
            types = ParseTypes(argv[i] + 6);
        } else if (std::strcmp(argv[i], "--sim") == 0) {
        } else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
            traceMask = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage();
            return 0;
        } else if (command == nullptr && argv[i][0] != '-') {
            command = argv[i];
        } else {
            return Usage();
        }
    }
    if (command == nullptr) return Usage();

    norvak::sim::SimDriver sim;
    sim.SetEchoTrace(true);
    for (uint16_t type : types) sim.Attach(type);
    uint32_t r = NorvakLib_SetPlatform(&sim.Platform());
    if (r != NORVAKLIB_OK) return Fail("virtual instruments", r);
    r = NorvakLib_Open();
    if (r != NORVAKLIB_OK) return Fail("open", r);
    if (traceMask != 0) NorvakLib_SetDebugMask(traceMask);

    int status = 0;
    if (std::strcmp(command, "list") == 0) {
        status = List();
    } else if (std::strcmp(command, "version") == 0) {
        char text[64];
        r = NorvakLib_GetVersion(text, sizeof text);
        if (r != NORVAKLIB_OK) status = Fail("version", r);
        else std::printf("%s\n", text);
    } else {
        status = Usage();
    }
    NorvakLib_Close();
    NorvakLib_SetPlatform(nullptr);
    return status;
}
