#include "sim/series_model.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "sim/memory_model.h"

namespace norvak::sim {
namespace {

bool StartsWith(const Bytes& bytes, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutF32At(Bytes& b, size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}
void PutTextAt(Bytes& b, size_t at, size_t size, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), std::min(size, text.size()));
}
// A zero-terminated text.
void PutText(Bytes& b, const std::string& text) {
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}
std::string Number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// The texts the instrument names its signal types with (the byte 0xB1 is the sign ±).
const char* SignalText(uint8_t signalType) {
    switch (signalType) {
        case 1:
            return "0-20 mA";
        case 2:
            return "4-20 mA";
        case 3:
            return "0-10 V";
        case 4:
            return "\xB1"
                   "10 V";
        case 5:
            return "0.5/4.5V";
        case 6:
            return "\xB1"
                   "48 VDC";
        case 7:
            return "\xB1"
                   "2 ADC";
        case 8:
            return "1-5V";
        case 10:
            return "MIT Pullup";
        case 11:
            return "OHNE Pullup";
        case 0:
            return "CAN";
        default:
            return "Frequenz";
    }
}

bool IsMicrosecondType(uint16_t typeCode) {
    return typeCode == 0xA4D0 || typeCode == 0x93B0;
}

// The interval of a recording as rate and unit code: milliseconds, seconds, minutes
// (the 0xA4D0 and the 0x93B0 count from microseconds).
void SetInterval(SimSeries& s, uint64_t us, uint16_t typeCode) {
    std::vector<uint64_t> units = {1000, 1000000, 60000000};
    if (IsMicrosecondType(typeCode)) units.insert(units.begin(), 1);
    for (size_t code = 0; code < units.size(); ++code) {
        if (us % units[code] == 0 && us / units[code] <= 0xFFFF) {
            s.timeUnitCode = static_cast<uint8_t>(code);
            s.rate = static_cast<uint16_t>(us / units[code]);
            return;
        }
    }
    s.timeUnitCode = static_cast<uint8_t>(units.size() - 1);
    s.rate = static_cast<uint16_t>(std::min<uint64_t>(us / units.back(), 0xFFFF));
}

// A table point (first value, second value) list in use: point 0 and those up to the
// first later point whose `key` value is 0.
unsigned LastPoint(const float (&points)[10][2], int key) {
    unsigned m = 0;
    while (m + 1 < 10 && points[m + 1][key] != 0.0f) ++m;
    return m;
}

// Analogue tables map the second value of a point to the first; beyond the ends the
// input is shifted by the offset of the end point.
double AnalogueTable(const float (&p)[10][2], double y) {
    const unsigned m = LastPoint(p, 0);
    if (y <= p[0][1]) return y - p[0][1] + p[0][0];
    for (unsigned j = 1; j <= m; ++j)
        if (y <= p[j][1])
            return p[j - 1][0] + (y - p[j - 1][1]) * (static_cast<double>(p[j][0]) - p[j - 1][0]) /
                                     (static_cast<double>(p[j][1]) - p[j - 1][1]);
    return y - p[m][1] + p[m][0];
}

// Frequency tables map the first value to the second; the end segments are extended.
double FrequencyTable(const float (&p)[10][2], double f) {
    const unsigned m = LastPoint(p, 0);
    if (m == 0) return f;
    auto segment = [&](unsigned j) {
        return p[j - 1][1] + (f - p[j - 1][0]) * (static_cast<double>(p[j][1]) - p[j - 1][1]) /
                                 (static_cast<double>(p[j][0]) - p[j - 1][0]);
    };
    if (f < p[0][0]) return segment(1);
    if (f == p[0][0]) return p[0][1];
    for (unsigned j = 1; j <= m; ++j)
        if (f <= p[j][0]) return segment(j);
    return segment(m);
}

}  // namespace

uint8_t SimSeriesChannel::MethodCode() const {
    if (methodCode >= 0) return static_cast<uint8_t>(methodCode);
    return settings.measuringMethod == 2 ? 1 : 0;
}

uint16_t SimSeries::DeliveredMask() const {
    uint16_t mask = StoredMask();
    for (const SimCalculatedChannel& c : calculated)
        if (c.index < 16) mask = static_cast<uint16_t>(mask | (1u << c.index));
    return mask;
}

uint16_t SimSeries::StoredMask() const {
    uint16_t mask = 0;
    for (const SimSeriesChannel& c : channels)
        if (c.number < 16) mask = static_cast<uint16_t>(mask | (1u << c.number));
    return mask;
}

std::vector<SimSeries> SeriesModel::AllSeries(SimInstrument& instrument) const {
    std::vector<SimSeries> all;
    const Identity& id = instrument.IdentityLocked();
    const MemoryModel* memory = instrument.Feature<MemoryModel>();
    const ChannelsModel* channels = instrument.Feature<ChannelsModel>();
    if (memory != nullptr && channels != nullptr) {
        const std::vector<StoredSeries>& stored = memory->Series();
        for (size_t i = 0; i < stored.size(); ++i) {
            const StoredSeries& r = stored[i];
            SimSeries s;
            if (auto it = recordedNames.find(i); it != recordedNames.end()) s.name = it->second;
            if (auto it = recordedTexts.find(i); it != recordedTexts.end()) s.text = it->second;
            SetInterval(s, r.scanIntervalUs, id.typeCode);
            for (size_t c = 0; c < r.channels.size(); ++c) {
                SimSeriesChannel ch;
                ch.number = r.channels[c];
                ch.settings = channels->channels[ch.number % kSimChannelCount];
                ch.frequency = ch.number >= id.channelCountA &&
                               ch.number < id.channelCountA + id.channelCountB;
                ch.raw = r.samples[c];
                if (c < r.forms.size() && !r.forms[c].byNumber) {
                    const StoredForm& form = r.forms[c];
                    ch.frequency = form.frequency;
                    ch.methodCode = form.methodCode;
                    ch.ticks = form.ticks;
                    ch.floatValue = form.floatValue;
                }
                s.channels.push_back(std::move(ch));
            }
            s.calculated = calculated;
            all.push_back(std::move(s));
        }
    }
    all.insert(all.end(), loaded.begin(), loaded.end());
    return all;
}

double SeriesModel::MeasuredValue(SimInstrument& instrument, const SimSeriesChannel& ch,
                                  size_t record) const {
    const Identity& id = instrument.IdentityLocked();
    const SimChannel& s = ch.settings;
    const int32_t raw = ch.raw.at(record);
    if (ch.floatValue) return std::bit_cast<float>(raw);
    if (!ch.frequency) {
        const ChannelsModel* channels = instrument.Feature<ChannelsModel>();
        // The zero offset of the input behind the channel, from the calibration tables.
        int z = 0;
        const unsigned input = ch.number - std::min<unsigned>(ch.number, arValue);
        if (channels != nullptr && input < kSimCalibrationCount)
            z = (s.signalType == 3 ? channels->akv : channels->aka)[input].zeroPoint;
        const int counts = std::max(0, static_cast<int>(static_cast<uint16_t>(raw)) - z);
        const double x = (static_cast<double>(counts) - s.offset) * s.gain;
        switch (ch.MethodCode()) {
            case 0:
                return x + s.rangeLow - s.zeroCorrection;
            case 1:
                return AnalogueTable(s.linPoints, x + s.rangeLow);
            default:
                return x;
        }
    }
    const uint8_t tickBytes = id.recordSizeCode >> 4;
    const uint32_t tickMask = tickBytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * tickBytes)) - 1;
    const int32_t ticks =
        static_cast<int32_t>((ch.ticks.empty() ? gateTicks : ch.ticks.at(record)) & tickMask);
    const int16_t pulses = static_cast<int16_t>(raw);
    const double f = ticks == 0 ? 0.0 : pulses / (static_cast<double>(ticks) * id.takt);
    const char q = s.variable.empty() ? '\0' : s.variable[0];
    if (q == 'n' || q == 'N') return s.rangeHigh == 0.0f ? 0.0 : f * 60.0 / s.rangeHigh;
    double value = 0.0;
    switch (ch.MethodCode()) {
        case 0:
            value = q == 'v' ? f / s.rangeHigh : f * s.rangeHigh * 0.001;
            break;
        case 1:
            value = FrequencyTable(s.linPoints, f);
            break;
        case 6:
            return static_cast<double>(int64_t{ticks} * 256 + pulses) / s.rangeHigh;
        default:
            return 0.0;
    }
    if (s.unit.compare(0, 3, "l/h") == 0) value *= 60.0;
    return value;
}

Bytes SeriesModel::Directory(const std::vector<SimSeries>& all) const {
    Bytes b;
    for (const SimSeries& s : all) {
        const size_t at = b.size();
        b.resize(at + 12, 0);
        PutTextAt(b, at, 12, s.name);
    }
    return b;
}

Bytes SeriesModel::Header(const Identity& id, const SimSeries& s) const {
    Bytes b;
    const uint32_t records = static_cast<uint32_t>(s.RecordCount());
    if (id.countWidth == 4) {
        PutU32(b, records);
    } else {
        PutU16(b, static_cast<uint16_t>(records));
    }
    b.push_back(static_cast<uint8_t>(s.channels.size() + s.calculated.size()));
    b.push_back(s.timeUnitCode);
    PutU16(b, s.rate);
    PutU16(b, s.headerWord);
    b.insert(b.end(), std::begin(s.headerBytes), std::end(s.headerBytes));
    PutU32(b, s.headerLong);
    // Three characters per channel, the symbol padded with blanks.
    std::string identifiers;
    std::vector<std::string> units;
    for (const SimSeriesChannel& c : s.channels) {
        identifiers += (c.settings.variable + "   ").substr(0, 3);
        units.push_back(c.settings.unit);
    }
    for (const SimCalculatedChannel& c : s.calculated) {
        identifiers += (c.variable + "   ").substr(0, 3);
        units.push_back(c.unit);
    }
    PutText(b, identifiers);
    for (const std::string& u : units) PutText(b, u);
    PutText(b, s.text);
    return b;
}

Bytes SeriesModel::Settings(const SimSeries& s, unsigned number) const {
    const auto it = std::find_if(s.channels.begin(), s.channels.end(),
                                 [&](const SimSeriesChannel& c) { return c.number == number; });
    if (it == s.channels.end()) return {};
    const SimChannel& c = it->settings;
    Bytes b;
    PutText(b, c.variable);
    PutText(b, c.unit);
    PutText(b, c.description);
    PutText(b, std::to_string(number + 1));
    b.push_back(c.channelByte);
    b.push_back(0);
    PutText(b, SignalText(c.signalType));
    PutText(b, Number(c.rangeLow) + "/" + Number(c.rangeHigh));
    PutText(b, Number(c.zeroCorrection));
    PutText(b, "");
    if (c.measuringMethod != 2) {
        b.push_back(0);
        return b;
    }
    b.push_back(0x01);
    PutText(b, c.linUnit.empty() ? c.linName : c.linName + "(" + c.linUnit + ")");
    for (unsigned half = 0; half < 2; ++half) {
        std::string points;
        for (unsigned i = 5 * half; i < 5 * half + 5; ++i) {
            if (i != 5 * half) points += ' ';
            points += Number(c.linPoints[i][0]) + "/" + Number(c.linPoints[i][1]);
        }
        PutText(b, points);
    }
    return b;
}

Bytes SeriesModel::Layout(const Identity& id, const SimSeries& s) const {
    const bool skip = id.typeCode == 0xA4D0 && id.firmwareVersion >= 0x2063;
    Bytes b(skip ? 4 : 0, 0);
    Bytes header(62, 0);
    header[0] = static_cast<uint8_t>(s.DeliveredMask());
    header[1] = static_cast<uint8_t>(s.DeliveredMask() >> 8);
    header[2] = static_cast<uint8_t>(s.StoredMask());
    header[3] = static_cast<uint8_t>(s.StoredMask() >> 8);
    header[8] = static_cast<uint8_t>(s.rate);
    header[9] = static_cast<uint8_t>(s.rate >> 8);
    header[10] = s.timeUnitCode;
    b.insert(b.end(), header.begin(), header.end());
    for (unsigned k = 0; k < 16; ++k) {
        Bytes d(146, 0);
        const auto m = std::find_if(s.channels.begin(), s.channels.end(),
                                    [&](const SimSeriesChannel& c) { return c.number == k; });
        const auto calc = std::find_if(s.calculated.begin(), s.calculated.end(),
                                       [&](const SimCalculatedChannel& c) { return c.index == k; });
        if (m != s.channels.end()) {
            const SimChannel& c = m->settings;
            d[0] = c.channelByte;
            d[2] = m->frequency ? 1 : 0;
            d[3] = static_cast<uint8_t>(c.signalType - 1);
            PutTextAt(d, 4, 4, c.variable);
            PutTextAt(d, 8, 11, c.unit);
            d[19] = m->MethodCode();
            PutF32At(d, 20, c.rangeLow);
            PutF32At(d, 24, c.rangeHigh);
            PutF32At(d, 28, c.offset);
            PutF32At(d, 32, c.gain);
            PutF32At(d, 36, c.zeroCorrection);
            PutTextAt(d, 42, 11, c.linUnit);
            PutTextAt(d, 53, 13, c.linName);
            for (unsigned i = 0; i < 10; ++i) {
                PutF32At(d, 66 + 8 * i, c.linPoints[i][0]);
                PutF32At(d, 70 + 8 * i, c.linPoints[i][1]);
            }
        } else if (calc != s.calculated.end()) {
            d[2] = calc->operation;
            PutTextAt(d, 4, 4, calc->variable);
            PutTextAt(d, 8, 11, calc->unit);
            PutF32At(d, 36, calc->zeroCorrection);
        } else {
            continue;
        }
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

std::optional<Bytes> SeriesModel::RawRecords(const Identity& id, const SimSeries& s, uint32_t first,
                                             uint32_t count) const {
    if (first == 0 || count == 0 || first - 1 + uint64_t{count} > s.RecordCount())
        return std::nullopt;
    const unsigned tickBytes = id.recordSizeCode >> 4;
    const unsigned pulseBytes = id.recordSizeCode & 0x0F;
    Bytes b;
    for (size_t r = first - 1; r < first - 1 + count; ++r) {
        for (const SimSeriesChannel& c : s.channels) {
            if (!c.frequency) {
                PutU16(b, static_cast<uint16_t>(c.raw[r]));
                continue;
            }
            const uint32_t ticks = c.ticks.empty() ? gateTicks : c.ticks[r];
            for (unsigned i = 0; i < tickBytes; ++i)
                b.push_back(i < 4 ? static_cast<uint8_t>(ticks >> (8 * i)) : 0);
            const uint32_t pulses = static_cast<uint32_t>(c.raw[r]);
            for (unsigned i = 0; i < pulseBytes; ++i)
                b.push_back(i < 4 ? static_cast<uint8_t>(pulses >> (8 * i)) : 0);
        }
    }
    return b;
}

std::optional<Bytes> SeriesModel::FloatRecords(SimInstrument& instrument, const SimSeries& s,
                                               uint32_t first, uint32_t count) const {
    if (first == 0 || count == 0 || first - 1 + uint64_t{count} > s.RecordCount())
        return std::nullopt;
    Bytes b;
    for (size_t r = first - 1; r < first - 1 + count; ++r) {
        for (const SimSeriesChannel& c : s.channels) {
            const size_t at = b.size();
            b.resize(at + 4);
            PutF32At(b, at, static_cast<float>(MeasuredValue(instrument, c, r)));
        }
    }
    return b;
}

std::optional<Reaction> SeriesModel::OnCommand(SimInstrument& instrument, const Bytes& command) {
    const Identity& id = instrument.IdentityLocked();
    if (StartsWith(command, "AR") && command.size() == 2) return Reaction::Reply({arValue});
    const bool directory = StartsWith(command, "M?") && command.size() == 3;
    const bool query =
        command.size() >= 3 && (StartsWith(command, "MU") || StartsWith(command, "MI") ||
                                StartsWith(command, "MR") || StartsWith(command, "MF"));
    if (!directory && !query) return std::nullopt;
    const std::vector<SimSeries> all = AllSeries(instrument);
    if (directory && command[2] == 0) return Reaction::Reply(Directory(all));
    // The channel mask names the series by its own number, every other query by n + 1.
    const bool maskQuery = StartsWith(command, "MI") && command.size() == 4 && command[3] == 'S';
    const size_t index = maskQuery ? command[2] : command[2] - 1u;
    if (command[2] == 0 && !maskQuery) return Reaction::None();
    if (index >= all.size()) return Reaction::None();
    const SimSeries& s = all[index];
    if (directory) return Reaction::Reply(Header(id, s));
    if (maskQuery) {
        uint64_t mask = 0;
        for (const SimSeriesChannel& c : s.channels) mask |= uint64_t{1} << (c.number % 64);
        Bytes b;
        PutU32(b, static_cast<uint32_t>(mask));
        PutU32(b, static_cast<uint32_t>(mask >> 32));
        return Reaction::Reply(b);
    }
    if (StartsWith(command, "MI") && command.size() == 5 && command[3] == 'K') {
        Bytes b = Settings(s, command[4]);
        if (b.empty()) return Reaction::None();
        return Reaction::Reply(b);
    }
    if (StartsWith(command, "MU") && command.size() == 3) return Reaction::Reply(Layout(id, s));
    if ((StartsWith(command, "MR") && (command.size() == 8 || command.size() == 9)) ||
        (StartsWith(command, "MF") && command.size() == 9)) {
        const uint32_t first = static_cast<uint32_t>(command[3]) | (uint32_t{command[4]} << 8) |
                               (uint32_t{command[5]} << 16) | (uint32_t{command[6]} << 24);
        const uint32_t count = command[7] | (command.size() == 9 ? uint32_t{command[8]} << 8 : 0);
        if (command[1] == 'F') {
            if (loading && first == 1) return Reaction::None();
            std::optional<Bytes> b = FloatRecords(instrument, s, first, count);
            return b ? Reaction::BulkReply(std::move(*b)) : Reaction::None();
        }
        std::optional<Bytes> b = RawRecords(id, s, first, count);
        return b ? Reaction::BulkReply(std::move(*b)) : Reaction::None();
    }
    return Reaction::None();
}

void AttachSeries(SimInstrument& instrument) {
    if (instrument.identity().seriesSupport == 0) return;
    instrument.AddFeature(std::make_unique<SeriesModel>());
}

}  // namespace norvak::sim
