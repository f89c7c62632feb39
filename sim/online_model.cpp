#include "sim/online_model.h"

#include "sim/lifelike.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace norvak::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint16_t kType93B0 = 0x93B0;
constexpr uint16_t kTypeA4D0 = 0xA4D0;
constexpr uint16_t kType5E0C = 0x5E0C;
constexpr unsigned kMaxListedChannels = 32;
constexpr unsigned kNormalValueBytes = 3;
constexpr unsigned kReadingBytes = 4;
constexpr uint64_t kChannels8And9 = (uint64_t{1} << 8) | (uint64_t{1} << 9);

uint32_t GetU32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t GetU16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

unsigned ChannelCountOf(const Identity& id) {
    return unsigned{id.channelCountA} + id.channelCountB + id.channelCountC + id.channelCountD;
}

bool WideStart(uint16_t typeCode) {
    return typeCode == kTypeA4D0 || typeCode == kType93B0;
}

// ---- data generation -------------------------------------------------------------

// A value as the instrument's 3 packed-decimal bytes. Format 1: sign, exponent code,
// decimal places, four digits; any other format: sign, decimal places, five digits.
// Values beyond what the format holds are sent as its largest number.
void EncodePacked(double value, uint8_t valueFormat, uint8_t* out, unsigned maxDecimals = 7) {
    const bool negative = std::signbit(value);
    double a = std::fabs(value);
    const bool layout1 = valueFormat == 1;
    const double limit = layout1 ? 9999.0 : 99999.0;
    unsigned decimals = 0;
    unsigned exponent = 0;
    uint32_t digits;
    if (a > limit + 0.5) {
        // Layout 1 scales by powers of ten (exponent codes 5 to 7); layout 2 saturates.
        if (layout1) {
            exponent = 5;
            while (exponent < 7 && std::lround(a / std::pow(10.0, exponent - 4)) > 9999) ++exponent;
            a = a / std::pow(10.0, exponent - 4);
        }
        digits = static_cast<uint32_t>(std::min<double>(std::lround(a), limit));
    } else {
        while (decimals < maxDecimals && std::lround(a * std::pow(10.0, decimals + 1)) <= limit)
            ++decimals;
        digits = static_cast<uint32_t>(std::lround(a * std::pow(10.0, decimals)));
    }
    uint8_t d[5];
    for (int i = 4; i >= 0; --i) {
        d[i] = static_cast<uint8_t>(digits % 10);
        digits /= 10;
    }
    const uint8_t sign = negative ? 0x80 : 0x00;
    if (layout1) {
        out[0] = static_cast<uint8_t>(sign | (exponent << 4) | decimals);
        out[1] = static_cast<uint8_t>((d[1] << 4) | d[2]);
        out[2] = static_cast<uint8_t>((d[3] << 4) | d[4]);
    } else {
        out[0] = static_cast<uint8_t>(sign | (decimals << 4) | d[0]);
        out[1] = static_cast<uint8_t>((d[1] << 4) | d[2]);
        out[2] = static_cast<uint8_t>((d[3] << 4) | d[4]);
    }
}

void EncodeReading(const Signal& signal, double value, uint8_t* out) {
    if (signal.floatReading) {
        const float f = static_cast<float>(value);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        PutU32(out, bits);
        return;
    }
    PutU32(out, static_cast<uint32_t>(static_cast<int32_t>(std::lround(value))));
}

// The channels of one record in ascending order; channel 9 is left out when channel 8
// is there too (it shares channel 8's reading in high-speed records).
std::vector<unsigned> ReadingChannels(uint64_t mask, bool highSpeed) {
    std::vector<unsigned> channels;
    for (uint64_t m = mask; m != 0; m &= m - 1) {
        const unsigned ch = static_cast<unsigned>(std::countr_zero(m));
        if (highSpeed && ch == 9 && (mask & kChannels8And9) == kChannels8And9) continue;
        channels.push_back(ch);
    }
    return channels;
}

}  // namespace

// ---- signals ---------------------------------------------------------------------

Signal Signal::Constant(double value, bool floatReading) {
    Signal s;
    s.kind = Kind::kConstant;
    s.base = value;
    s.floatReading = floatReading;
    return s;
}

Signal Signal::Ramp(double start, double step, bool floatReading) {
    Signal s;
    s.kind = Kind::kRamp;
    s.base = start;
    s.step = step;
    s.floatReading = floatReading;
    return s;
}

Signal Signal::Sine(double amplitude, double periodRecords, double middle) {
    Signal s;
    s.kind = Kind::kSine;
    s.amplitude = amplitude;
    s.periodRecords = periodRecords;
    s.base = middle;
    return s;
}

Signal Signal::Sequence() {
    Signal s;
    s.kind = Kind::kSequence;
    return s;
}

double Signal::ValueAt(uint64_t record) const {
    switch (kind) {
        case Kind::kConstant:
            return base;
        case Kind::kRamp:
            return base + step * static_cast<double>(record);
        case Kind::kSine:
            return base + amplitude * std::sin(2.0 * kPi * static_cast<double>(record) /
                                               (periodRecords > 0.0 ? periodRecords : 1.0));
        case Kind::kSequence:
            return static_cast<double>(record);
    }
    return 0.0;
}

// ---- the feature: state ------------------------------------------------------------

OnlineFeature::OnlineFeature(std::vector<OnlineChannel> list) : channels(std::move(list)) {}

Bytes OnlineFeature::ChannelListReply() const {
    Bytes b;
    for (const OnlineChannel& c : channels) {
        b.insert(b.end(), c.name.begin(), c.name.end());
        b.push_back(0);
        b.insert(b.end(), c.unit.begin(), c.unit.end());
        b.push_back(0);
    }
    return b;
}

const Signal& OnlineFeature::SignalOf(unsigned channel) const {
    static const Signal kDefault = Signal::Sine(10.0, 200.0);
    return channel < signals.size() ? signals[channel] : kDefault;
}

// ---- the feature: commands ---------------------------------------------------------

std::optional<Reaction> OnlineFeature::OnCommand(SimInstrument& instrument, const Bytes& command) {
    const Identity& id = instrument.IdentityLocked();
    if (command.empty()) return std::nullopt;
    if (command.size() == 1 && command[0] == 'K') return Reaction::Reply(ChannelListReply());
    if (command.size() == 1 && command[0] == 'B') {
        // The stop: whatever streams ends; nothing is answered.
        stream.mode = StreamMode::kIdle;
        return Reaction::None();
    }
    if (command[0] == 'S') return StartNormal(instrument, command);
    if (command[0] == 'O' && command.size() == 18) return StartHighSpeed(instrument, command);
    if (command.size() == 4 && command[0] == 'A' && command[1] == 'O')
        return StartRaw(instrument, command);
    if (command.size() == 3 && std::memcmp(command.data(), "YRA", 3) == 0 &&
        (id.typeCode & 0xFFF0) == 0x72A0)
        return ActualFamilyReadings(instrument);
    if (command.size() == 2 && command[0] == 'A' && command[1] == 'S' && id.typeCode == kType5E0C)
        return ActualRawReadings(instrument);
    return std::nullopt;
}

std::optional<Reaction> OnlineFeature::StartNormal(const SimInstrument& instrument,
                                                   const Bytes& command) {
    const Identity& id = instrument.IdentityLocked();
    const size_t maskBytes = ChannelCountOf(id) > 16 ? 4 : 2;
    const bool wide = WideStart(id.typeCode);
    const size_t expected = 1 + maskBytes + (wide ? 4 + 5 : 2 + 2) + 8;
    if (command.size() != expected) return std::nullopt;
    size_t at = 1;
    const uint64_t mask = maskBytes == 4 ? GetU32(command, at) : GetU16(command, at);
    at += maskBytes;
    const uint32_t intervalMs = wide ? GetU32(command, at) : GetU16(command, at);
    at += wide ? 4 : 2;
    const uint32_t records = wide ? GetU32(command, at) : GetU16(command, at);
    stream = Stream{};
    stream.mode = StreamMode::kNormal;
    stream.mask = mask;
    stream.intervalUs = uint64_t{intervalMs} * 1000;
    stream.records = records;
    stream.startUs = instrument.NowUsLocked();
    stream.readingsPerRecord = static_cast<unsigned>(std::popcount(mask));
    // No answer: the records follow on the reply pipe.
    return Reaction::None();
}

std::optional<Reaction> OnlineFeature::StartHighSpeed(const SimInstrument& instrument,
                                                      const Bytes& command) {
    const uint64_t mask = uint64_t{GetU32(command, 1)} | (uint64_t{GetU32(command, 5)} << 32);
    stream = Stream{};
    stream.mode = StreamMode::kHighSpeed;
    stream.mask = mask;
    stream.intervalUs = GetU32(command, 9);
    stream.records = GetU32(command, 13);
    stream.startUs = instrument.NowUsLocked();
    stream.readingsPerRecord = static_cast<unsigned>(ReadingChannels(mask, true).size());
    return Reaction::Reply({0, 0});
}

std::optional<Reaction> OnlineFeature::StartRaw(const SimInstrument& instrument,
                                                const Bytes& command) {
    // The first byte is the number of 4-byte readings of a record (0: four), the second
    // the interval in milliseconds (0: as fast as the host reads).
    const unsigned words = command[2] == 0 ? 4 : std::min<unsigned>(command[2], 32);
    stream = Stream{};
    stream.mode = StreamMode::kRaw;
    stream.mask = (uint64_t{1} << words) - 1;
    stream.intervalUs = uint64_t{command[3]} * 1000;
    stream.startUs = instrument.NowUsLocked();
    stream.readingsPerRecord = words;
    return Reaction::Reply({0, 0});
}

uint16_t OnlineFeature::ActualCounts(unsigned ch, uint64_t nowUs) const {
    if (sensors != nullptr && sensors->Has(ch))
        return sensors->Counts(ch, sensors->Value(ch, nowUs));
    return static_cast<uint16_t>(static_cast<int16_t>(std::lround(SignalOf(ch).ValueAt(0))));
}

Reaction OnlineFeature::ActualFamilyReadings(const SimInstrument& instrument) const {
    // The counts of inputs 0 to 3, 16 bits each.
    Bytes b;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const uint16_t counts = ActualCounts(ch, instrument.NowUsLocked());
        b.push_back(static_cast<uint8_t>(counts));
        b.push_back(static_cast<uint8_t>(counts >> 8));
    }
    return Reaction::Reply(b);
}

Reaction OnlineFeature::ActualRawReadings(const SimInstrument& instrument) const {
    // A status word (0: valid), then the counts of each analogue input.
    Bytes b{0, 0};
    for (unsigned ch = 0; ch < instrument.IdentityLocked().channelCountA; ++ch) {
        const uint16_t counts = ActualCounts(ch, instrument.NowUsLocked());
        b.push_back(static_cast<uint8_t>(counts));
        b.push_back(static_cast<uint8_t>(counts >> 8));
    }
    return Reaction::Reply(b);
}

// ---- the feature: streaming --------------------------------------------------------

std::optional<Bytes> OnlineFeature::Produce(SimInstrument& instrument, bool bulk, uint64_t nowUs,
                                            uint64_t& readyUs) {
    const bool highSpeed = stream.mode == StreamMode::kHighSpeed;
    if (stream.mode == StreamMode::kIdle || bulk != highSpeed) return std::nullopt;
    const bool finite = stream.records != 0;
    if (finite && stream.recordsSent >= stream.records) {
        if (!highSpeed || stream.ended) return std::nullopt;
        // The end of a finite high-speed run: a transfer of no bytes.
        stream.ended = true;
        ++stream.transfersSent;
        return Bytes{};
    }
    const unsigned valueBytes =
        stream.mode == StreamMode::kNormal ? kNormalValueBytes : kReadingBytes;
    const uint64_t recordBytes = uint64_t{valueBytes} * stream.readingsPerRecord;
    if (recordBytes == 0) return std::nullopt;
    uint64_t count = std::max<uint64_t>(1, maxTransferBytes / recordBytes);
    if (!fast && stream.intervalUs != 0) {
        // Record k is measured at start + k * interval.
        const uint64_t due =
            nowUs < stream.startUs ? 0 : (nowUs - stream.startUs) / stream.intervalUs + 1;
        if (due <= stream.recordsSent) {
            readyUs = std::min(readyUs, stream.startUs + stream.recordsSent * stream.intervalUs);
            return std::nullopt;
        }
        count = std::min(count, due - stream.recordsSent);
    }
    if (finite) count = std::min(count, stream.records - stream.recordsSent);
    return MakeTransfer(instrument.IdentityLocked().valueFormat, count);
}

Bytes OnlineFeature::MakeTransfer(uint8_t valueFormat, uint64_t recordCount) {
    const bool normal = stream.mode == StreamMode::kNormal;
    const std::vector<unsigned> channelList =
        ReadingChannels(stream.mask, stream.mode == StreamMode::kHighSpeed);
    const unsigned valueBytes = normal ? kNormalValueBytes : kReadingBytes;
    const uint64_t sequenceModulus = valueFormat == 1 ? 10000 : 100000;
    Bytes b(recordCount * channelList.size() * valueBytes);
    uint8_t* p = b.data();
    for (uint64_t r = 0; r < recordCount; ++r) {
        const uint64_t record = stream.recordsSent + r;
        // Record k is measured at start + k * interval.
        const uint64_t atUs = stream.startUs + record * stream.intervalUs;
        for (unsigned ch : channelList) {
            if (sensors != nullptr && sensors->Has(ch)) {
                ++sequence;
                if (!normal && ch == 8 && (stream.mask & kChannels8And9) == kChannels8And9 &&
                    stream.mode == StreamMode::kHighSpeed) {
                    // One reading for the pair.
                    PutU32(p, sensors->PairReading(atUs));
                    p += valueBytes;
                    continue;
                }
                const double value = sensors->Value(ch, atUs);
                // Counts and switch states are whole numbers on the instrument's display.
                const bool whole = sensors->SensorOf(ch).kind != Sensor::Kind::kWave;
                if (normal)
                    EncodePacked(value, valueFormat, p, whole ? 0 : 7);
                else
                    PutU32(p, sensors->Reading(ch, value));
                p += valueBytes;
                continue;
            }
            const Signal& signal = SignalOf(ch);
            if (signal.kind == Signal::Kind::kSequence) {
                const uint64_t number = sequence++;
                if (normal)
                    EncodePacked(static_cast<double>(number % sequenceModulus), valueFormat, p, 0);
                else
                    PutU32(p, static_cast<uint32_t>(number));
            } else {
                ++sequence;
                const double value = signal.ValueAt(record);
                if (normal)
                    EncodePacked(value, valueFormat, p);
                else
                    EncodeReading(signal, value, p);
            }
            p += valueBytes;
        }
    }
    stream.recordsSent += recordCount;
    ++stream.transfersSent;
    return b;
}

// ---- families ----------------------------------------------------------------------

std::vector<OnlineChannel> DefaultOnlineChannels(const Identity& id) {
    std::vector<OnlineChannel> list;
    auto add = [&](const char* prefix, unsigned n, auto unitOf) {
        for (unsigned i = 1; i <= n && list.size() < kMaxListedChannels; ++i) {
            std::string name(prefix);
            name += std::to_string(i);
            list.push_back({std::move(name), unitOf(i)});
        }
    };
    add("A", id.channelCountA, [](unsigned i) -> std::string {
        if (i == 1) return "mA";
        if (i == 3)
            return "\xF8"
                   "C";
        return "V";
    });
    add("F", id.channelCountB, [](unsigned) -> std::string { return "Hz"; });
    add("D", id.channelCountC, [](unsigned) -> std::string { return ""; });
    add("C", id.channelCountD, [](unsigned) -> std::string { return "1/min"; });
    return list;
}

void AttachOnlineFeature(SimInstrument& instrument) {
    const Identity id = instrument.identity();
    instrument.AddFeature(std::make_unique<OnlineFeature>(DefaultOnlineChannels(id)));
}

}  // namespace norvak::sim
