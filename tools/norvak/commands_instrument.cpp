// list, info, version: finding and identifying instruments.
#include <string>

#include "NorvakLib.h"
#include "commands.h"
#include "output.h"

namespace norvak::cli {

namespace {

std::string ChannelCounts(const DeviceParameterRecord& r) {
    return "A " + std::to_string(r.ChannelCountA) + ", B " + std::to_string(r.ChannelCountB) +
           ", C " + std::to_string(r.ChannelCountC) + ", D " + std::to_string(r.ChannelCountD);
}

std::string Name(const DeviceParameterRecord& r) {
    return InstrumentText(r.DeviceName, sizeof r.DeviceName);
}

}  // namespace

int RunList(Args& args, Session& session) {
    args.ExpectEnd();
    Io& io = session.io();
    if (const int r = session.Connect(); r != kExitOk) return r;
    uint16_t count = 0;
    if (const uint32_t r = NorvakLib_GetNumberOfDevices(&count); r != NORVAKLIB_OK)
        return Fail(io, "count instruments", r);
    Table table({"slot", "name", "type", "firmware", "channels"});
    int status = kExitOk;
    for (uint16_t slot = 0; slot < count; ++slot) {
        DeviceParameterRecord record{};
        if (session.Identify(slot, record) != kExitOk) {
            status = kExitFailure;
            continue;
        }
        table.Add({std::to_string(slot), Name(record), Hex(record.TypeCode, 4),
                   FirmwareText(record.FirmwareVersion), ChannelCounts(record)});
    }
    table.Print(io.out);
    if (const int r = session.End(); r != kExitOk) return r;
    return status;
}

int RunInfo(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    args.ExpectEnd();
    Io& io = session.io();
    DeviceParameterRecord r{};
    if (const int e = session.ConnectAndIdentify(slot, r); e != kExitOk) return e;
    // The memory size is that of the instrument the last call selected: this one.
    const uint32_t memorySize = NorvakLib_GetDeviceMemorySize();
    float takt = 0;
    const uint32_t taktResult = NorvakLib_GetDeviceTakt(slot, &takt);
    char version[64] = {};
    const uint32_t versionResult = NorvakLib_GetVersion(version, sizeof version);

    io.out << "slot " << slot << ": " << Name(r) << '\n';
    Fields f;
    f.Add("record version", std::to_string(r.RecordVersion));
    f.Add("type code", Hex(r.TypeCode, 4));
    f.Add("variant code", std::to_string(r.VariantCode));
    f.Add("firmware", FirmwareText(r.FirmwareVersion) + " (" + Hex(r.FirmwareVersion, 4) + ")");
    f.Add("library", versionResult == NORVAKLIB_OK ? std::string(version) : "?");
    f.Add("PGSR value", Hex(r.PgsrValue, 8));
    f.Add("series support", r.SeriesSupport ? "yes" : "no");
    f.Add("receive buffer", std::to_string(r.ReceiveBufferSize) + " bytes");
    f.Add("send buffer", std::to_string(r.SendBufferSize) + " bytes");
    f.Add("channels", ChannelCounts(r));
    f.Add("aux byte", Hex(r.AuxByte, 2));
    f.Add("min online rate", std::to_string(r.MinOnlineRate) + " ms");
    f.Add("memory size", std::to_string(memorySize) + " bytes");
    f.Add("clock period", taktResult == NORVAKLIB_OK ? FloatText(takt) + " s" : "?");
    f.Print(io.out);
    if (taktResult != NORVAKLIB_OK) return Fail(io, "clock period", taktResult);
    return session.End();
}

int RunVersion(Args& args, Session& session) {
    args.ExpectEnd();
    if (const int r = session.Open(); r != kExitOk) return r;
    char text[64] = {};
    const uint32_t r = NorvakLib_GetVersion(text, sizeof text);
    if (r != NORVAKLIB_OK) return Fail(session.io(), "version", r);
    session.io().out << text << '\n';
    return session.End();
}

}  // namespace norvak::cli
