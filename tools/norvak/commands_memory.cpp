// memory: the recording memory's parameters and the recording itself.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "NorvakLib.h"
#include "commands.h"
#include "output.h"

namespace norvak::cli {

namespace {

// "100ms", "2s", "500us", "5min", "1h"; a bare number is in `bareUnitUs` units.
uint64_t ParseDurationUs(const std::string& text, uint64_t bareUnitUs, const char* what) {
    static const struct {
        const char* suffix;
        uint64_t us;
    } kUnits[] = {{"us", 1}, {"ms", 1000}, {"min", 60000000}, {"s", 1000000}, {"h", 3600000000ull}};
    for (const auto& u : kUnits) {
        const std::string suffix = u.suffix;
        if (text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string number = text.substr(0, text.size() - suffix.size());
            if (number.find_first_not_of("0123456789") == std::string::npos)
                return ParseUnsigned(number, what, 0xFFFFFFFFull) * u.us;
        }
    }
    return ParseUnsigned(text, what, 0xFFFFFFFFull) * bareUnitUs;
}

uint64_t ParseChannelList(const std::string& text) {
    uint64_t mask = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        const size_t dash = item.find('-');
        const uint64_t first = ParseUnsigned(item.substr(0, dash), "channel", 63);
        const uint64_t last =
            dash == std::string::npos ? first : ParseUnsigned(item.substr(dash + 1), "channel", 63);
        if (last < first) throw UsageError("channel range '" + item + "' runs backwards");
        for (uint64_t c = first; c <= last; ++c) mask |= uint64_t{1} << c;
        pos = comma + 1;
    }
    return mask;
}

std::string ChannelListText(uint64_t mask) {
    std::string text;
    for (unsigned c = 0; c < 64; ++c) {
        if (!(mask >> c & 1)) continue;
        unsigned last = c;
        while (last + 1 < 64 && (mask >> (last + 1) & 1)) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(c);
        if (last > c) {
            text += '-';
            text += std::to_string(last);
        }
        c = last;
    }
    return text.empty() ? "none" : text;
}

// The conditions of a trigger on a channel value, by the number the record holds.
constexpr const char* kConditionNames[] = {"above", "below"};

// The threshold in the channel's unit: the instrument compares the value with the
// single-precision float these 32 bits hold.
uint32_t ThresholdBits(const std::string& text) {
    const double value = ParseNumber(text, "trigger value");
    if (std::fabs(value) > std::numeric_limits<float>::max())
        throw UsageError("trigger value '" + text + "' is beyond a single-precision float");
    const float threshold = static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &threshold, sizeof bits);
    return bits;
}

// off | key | channel:CH:above|below:VALUE (VALUE in the channel's unit) | and the
// numeric form channel:CH:0|1:BITS (the 32 bits of the record as they are).
MemoryTrigger ParseTrigger(const std::string& text) {
    MemoryTrigger t{};
    if (text == "off") return t;
    if (text == "key") {
        t.Status = 3;
        return t;
    }
    if (text.rfind("channel:", 0) == 0) {
        const std::string rest = text.substr(8);
        const size_t a = rest.find(':');
        const size_t b = a == std::string::npos ? a : rest.find(':', a + 1);
        if (b == std::string::npos)
            throw UsageError("trigger '" + text + "' needs channel:CH:above|below:VALUE");
        t.Status = 1;
        t.Channel = static_cast<uint16_t>(ParseUnsigned(rest.substr(0, a), "trigger channel", 63));
        const std::string condition = rest.substr(a + 1, b - a - 1);
        const std::string value = rest.substr(b + 1);
        for (uint8_t c = 0; c < std::size(kConditionNames); ++c) {
            if (condition == kConditionNames[c]) {
                t.Condition = c;
                t.Value = ThresholdBits(value);
                return t;
            }
        }
        if (condition.empty() || condition.find_first_not_of("0123456789xX") != std::string::npos)
            throw UsageError("unknown trigger condition '" + condition + "' (above or below)");
        t.Condition = static_cast<uint8_t>(ParseUnsigned(condition, "trigger condition", 1));
        t.Value = static_cast<uint32_t>(ParseUnsigned(value, "trigger value", 0xFFFFFFFFu));
        return t;
    }
    throw UsageError("unknown trigger '" + text + "' (off, key or channel:CH:above|below:VALUE)");
}

std::string TriggerText(const MemoryTrigger& t) {
    switch (t.Status) {
        case 0:
            return "off";
        case 3:
            return "trigger key";
        case 1: {
            const std::string condition = t.Condition < std::size(kConditionNames)
                                              ? kConditionNames[t.Condition]
                                              : "condition " + std::to_string(t.Condition);
            const uint32_t bits = t.Value;
            float threshold = 0;
            std::memcpy(&threshold, &bits, sizeof threshold);
            return "channel " + std::to_string(t.Channel) + ", " + condition + " " +
                   FloatText(threshold) + " (bits " + Hex(bits, 8) + ")";
        }
        default:
            return "status " + std::to_string(t.Status);
    }
}

std::string DurationText(uint64_t us) {
    if (us != 0 && us % 1000000 == 0) return std::to_string(us / 1000000) + " s";
    if (us != 0 && us % 1000 == 0) return std::to_string(us / 1000) + " ms";
    return std::to_string(us) + " us";
}

void ApplySetting(const std::string& setting, MemoryParameters& p) {
    const size_t eq = setting.find('=');
    if (eq == std::string::npos) throw UsageError("setting '" + setting + "' has no '='");
    const std::string name = setting.substr(0, eq);
    const std::string value = setting.substr(eq + 1);
    if (name == "channels") {
        p.MemoryChannelMask = ParseChannelList(value);
    } else if (name == "interval") {
        p.ScanInterval = static_cast<uint32_t>(
            std::min<uint64_t>(ParseDurationUs(value, 1, "interval"), 0xFFFFFFFFu));
    } else if (name == "time") {
        p.MemoryTime = static_cast<uint32_t>(
            std::min<uint64_t>(ParseDurationUs(value, 1000000, "time") / 1000000, 0xFFFFFFFFu));
    } else if (name == "pretrigger") {
        p.Pretrigger = static_cast<uint16_t>(ParseUnsigned(value, "pretrigger", 100));
    } else if (name == "link") {
        p.TriggerLink = static_cast<uint16_t>(ParseUnsigned(value, "trigger link", 0xFFFF));
    } else if (name == "trigger1") {
        p.Trigger1 = ParseTrigger(value);
    } else if (name == "trigger2") {
        p.Trigger2 = ParseTrigger(value);
    } else if (name == "header") {
        p.Header = static_cast<uint16_t>(ParseUnsigned(value, "header", 0xFF));
    } else {
        throw UsageError("unknown memory setting '" + name + "'");
    }
}

int PrintParameters(Io& io, uint16_t slot) {
    MemoryParameters p{};
    if (const uint32_t r = NorvakLib_GetMemoryParameter(slot, &p); r != NORVAKLIB_OK)
        return Fail(io, "read memory parameters", r);
    // Copies: the record is packed.
    const uint64_t mask = p.MemoryChannelMask;
    const MemoryTrigger t1 = p.Trigger1, t2 = p.Trigger2;
    Fields f;
    f.Add("header", std::to_string(p.Header));
    f.Add("channels", ChannelListText(mask));
    f.Add("interval", DurationText(p.ScanInterval));
    f.Add("time", std::to_string(p.MemoryTime) + " s");
    f.Add("pretrigger", std::to_string(p.Pretrigger) + " %");
    f.Add("trigger 1", TriggerText(t1));
    f.Add("trigger link",
          std::to_string(p.TriggerLink) + (p.TriggerLink == 0 ? " (trigger 2 unused)" : ""));
    f.Add("trigger 2", TriggerText(t2));
    f.Print(io.out, "");
    return kExitOk;
}

int PrintStatus(Io& io, uint16_t slot) {
    uint16_t status = 0;
    if (const uint32_t r = NorvakLib_GetMemoryStatus(slot, &status); r != NORVAKLIB_OK)
        return Fail(io, "memory status", r);
    if (status == 0xFFFF)
        io.out << "recording    none\n";
    else
        io.out << "recording    running, status " << Hex(status, 4) << '\n';
    return kExitOk;
}

// Start and trigger need the memory parameters known to this session; the instrument
// keeps them, so reading them is enough.
int LearnParameters(Io& io, uint16_t slot) {
    MemoryParameters p{};
    if (const uint32_t r = NorvakLib_GetMemoryParameter(slot, &p); r != NORVAKLIB_OK)
        return Fail(io, "read memory parameters", r);
    return kExitOk;
}

}  // namespace

int RunMemory(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    const std::string action = args.NextIfAny().value_or("show");
    std::vector<std::string> settings;
    uint16_t deleteMode = 0;
    uint8_t deleteSeries = 0;
    if (action == "set") {
        while (auto s = args.NextIfAny()) settings.push_back(*s);
        if (settings.empty()) throw UsageError("memory set needs at least one NAME=VALUE");
        MemoryParameters check{};
        for (const std::string& s : settings) ApplySetting(s, check);  // syntax first
    } else if (action == "delete") {
        const std::string which = args.Next("series number or 'all'");
        if (which != "all") {
            deleteMode = 1;
            deleteSeries = static_cast<uint8_t>(ParseUnsigned(which, "series number", 254));
        }
    } else if (action != "show" && action != "start" && action != "trigger" && action != "stop" &&
               action != "status") {
        throw UsageError("unknown memory action '" + action + "'");
    }
    args.ExpectEnd();

    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    int status = kExitOk;
    if (action == "show") {
        status = PrintParameters(io, slot);
        if (status == kExitOk) status = PrintStatus(io, slot);
    } else if (action == "set") {
        MemoryParameters p{};
        if (const uint32_t r = NorvakLib_GetMemoryParameter(slot, &p); r != NORVAKLIB_OK)
            return Fail(io, "read memory parameters", r);
        for (const std::string& s : settings) ApplySetting(s, p);
        if (const uint32_t r = NorvakLib_SetMemoryParameter(slot, &p); r != NORVAKLIB_OK)
            return Fail(io, "write memory parameters", r);
        status = PrintParameters(io, slot);
    } else if (action == "start") {
        if ((status = LearnParameters(io, slot)) != kExitOk) return status;
        if (const uint32_t r = NorvakLib_StartMemory(slot); r != NORVAKLIB_OK)
            return Fail(io, "start recording", r);
        io.out << "recording started\n";
    } else if (action == "trigger") {
        if ((status = LearnParameters(io, slot)) != kExitOk) return status;
        if (const uint32_t r = NorvakLib_TriggerMemory(slot); r != NORVAKLIB_OK)
            return Fail(io, "trigger recording", r);
        io.out << "recording triggered\n";
    } else if (action == "stop") {
        if (const uint32_t r = NorvakLib_StopMemory(slot); r != NORVAKLIB_OK)
            return Fail(io, "stop recording", r);
        io.out << "recording stopped\n";
    } else if (action == "status") {
        status = PrintStatus(io, slot);
    } else if (action == "delete") {
        if (const uint32_t r = NorvakLib_DeleteMemory(slot, deleteMode, deleteSeries);
            r != NORVAKLIB_OK)
            return Fail(io, "delete recordings", r);
        io.out << (deleteMode == 0 ? std::string("all recordings deleted")
                                   : "recording " + std::to_string(deleteSeries) + " deleted")
               << '\n';
    }
    if (status != kExitOk) return status;
    return session.End();
}

}  // namespace norvak::cli
