#include "sim/memory_model.h"

#include "sim/lifelike.h"

#include <algorithm>
#include <cstring>

namespace norvak::sim {
namespace {

uint16_t GetU16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t GetU32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void SetU16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void SetU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool StartsWith(const Bytes& bytes, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

// Plain unit indexes: time 0 seconds, 1 minutes, 2 hours; interval 0 microseconds,
// 1 milliseconds, 2 seconds, 3 minutes. Each layout codes them with its own offset.
constexpr uint64_t kTimeFactorS[] = {1, 60, 3600};
constexpr uint64_t kIntervalFactorUs[] = {1, 1000, 1000000, 60000000};

struct LayoutCoding {
    int timeOffset;  // wire code = plain index + offset
    int intervalOffset;
};
// A: time 1 s, 2 min, 3 h; interval 0 ms, 1 s, 2 min (no microseconds).
// B: time 2, 3, 4; interval 0 to 3. C: time 3, 4, 5; interval 1 to 4.
LayoutCoding CodingOf(MemoryLayout layout) {
    switch (layout) {
        case MemoryLayout::kA:
            return {1, -1};
        case MemoryLayout::kB:
            return {2, 0};
        case MemoryLayout::kC:
            return {3, 1};
        case MemoryLayout::kNone:
            break;
    }
    return {0, 0};
}

uint64_t TimeSeconds(MemoryLayout layout, uint16_t value, uint8_t code) {
    const int index = code - CodingOf(layout).timeOffset;
    if (index < 0 || index > 2) return 0;
    return uint64_t{value} * kTimeFactorS[index];
}

uint64_t IntervalMicroseconds(MemoryLayout layout, uint16_t value, uint8_t code) {
    const int index = code - CodingOf(layout).intervalOffset;
    const int lowest = layout == MemoryLayout::kA ? 1 : 0;
    if (index < lowest || index > 3) return 0;
    return uint64_t{value} * kIntervalFactorUs[index];
}

// The largest unit of `factors` (from `lowest` up) that holds `amount` exactly.
std::pair<uint16_t, int> LargestUnit(uint64_t amount, const uint64_t* factors, int count,
                                     int lowest) {
    int index = lowest;
    for (int i = count - 1; i >= lowest; --i) {
        if (amount % factors[i] == 0) {
            index = i;
            break;
        }
    }
    return {static_cast<uint16_t>(amount / factors[index]), index};
}

// Layout A trigger: u16 code (0 off, 1 key, channel + 2), u32 value, wire condition
// (1 for condition 0, 0 for condition 1).
RecordingTrigger DecodeTriggerA(const Bytes& b, size_t at) {
    RecordingTrigger t;
    const uint16_t code = GetU16(b, at);
    if (code == 1) {
        t.status = 3;
    } else if (code >= 2) {
        t.status = 1;
        t.channel = static_cast<uint16_t>(code - 2);
    }
    t.value = GetU32(b, at + 2);
    t.condition = b[at + 6] == 0 ? 1 : 0;
    return t;
}

void EncodeTriggerA(Bytes& b, size_t at, const RecordingTrigger& t) {
    uint16_t code = 0;
    if (t.status == 3) code = 1;
    if (t.status == 1) code = static_cast<uint16_t>(t.channel + 2);
    SetU16(b, at, code);
    SetU32(b, at + 2, t.value);
    b[at + 6] = t.condition == 0 ? 1 : 0;
}

// Layouts B and C: status, condition (B keeps it one above), channel, value.
RecordingTrigger DecodeTrigger(const Bytes& b, size_t at, int conditionOffset) {
    RecordingTrigger t;
    t.status = b[at];
    t.condition = static_cast<uint8_t>(b[at + 1] - conditionOffset);
    t.channel = GetU16(b, at + 2);
    t.value = GetU32(b, at + 4);
    return t;
}

void EncodeTrigger(Bytes& b, size_t at, const RecordingTrigger& t, int conditionOffset) {
    b[at] = t.status;
    b[at + 1] = static_cast<uint8_t>(t.condition + conditionOffset);
    SetU16(b, at + 2, t.channel);
    SetU32(b, at + 4, t.value);
}

// Where each layout keeps its fields.
struct Offsets {
    int header;  // -1: none
    size_t mask, maskHigh, timeValue, timeUnit, intervalValue, intervalUnit, pretrigger, link,
        trigger1, trigger2;
    bool maskIs16Bits, hasMaskHigh;
};
Offsets OffsetsOf(MemoryLayout layout) {
    switch (layout) {
        case MemoryLayout::kA:
            return {-1, 0, 0, 4, 6, 8, 10, 44, 45, 46, 54, true, false};
        case MemoryLayout::kB:
            return {0, 4, 8, 20, 22, 24, 26, 156, 157, 160, 168, false, true};
        case MemoryLayout::kC:
            return {0, 4, 0, 12, 14, 16, 18, 19, 20, 24, 36, false, false};
        case MemoryLayout::kNone:
            break;
    }
    return {};
}

// The model's own signal when a test gave none: distinct per channel, rising by 1.
ChannelSignal DefaultSignal(unsigned channel) {
    return ChannelSignal{static_cast<int32_t>(1000 * channel), 1};
}

}  // namespace

MemoryLayout MemoryLayoutOf(uint16_t typeCode) {
    switch (typeCode) {
        case 0x71C0:
        case 0x7140:
            return MemoryLayout::kA;
        case 0xA4D0:
            return MemoryLayout::kB;
        case 0x93B0:
            return MemoryLayout::kC;
        default:
            return MemoryLayout::kNone;
    }
}

size_t MemoryBlockSize(MemoryLayout layout) {
    switch (layout) {
        case MemoryLayout::kA:
            return 62;
        case MemoryLayout::kB:
            return 176;
        case MemoryLayout::kC:
            return 48;
        case MemoryLayout::kNone:
            break;
    }
    return 0;
}

bool RecordingParameters::WaitsForTriggerKey() const {
    return triggers[0].status == 3 || (triggers[1].status == 3 && link != 0);
}

uint64_t RecordingParameters::RecordLimit() const {
    return scanIntervalUs == 0 ? 0 : memoryTimeS * 1000000 / scanIntervalUs;
}

RecordingParameters DecodeMemoryBlock(MemoryLayout layout, const Bytes& block) {
    RecordingParameters p;
    if (layout == MemoryLayout::kNone || block.size() < MemoryBlockSize(layout)) return p;
    const Offsets o = OffsetsOf(layout);
    p.header = o.header >= 0 ? block[static_cast<size_t>(o.header)] : 1;
    p.channelMask = o.maskIs16Bits ? GetU16(block, o.mask) : GetU32(block, o.mask);
    if (o.hasMaskHigh) p.channelMask |= uint64_t{GetU32(block, o.maskHigh)} << 32;
    p.memoryTimeS = TimeSeconds(layout, GetU16(block, o.timeValue), block[o.timeUnit]);
    p.scanIntervalUs =
        IntervalMicroseconds(layout, GetU16(block, o.intervalValue), block[o.intervalUnit]);
    p.pretrigger = block[o.pretrigger];
    p.link = block[o.link];
    if (layout == MemoryLayout::kA) {
        p.triggers[0] = DecodeTriggerA(block, o.trigger1);
        p.triggers[1] = DecodeTriggerA(block, o.trigger2);
    } else {
        const int conditionOffset = layout == MemoryLayout::kB ? 1 : 0;
        p.triggers[0] = DecodeTrigger(block, o.trigger1, conditionOffset);
        p.triggers[1] = DecodeTrigger(block, o.trigger2, conditionOffset);
    }
    return p;
}

Bytes EncodeMemoryBlock(MemoryLayout layout, const RecordingParameters& p) {
    Bytes block(MemoryBlockSize(layout), 0);
    if (layout == MemoryLayout::kNone) return block;
    const Offsets o = OffsetsOf(layout);
    const LayoutCoding coding = CodingOf(layout);
    if (o.header >= 0) block[static_cast<size_t>(o.header)] = p.header;
    if (o.maskIs16Bits) {
        SetU16(block, o.mask, static_cast<uint16_t>(p.channelMask));
    } else {
        SetU32(block, o.mask, static_cast<uint32_t>(p.channelMask));
    }
    if (o.hasMaskHigh) SetU32(block, o.maskHigh, static_cast<uint32_t>(p.channelMask >> 32));
    const auto [timeValue, timeIndex] = LargestUnit(p.memoryTimeS, kTimeFactorS, 3, 0);
    SetU16(block, o.timeValue, timeValue);
    block[o.timeUnit] = static_cast<uint8_t>(timeIndex + coding.timeOffset);
    const int lowest = layout == MemoryLayout::kA ? 1 : 0;
    const auto [intervalValue, intervalIndex] =
        LargestUnit(p.scanIntervalUs, kIntervalFactorUs, 4, lowest);
    SetU16(block, o.intervalValue, intervalValue);
    block[o.intervalUnit] = static_cast<uint8_t>(intervalIndex + coding.intervalOffset);
    block[o.pretrigger] = p.pretrigger;
    block[o.link] = p.link;
    if (layout == MemoryLayout::kA) {
        EncodeTriggerA(block, o.trigger1, p.triggers[0]);
        EncodeTriggerA(block, o.trigger2, p.triggers[1]);
    } else {
        const int conditionOffset = layout == MemoryLayout::kB ? 1 : 0;
        EncodeTrigger(block, o.trigger1, p.triggers[0], conditionOffset);
        EncodeTrigger(block, o.trigger2, p.triggers[1], conditionOffset);
    }
    return block;
}

// ---- the model -------------------------------------------------------------------------

MemoryModel::MemoryModel(MemoryLayout layout) : layout_(layout) {
    // Out of the box: channels 0 and 1 every second for an hour, no trigger.
    RecordingParameters p;
    p.header = 1;
    p.channelMask = 0x3;
    p.scanIntervalUs = 1000000;
    p.memoryTimeS = 3600;
    block_ = EncodeMemoryBlock(layout, p);
}

std::optional<Reaction> MemoryModel::OnCommand(SimInstrument&, const Bytes& command) {
    const bool known = layout_ != MemoryLayout::kNone;
    if (StartsWith(command, "PSR") && known) return Reaction::Reply(block_);
    if (StartsWith(command, "PSW") && known) return OnWrite(command);
    if (StartsWith(command, "PSS")) return OnStart(command);
    if (StartsWith(command, "PSB")) {
        OnKey();
        return Reaction::None();  // the key press is not answered
    }
    if (StartsWith(command, "PSZ")) return OnStatus();
    if (StartsWith(command, "PSD")) return OnDelete(command);
    return std::nullopt;
}

Reaction MemoryModel::OnWrite(const Bytes& command) {
    EndIfMemoryTimeUsed();
    const size_t size = MemoryBlockSize(layout_);
    Bytes block(command.begin() + 3, command.end());
    // A block of the wrong size, parameters the instrument cannot record with, or a
    // recording that waits or runs: refused.
    if (block.size() != size || !DecodeMemoryBlock(layout_, block).Valid() ||
        recording_ != Recording::kIdle)
        return Reaction::Reply({1});
    block_ = std::move(block);
    return Reaction::Reply({0});
}

Reaction MemoryModel::OnStart(const Bytes& command) {
    EndIfMemoryTimeUsed();
    const RecordingParameters p = DecodeMemoryBlock(layout_, block_);
    if (command.size() != 4 || recording_ != Recording::kIdle || !p.Valid())
        return Reaction::Reply({0});
    active_ = p;
    activeBlock_ = block_;
    // A value trigger is not modelled: such a recording begins at once.
    if (p.WaitsForTriggerKey()) {
        recording_ = Recording::kWaitingForTrigger;
    } else {
        Begin();
    }
    return Reaction::Reply({1});
}

void MemoryModel::OnKey() {
    EndIfMemoryTimeUsed();
    switch (recording_) {
        case Recording::kWaitingForTrigger:
            Begin();
            break;
        case Recording::kRunning:
            Finish(nowUs_);
            break;
        case Recording::kIdle:
            break;
    }
}

Reaction MemoryModel::OnStatus() {
    EndIfMemoryTimeUsed();
    // Byte 0: 0 no recording, 1 waiting for the trigger, 2 recording; then the records
    // taken so far (16 bits, held at 0xFFFF).
    const uint8_t state = recording_ == Recording::kIdle                ? 0
                          : recording_ == Recording::kWaitingForTrigger ? 1
                                                                        : 2;
    const uint16_t records = static_cast<uint16_t>(std::min<uint64_t>(RecordsSoFar(), 0xFFFF));
    return Reaction::Reply(
        {state, static_cast<uint8_t>(records), static_cast<uint8_t>(records >> 8)});
}

Reaction MemoryModel::OnDelete(const Bytes& command) {
    EndIfMemoryTimeUsed();
    if (command.size() != 4 || recording_ != Recording::kIdle) return Reaction::Reply({1});
    const uint8_t selector = command[3];
    if (selector == 0) {
        series_.clear();
        return Reaction::Reply({0});
    }
    const size_t index = selector - 1u;
    if (index >= series_.size()) return Reaction::Reply({1});
    series_.erase(series_.begin() + static_cast<std::ptrdiff_t>(index));
    return Reaction::Reply({0});
}

void MemoryModel::AdvanceTime(uint64_t us) {
    nowUs_ += us;
    EndIfMemoryTimeUsed();
}

ChannelSignal MemoryModel::Signal(unsigned channel) const {
    const auto it = signals_.find(channel);
    return it != signals_.end() ? it->second : DefaultSignal(channel);
}

uint64_t MemoryModel::RecordsSoFar() const {
    if (recording_ != Recording::kRunning) return 0;
    const uint64_t taken = (nowUs_ - startUs_) / active_.scanIntervalUs;
    return std::min({taken, active_.RecordLimit(), kMaxSamplesPerChannel});
}

void MemoryModel::Begin() {
    recording_ = Recording::kRunning;
    startUs_ = nowUs_;
}

void MemoryModel::Finish(uint64_t endUs) {
    StoredSeries s;
    s.parameters = active_;
    s.parameterBlock = activeBlock_;
    s.channelMask = active_.channelMask;
    s.scanIntervalUs = active_.scanIntervalUs;
    s.startUs = startUs_;
    const uint64_t records = std::min({(endUs - startUs_) / active_.scanIntervalUs,
                                       active_.RecordLimit(), kMaxSamplesPerChannel});
    for (unsigned channel = 0; channel < 64; ++channel) {
        if ((active_.channelMask & (uint64_t{1} << channel)) == 0) continue;
        s.channels.push_back(channel);
        if (sensors != nullptr && sensors->Has(channel)) {
            // Sample k is the sensor's value at start + k * scan interval.
            StoredForm form = sensors->SeriesForm(channel);
            std::vector<int32_t> values(records);
            for (uint64_t k = 0; k < records; ++k)
                values[k] = sensors->SeriesSample(
                    channel, sensors->Value(channel, startUs_ + k * active_.scanIntervalUs), form);
            s.samples.push_back(std::move(values));
            s.forms.push_back(std::move(form));
            continue;
        }
        if (sensors != nullptr) {
            StoredForm byNumber;
            byNumber.byNumber = true;
            s.forms.push_back(std::move(byNumber));
        }
        const ChannelSignal signal = Signal(channel);
        std::vector<int32_t> values(records);
        for (uint64_t k = 0; k < records; ++k) values[k] = signal.At(k);
        s.samples.push_back(std::move(values));
    }
    series_.push_back(std::move(s));
    recording_ = Recording::kIdle;
}

void MemoryModel::EndIfMemoryTimeUsed() {
    if (recording_ != Recording::kRunning) return;
    const uint64_t endUs = startUs_ + active_.memoryTimeS * 1000000;
    if (nowUs_ >= endUs) Finish(endUs);
}

void AttachMemory(SimInstrument& instrument) {
    const Identity id = instrument.identity();
    if (id.seriesSupport == 0) return;
    instrument.AddFeature(std::make_unique<MemoryModel>(MemoryLayoutOf(id.typeCode)));
}

}  // namespace norvak::sim
