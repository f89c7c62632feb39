// channels: the channels of an instrument and each channel's settings.
#include <algorithm>
#include <iterator>
#include <string>

#include "NorvakLib.h"
#include "commands.h"
#include "online_channels.h"
#include "output.h"

namespace norvak::cli {

namespace {

const char* SignalText(uint8_t signal) {
    static const char* const kSignals[] = {"-",      "0-20 mA",   "4-20 mA",   "0-10 V",
                                           "+-10 V", "0.5/4.5V",  "+-48 VDC",  "+-2 ADC",
                                           "1-5V",   "frequency", "frequency", "frequency"};
    return signal < std::size(kSignals) ? kSignals[signal] : "?";
}

const char* SensorText(uint8_t sensor) {
    switch (sensor) {
        case 0:
            return "float";
        case 1:
            return "analogue";
        case 2:
            return "switching";
        case 3:
            return "frequency";
        case 4:
            return "CAN";
        default:
            return "?";
    }
}

std::string MethodText(uint8_t method) {
    if (method == 1) return "linear";
    if (method == 2) return "table";
    if (method == 11) return "CAN (definition)";
    if (method >= 3 && method <= 20) return "CAN " + std::to_string(method);
    return std::to_string(method);
}

// A frequency or pulse input holds its scale factor where an analogue input holds the top
// of its range (pulses per unit, or the factor of the frequency): shown as a range it
// would read "0 .. 1" beside a channel that measures 1480 rpm.
std::string RangeText(const ChannelParameters& p) {
    if (p.SensorType == 3 || p.ChannelType == 5) return "scale " + FloatText(p.RangeHigh);
    return FloatText(p.RangeLow) + " .. " + FloatText(p.RangeHigh);
}

}  // namespace

int RunChannels(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    std::vector<uint16_t> wanted;
    while (auto c = args.NextIfAny())
        wanted.push_back(static_cast<uint16_t>(ParseUnsigned(*c, "channel", 63)));
    args.ExpectEnd();

    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    std::vector<OnlineChannel> online;
    if (const int r = ReadOnlineChannels(io, slot, online); r != kExitOk) return r;
    io.out << "online channels\n";
    Table list({"entry", "name", "unit"});
    for (const auto& c : online) list.Add({std::to_string(c.entry), c.name, c.unit});
    list.Print(io.out);
    io.out << "\nchannel settings\n";
    // Without a list: every input the instrument counts, until the type's last channel.
    const bool all = wanted.empty();
    if (all) {
        const unsigned count = std::min(
            24u, unsigned{record.ChannelCountA} + record.ChannelCountB + record.ChannelCountC);
        for (uint16_t c = 0; c < count; ++c) wanted.push_back(c);
    }
    Table table({"channel", "type", "variable", "unit", "sensor", "signal", "method", "range",
                 "description"});
    int status = kExitOk;
    for (uint16_t channel : wanted) {
        ChannelParameters p{};
        CanChannelParameters can{};
        const uint32_t r = NorvakLib_GetChannelParameter(slot, channel, &p, &can);
        if (r == NORVAKLIB_E_PARAMETER && all) break;  // beyond the type's channel range
        if (r != NORVAKLIB_OK) {
            status = Fail(io, "read channel " + std::to_string(channel), r);
            break;
        }
        table.Add({std::to_string(channel), std::to_string(p.ChannelType),
                   InstrumentText(p.Variable, sizeof p.Variable),
                   InstrumentText(p.Unit, sizeof p.Unit), SensorText(p.SensorType),
                   SignalText(p.SignalType), MethodText(p.MeasuringMethod), RangeText(p),
                   InstrumentText(p.Description, sizeof p.Description)});
    }
    table.Print(io.out);
    if (status != kExitOk) return status;
    return session.End();
}

}  // namespace norvak::cli
