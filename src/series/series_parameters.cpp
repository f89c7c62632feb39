// The parameters of one stored series: its header ("M?" with the series), the settings of
// its channels, and the layout and zero offsets its records are decoded with ("MU", "AR",
// "AKA", "AKV").
#include <algorithm>
#include <cctype>
#include <cstring>

#include "NorvakLib.h"
#include "frame/byte_order.h"
#include "frame/session.h"
#include "frame/text.h"
#include "link/exchange.h"
#include "series/series_common.h"
#include "series/series_internal.h"
#include "series/series_state.h"
#include "series/series_text.h"

namespace norvak {
namespace {

constexpr uint32_t kHeaderTimeoutMs = 2000;
constexpr uint32_t kLayoutTimeoutMs = 3000;
constexpr uint32_t kArTimeoutMs = 1000;
constexpr uint32_t kOffsetTimeoutMs = 2000;
constexpr int32_t kMinLayoutLength = 10;  // eight data bytes
constexpr uint8_t kFloatsFromInstrument = 0x08;
constexpr uint16_t kLayoutSkipFirmware = 0x2063;

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

void ParseDescriptor(const uint8_t* b, ChannelDescriptor& d) {
    d.channelByte = b[0];
    d.valueKind = b[2];
    d.signalCode = b[3];
    std::memset(d.variable, 0, sizeof d.variable);
    std::memcpy(d.variable, b + 4, 4);
    std::memset(d.unit, 0, sizeof d.unit);
    std::memcpy(d.unit, b + 8, 11);
    d.methodCode = b[19];
    d.rangeLow = ReadF32(b + 20);
    d.rangeHigh = ReadF32(b + 24);
    d.offset = ReadF32(b + 28);
    d.gain = ReadF32(b + 32);
    d.zeroCorrection = ReadF32(b + 36);
    for (unsigned i = 0; i < kLinPointCount; ++i) {
        d.linPoints[i][0] = ReadF32(b + 66 + 8 * i);
        d.linPoints[i][1] = ReadF32(b + 70 + 8 * i);
    }
}

// The zero offsets of one offset reply into `table`, from entry `first` on.
void ParseOffsets(const uint8_t* reply, uint32_t size, unsigned first, unsigned count,
                  int16_t* table) {
    if (size < 1) return;
    const unsigned stride = reply[0] == 3 ? 6 : 4;
    for (unsigned i = 0; i < count && first + i < kSeriesChannelCount; ++i) {
        const size_t at = 2 + static_cast<size_t>(stride) * i;
        if (at + 2 > size) break;
        table[first + i] = static_cast<int16_t>(ReadU16(reply + at));
    }
}

// "AR", "AKA" and "AKV", on the slot that is current, under the caller's guard.
void QueryOffsets(uint16_t slot) {
    const DeviceRecord& d = DeviceRecordOf(slot);
    uint8_t arValue = 0;
    int32_t length = CommandExchange(SetCommand("AR", 2), kArTimeoutMs, 0);
    if (length > 0) {
        arValue = SeriesReply()[0];
    } else {
        char name[kDeviceNameSize + 1] = {};
        std::memcpy(name, d.deviceName, sizeof d.deviceName);
        if (std::strstr(name, "KWZ8") != nullptr) arValue = 1;
    }
    ChangeDeviceRecord(slot, [&](DeviceRecord& r) { r.arValue = arValue; });
    SeriesState& series = Series();
    length = CommandExchange(SetCommand("AKA", 3), kOffsetTimeoutMs, 0);
    if (length < 1) return;
    {
        std::lock_guard<SpinLock> lock(series.lock);
        ParseOffsets(SeriesReply(), ReplyDataLength(length), arValue, d.channelCountA,
                     series.layout.akaOffsets);
    }
    length = CommandExchange(SetCommand("AKV", 3), kOffsetTimeoutMs, 0);
    if (length < 1) return;
    std::lock_guard<SpinLock> lock(series.lock);
    ParseOffsets(SeriesReply(), ReplyDataLength(length), arValue, d.channelCountA,
                 series.layout.akvOffsets);
}

}  // namespace

void CutIdentifier(char (&variable)[5]) {
    unsigned i = 0;
    while (i < 4 && IsAsciiLetter(variable[i])) ++i;
    while (i < 4 && IsAsciiDigit(variable[i])) ++i;
    variable[i] = '\0';
}

ErrorCode ParseSeriesHeader(const uint8_t* reply, size_t size, uint16_t slot) {
    const DeviceRecord& d = DeviceRecordOf(slot);
    SeriesParameterRecord& p = Series().parameters;
    SeriesLayout& layout = Series().layout;
    ErrorCode result = kOk;
    ReplyReader r(reply, size);
    uint32_t v = 0;
    bool complete = r.Number(d.countWidth == 4 ? 4 : 2, v);
    if (complete) p.RecordCount = v;
    if (complete && d.identified) {
        complete = r.Number(1, v);
        if (complete) p.SeriesChannelCount = static_cast<uint16_t>(v);
    }
    if (complete && (complete = r.Number(1, v))) layout.header[10] = static_cast<uint8_t>(v);
    if (complete && (complete = r.Number(2, v)))
        WriteU16(layout.header + 8, static_cast<uint16_t>(v));
    if (complete && (complete = r.Number(2, v))) p.HeaderWord = static_cast<uint16_t>(v);
    uint16_t* bytes[] = {&p.HeaderByte1, &p.HeaderByte2, &p.HeaderByte3, &p.HeaderByte4};
    for (uint16_t* b : bytes)
        if (complete && (complete = r.Number(1, v))) *b = static_cast<uint16_t>(v);
    if (complete && (complete = r.Number(4, v))) p.HeaderLong = v;
    if (p.RecordCount == 0) result = kErrSeriesEmpty;

    // Identifiers: three characters per channel.
    char identifiers[kMaxReplyBytes + 1] = {};
    size_t idLength = 0;
    if (complete) r.Text(identifiers, sizeof identifiers, &idLength);
    idLength = BoundedLength(identifiers, sizeof identifiers - 1);
    for (size_t i = 0; i < idLength; ++i) {
        uint8_t& c = reinterpret_cast<uint8_t&>(identifiers[i]);
        if (c == 0xC8 || c == 0xE8)
            c = 0xDE;
        else if (c == 0xE4)
            c = 0xF5;
    }
    if (idLength < 2) result = kErrUsbCommunication;
    const size_t groups = idLength / 3;
    char unit[kMaxReplyBytes + 1];
    for (size_t i = 0; i < groups; ++i) {
        const bool kept = i < kSeriesChannelCount;  // further groups have no record
        ChannelParameters* c = kept ? &p.Channels[i] : nullptr;
        if (c != nullptr) {
            // Bytes beyond the identifier text count as zero (the array is zero-filled).
            std::memcpy(c->Variable, identifiers + 3 * i, sizeof c->Variable);
            CutIdentifier(c->Variable);
        }
        if (!r.Text(unit, sizeof unit)) continue;
        if (c == nullptr) continue;
        CopyText(c->Unit, sizeof c->Unit, unit);
        if (static_cast<uint8_t>(c->Unit[0]) == 0xF8) c->Unit[0] = static_cast<char>(0xB0);
        if (c->Unit[0] == '\0') CopyText(c->Unit, sizeof c->Unit, "...");
    }

    // The interval between records, in microseconds, modulo 2^32.
    uint32_t interval = 0;
    uint8_t code = layout.TimeUnitCode();
    const uint32_t rate = layout.RateValue();
    if (d.typeCode == kTypeA4D0 || d.typeCode == kType93B0) {
        // These count from microseconds: the code is one above the others'.
        if (code == 0) {
            interval = rate;
        } else {
            interval = rate * 1000u;
            --code;
            layout.header[10] = code;
        }
    } else {
        interval = rate * 1000u;
    }
    if (code == 1)
        interval *= 1000u;
    else if (code == 2)
        interval *= 60000u;
    p.SampleInterval = interval;

    char text[kMaxReplyBytes + 1];
    if (r.Text(text, sizeof text)) CopyText(p.SeriesText, sizeof p.SeriesText, text);
    return result;
}

int16_t RecordSizeOf(const SeriesLayout& layout, uint16_t slot) {
    const DeviceRecord d = DeviceRecordCopy(slot);
    const unsigned measured = d.channelCountA + d.channelCountB;
    const unsigned frequencyBytes = (d.recordSizeCode >> 4) + (d.recordSizeCode & 0x0F);
    const uint16_t stored = layout.StoredMask();
    int size = 0;
    for (unsigned k = 0; k < kMaskBits && k < measured + d.channelCountC; ++k) {
        if (((stored >> k) & 1) == 0) continue;
        if (k < measured && k < kSeriesChannelCount)
            size += layout.descriptors[k].valueKind == 0 ? 2 : static_cast<int>(frequencyBytes);
        else
            size += 2;
    }
    return static_cast<int16_t>(size);
}

void ParseSeriesLayout(const uint8_t* reply, size_t size, uint16_t slot) {
    const DeviceRecord& d = DeviceRecordOf(slot);
    SeriesLayout& layout = Series().layout;
    size_t at = d.typeCode == kTypeA4D0 && d.firmwareVersion >= kLayoutSkipFirmware ? 4 : 0;
    // Bytes the reply does not hold leave their fields as they are.
    if (at < size)
        std::memcpy(layout.header, reply + at, std::min<size_t>(kLayoutHeaderSize, size - at));
    at += kLayoutHeaderSize;
    const uint16_t present = layout.DeliveredMask() | layout.StoredMask();
    for (unsigned k = 0; k < kMaskBits; ++k) {
        if (((present >> k) & 1) == 0) continue;
        if (at + kDescriptorSize > size) break;
        ParseDescriptor(reply + at, layout.descriptors[k]);
        at += kDescriptorSize;
    }
    layout.recordSize = RecordSizeOf(layout, slot);
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetParameterOfSeries(uint16_t slot, uint16_t series,
                                                       SeriesParameterRecord* record) {
    const ApiCall call("NorvakLib_GetParameterOfSeries");
    if (record == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSeriesSlot(slot);
    if (result != kOk) return call.Finish(result);
    const uint8_t wireSeries = static_cast<uint8_t>(series + 1);
    {
        CallGuard guard;
        result = guard.EnterFor(slot);
        if (result != kOk) return call.Finish(result);
        const uint8_t command[] = {'M', '?', wireSeries};
        const int32_t length =
            CommandExchange(SetCommand(command, sizeof command), kHeaderTimeoutMs, 0);
        if (length < 1) return call.Finish(kErrUsbCommunication);
        // The reply is read while the guard is held: no other call can reuse the buffer.
        std::lock_guard<SpinLock> lock(Series().lock);
        SeriesParameterRecord& p = Series().parameters;
        p = SeriesParameterRecord{};
        p.RecordVersion = 1;
        p.DeviceIndex = slot;
        p.SeriesNumber = series;
        // Names beyond the cache area were not kept: those series have an empty name.
        const size_t nameAt = static_cast<size_t>(kSeriesNameSize) * series;
        if (nameAt + kSeriesNameSize <= kNameCacheSize)
            std::memcpy(p.SeriesName, Series().nameCache[slot] + nameAt, kSeriesNameSize);
        result = ParseSeriesHeader(SeriesReply(), ReplyDataLength(length), slot);
        guard.Release();
    }
    SeriesState& state = Series();
    unsigned channels = 0;
    {
        std::lock_guard<SpinLock> lock(state.lock);
        channels = std::min<unsigned>(state.parameters.SeriesChannelCount, kSeriesChannelCount);
    }
    // The channel queries run whatever the result so far; their results are not used.
    // Each settles its channel into a copy that is stored under the lock, since another
    // call may read the parameters meanwhile.
    for (unsigned i = 0; i < channels; ++i) {
        ChannelParameters channel;
        {
            std::lock_guard<SpinLock> lock(state.lock);
            channel = state.parameters.Channels[i];
        }
        QuerySeriesChannel(slot, series, static_cast<uint16_t>(i), channel);
        std::lock_guard<SpinLock> lock(state.lock);
        state.parameters.Channels[i] = channel;
    }
    if (result != kOk) return call.Finish(result);
    {
        std::lock_guard<SpinLock> lock(state.lock);
        std::memcpy(record, &state.parameters, sizeof state.parameters);
    }

    const DeviceRecord d = DeviceRecordCopy(slot);
    if ((d.featureFlags & kFloatsFromInstrument) != 0) return call.Finish(kOk);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    const uint8_t command[] = {'M', 'U', wireSeries};
    const int32_t length =
        CommandExchange(SetCommand(command, sizeof command), kLayoutTimeoutMs, 0);
    if (length < kMinLayoutLength) {
        guard.Release();
        return call.Finish(kErrUsbCommunication);
    }
    uint16_t delivered = 0;
    {
        std::lock_guard<SpinLock> lock(state.lock);
        ParseSeriesLayout(SeriesReply(), ReplyDataLength(length), slot);
        delivered = state.layout.DeliveredMask();
    }
    QueryOffsets(slot);
    guard.Release();

    if (d.typeCode == kType7140) {
        // That model's channel records carry the channel number behind each delivered channel.
        unsigned j = 0;
        for (unsigned k = 0; k < kMaskBits; ++k)
            if ((delivered >> k) & 1) record->Channels[j++].AuxValue = static_cast<uint8_t>(k + 1);
    }
    return call.Finish(kOk);
}
