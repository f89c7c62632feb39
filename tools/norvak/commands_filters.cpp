// filters, refresh: the input filter settings and the refresh command.
#include <string>

#include "NorvakLib.h"
#include "commands.h"
#include "output.h"

namespace norvak::cli {

namespace {

// How many entries of each filter array an instrument type uses.
struct FilterShape {
    unsigned inputs = 0;           // AverageFilter entries
    unsigned frequencyInputs = 0;  // FrequencyMode and GateTime entries
    bool hardware = false;         // HardwareFilter and ChannelHardwareFilter
};

FilterShape ShapeOf(uint16_t typeCode) {
    if (typeCode == 0x93B0) return {6, 2, true};
    if (typeCode == 0xA4D0) return {20, 4, false};
    return {};
}

void PrintFilters(Io& io, const FilterParameters& f, const FilterShape& shape) {
    Fields head;
    head.Add("filter header", Hex(f.FilterHeader, 2));
    if (shape.hardware) head.Add("hardware filter", std::to_string(f.HardwareFilter));
    head.Print(io.out, "");
    Table inputs(shape.hardware ? std::vector<std::string>{"input", "average", "hardware"}
                                : std::vector<std::string>{"input", "average"});
    for (unsigned i = 0; i < shape.inputs; ++i) {
        std::vector<std::string> row{std::to_string(i), std::to_string(f.AverageFilter[i])};
        if (shape.hardware) row.push_back(std::to_string(f.ChannelHardwareFilter[i]));
        inputs.Add(row);
    }
    inputs.Print(io.out);
    Table frequency({"frequency input", "mode", "gate time"});
    for (unsigned k = 0; k < shape.frequencyInputs; ++k)
        frequency.Add(
            {std::to_string(k), std::to_string(f.FrequencyMode[k]), std::to_string(f.GateTime[k])});
    frequency.Print(io.out);
}

// One "NAME=VALUE" or "NAME:INDEX=VALUE" setting put into `f`; without an index the
// value goes to every entry the instrument uses.
void ApplySetting(const std::string& setting, FilterParameters& f, const FilterShape& shape) {
    const size_t eq = setting.find('=');
    if (eq == std::string::npos) throw UsageError("setting '" + setting + "' has no '='");
    std::string name = setting.substr(0, eq);
    const uint16_t value =
        static_cast<uint16_t>(ParseUnsigned(setting.substr(eq + 1), "filter value", 0xFFFF));
    std::optional<unsigned> index;
    if (const size_t colon = name.find(':'); colon != std::string::npos) {
        index = static_cast<unsigned>(ParseUnsigned(name.substr(colon + 1), "input index", 23));
        name.resize(colon);
    }
    auto put = [&](uint16_t* entries, unsigned used) {
        if (index && *index >= used)
            throw UsageError("input index of '" + setting + "' must be below " +
                             std::to_string(used));
        for (unsigned i = 0; i < used; ++i)
            if (!index || *index == i) entries[i] = value;
    };
    if (name == "average") {
        put(f.AverageFilter, shape.inputs);
    } else if (name == "mode") {
        put(f.FrequencyMode, shape.frequencyInputs);
    } else if (name == "gate") {
        put(f.GateTime, shape.frequencyInputs);
    } else if (name == "hardware" && shape.hardware) {
        if (index)
            put(f.ChannelHardwareFilter, shape.inputs);
        else
            f.HardwareFilter = value;
    } else {
        throw UsageError("unknown filter setting '" + name + "' for this instrument");
    }
}

}  // namespace

int RunFilters(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    const std::string action = args.NextIfAny().value_or("show");
    std::vector<std::string> settings;
    if (action == "set") {
        while (auto s = args.NextIfAny()) settings.push_back(*s);
        if (settings.empty()) throw UsageError("filters set needs at least one NAME=VALUE");
    } else if (action != "show") {
        throw UsageError("unknown filters action '" + action + "' (show or set)");
    }
    args.ExpectEnd();

    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    const FilterShape shape = ShapeOf(record.TypeCode);
    FilterParameters filters{};
    if (const uint32_t r = NorvakLib_GetFilterParameter(slot, &filters); r != NORVAKLIB_OK)
        return Fail(io, "read filters", r);
    if (action == "set") {
        for (const std::string& s : settings) ApplySetting(s, filters, shape);
        if (const uint32_t r = NorvakLib_SetFilterParameter(slot, &filters); r != NORVAKLIB_OK)
            return Fail(io, "write filters", r);
        // Show what the instrument holds now.
        if (const uint32_t r = NorvakLib_GetFilterParameter(slot, &filters); r != NORVAKLIB_OK)
            return Fail(io, "read filters", r);
    }
    PrintFilters(io, filters, shape);
    return session.End();
}

int RunRefresh(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    args.ExpectEnd();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    uint64_t value = 0;
    if (const uint32_t r = NorvakLib_AXSR_Refresh(slot, &value); r != NORVAKLIB_OK)
        return Fail(session.io(), "refresh", r);
    session.io().out << "refresh value " << value << '\n';
    return session.End();
}

}  // namespace norvak::cli
