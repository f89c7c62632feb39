// The records of a stored series as measured values: floats the instrument converted
// itself ("MF"), or raw stored records ("MR") converted here.
#include <algorithm>
#include <bit>
#include <cstring>

#include "NorvakLib.h"
#include "channels/value_decoding.h"
#include "frame/byte_order.h"
#include "frame/session.h"
#include "link/exchange.h"
#include "series/series_common.h"
#include "series/series_internal.h"
#include "series/series_state.h"

namespace norvak {
namespace {

constexpr uint32_t kRecordsTimeoutMs = 3000;
constexpr uint32_t kBulkPipe = 1;
constexpr uint8_t kFloatsFromInstrument = 0x08;
constexpr uint8_t kVoltageSignalCode = 2;  // the 0-10 V signal: zero offsets of "AKV"
constexpr uint8_t kMethodLinearScale = 0;
constexpr uint8_t kMethodTableLookup = 1;
constexpr uint8_t kMethodCounter = 6;
// 1/600 as the single-precision constant the products are scaled with.
constexpr float kProductScale = 0.0016666667f;

bool StartsWithLitresPerHour(const char* unit) {
    return std::strncmp(unit, "l/h", 3) == 0;
}

// The interval between records in milliseconds, for the rates of change.
double IntervalMs(const SeriesLayout& layout) {
    const double rate = layout.RateValue();
    switch (layout.TimeUnitCode()) {
        case 1:
            return rate * 1000.0;
        case 2:
            return rate * 60000.0;
        default:
            return rate;
    }
}

}  // namespace

double ConvertAnalogue(const uint8_t* raw, unsigned k) {
    const SeriesLayout& layout = Series().layout;
    const ChannelDescriptor& d = layout.descriptors[k];
    const int z = d.signalCode == kVoltageSignalCode ? layout.akvOffsets[k] : layout.akaOffsets[k];
    int c = static_cast<int>(ReadU16(raw)) - z;
    if (c < 0) c = 0;
    const double x = (static_cast<double>(c) - d.offset) * d.gain;
    switch (d.methodCode) {
        case kMethodLinearScale:
            return x + d.rangeLow - d.zeroCorrection;
        case kMethodTableLookup:
            return Linearize(kSensorAnalogue, d.linPoints, x + d.rangeLow);
        default:
            return x;
    }
}

double ConvertFrequency(const uint8_t* raw, unsigned k, uint16_t slot) {
    const DeviceRecord& device = DeviceRecordOf(slot);
    const ChannelDescriptor& d = Series().layout.descriptors[k];
    const unsigned tickBytes = device.recordSizeCode >> 4;
    const unsigned pulseBytes = device.recordSizeCode & 0x0F;
    uint32_t tickBits = 0;
    for (unsigned i = 0; i < tickBytes && i < 4; ++i)
        tickBits |= static_cast<uint32_t>(raw[i]) << (8 * i);
    uint32_t pulseBits = 0;
    for (unsigned i = 0; i < pulseBytes && i < 2; ++i)
        pulseBits |= static_cast<uint32_t>(raw[tickBytes + i]) << (8 * i);
    const int32_t ticks = static_cast<int32_t>(tickBits);
    const int16_t pulses = static_cast<int16_t>(pulseBits);
    const double f =
        ticks == 0 ? 0.0 : pulses / (static_cast<double>(ticks) * static_cast<double>(device.takt));
    if (d.variable[0] == 'n' || d.variable[0] == 'N')
        return d.rangeHigh == 0.0f ? 0.0 : f * 60.0 / d.rangeHigh;
    double value;
    switch (d.methodCode) {
        case kMethodLinearScale:
            value = d.variable[0] == 'v' ? f / d.rangeHigh : f * d.rangeHigh * 0.001;
            break;
        case kMethodTableLookup:
            value = Linearize(kSensorFrequency, d.linPoints, f);
            break;
        case kMethodCounter:
            return static_cast<double>(static_cast<int64_t>(ticks) * 256 + pulses) / d.rangeHigh;
        default:
            return 0.0;  // a scaling this library does not know
    }
    // Below the table's first point too: the same unit gets the same scale everywhere.
    if (StartsWithLitresPerHour(d.unit)) value *= 60.0;
    return value;
}

size_t ConvertStoredRecords(const uint8_t* records, uint16_t count, uint16_t slot, float* out) {
    const DeviceRecord& device = DeviceRecordOf(slot);
    const SeriesLayout& layout = Series().layout;
    const unsigned a = device.channelCountA;
    const unsigned measured = std::min<unsigned>(a + device.channelCountB, kMaskBits);
    const unsigned calculatedFrom = a + device.channelCountB + device.channelCountC;
    const unsigned calculatedTo =
        std::min<unsigned>(calculatedFrom + device.channelCountD, kMaskBits);
    const unsigned frequencyBytes = (device.recordSizeCode >> 4) + (device.recordSizeCode & 0x0F);
    const uint16_t stored = layout.StoredMask();
    const uint16_t delivered = layout.DeliveredMask();
    // The record size of the device record as it is now: the same walk as below, so no
    // record is read beyond the bytes the reply was checked to hold.
    const int16_t size = RecordSizeOf(layout, slot);
    const size_t recordSize = size > 0 ? static_cast<size_t>(size) : 0;
    const double interval = IntervalMs(layout);
    // V[A] of the operations: an instrument without frequency inputs has none.
    const unsigned frequencyIndex = std::min<unsigned>(a, kSeriesChannelCount - 1);
    float p6 = 0.0f;
    float p7 = 0.0f;
    bool firstRecord = true;
    size_t written = 0;
    for (uint16_t record = 0; record < count; ++record) {
        const uint8_t* raw = records + recordSize * record;
        float v[kSeriesChannelCount] = {};
        for (unsigned k = 0; k < measured; ++k) {
            if (((stored >> k) & 1) == 0) continue;
            if (layout.descriptors[k].valueKind == 0) {
                v[k] = static_cast<float>(ConvertAnalogue(raw, k));
                raw += 2;
            } else {
                v[k] = static_cast<float>(ConvertFrequency(raw, k, slot));
                raw += frequencyBytes;
            }
        }
        for (unsigned k = calculatedFrom; k < calculatedTo; ++k) {
            if (((delivered >> k) & 1) == 0) continue;
            const double z = layout.descriptors[k].zeroCorrection;
            const double va = v[frequencyIndex];
            double r;
            switch (layout.descriptors[k].valueKind) {
                case 1:
                    r = static_cast<double>(v[0]) - v[1] - z;
                    break;
                case 2:
                    r = static_cast<double>(v[2]) - v[3] - z;
                    break;
                case 3:
                    r = static_cast<double>(v[4]) - v[5] - z;
                    break;
                case 4:
                    r = static_cast<double>(v[0]) + v[1];
                    break;
                case 5:
                    r = static_cast<double>(v[4]) + v[5];
                    break;
                case 6:
                    r = firstRecord ? 0.0 : (static_cast<double>(v[0]) - p6) / interval * 1000.0;
                    p6 = v[0];
                    break;
                case 7:
                    r = firstRecord ? 0.0 : (va - p7) / interval * 1000.0;
                    p7 = v[frequencyIndex];
                    break;
                case 8:
                    r = static_cast<double>(v[0]) * va * kProductScale;
                    break;
                case 9:
                    r = static_cast<double>(v[1]) - v[2];
                    break;
                case 10:
                    r = static_cast<double>(v[1]) + v[2];
                    break;
                case 11:
                    r = (static_cast<double>(v[0]) - v[1]) * va * kProductScale;
                    break;
                default:
                    continue;  // nothing is computed: the channel delivers 0.0
            }
            v[k] = static_cast<float>(r);
        }
        firstRecord = false;
        for (unsigned k = 0; k < kMaskBits; ++k)
            if ((delivered >> k) & 1) out[written++] = v[k];
    }
    return written;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetRecordsOfSeries(uint16_t slot, uint16_t series, float* values,
                                                     uint16_t size, uint32_t first,
                                                     uint16_t count) {
    const ApiCall call("NorvakLib_GetRecordsOfSeries");
    if (values == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result != kOk) return call.Finish(result);
    // What the checks need, copied whole: another call may query a series meanwhile.
    SeriesParameterRecord p;
    uint16_t deliveredMask = 0;
    int16_t recordSize = 0;
    {
        SeriesState& state = Series();
        std::lock_guard<SpinLock> lock(state.lock);
        p = state.parameters;
        deliveredMask = state.layout.DeliveredMask();
        recordSize = RecordSizeOf(state.layout, slot);
    }
    const DeviceRecord d = DeviceRecordCopy(slot);
    const bool floats = (d.featureFlags & kFloatsFromInstrument) != 0;
    if (p.DeviceIndex != slot || p.SeriesNumber != series) return call.Finish(kErrSeriesUnknown);
    if (first + count - 1u > p.RecordCount) return call.Finish(kErrRecords);
    const uint32_t bytes = uint32_t{p.SeriesChannelCount} * count * 4u;
    // The output holds one value per delivered channel and record; it must fit too.
    const uint32_t outputBytes =
        floats ? bytes : static_cast<uint32_t>(std::popcount(deliveredMask)) * count * 4u;
    if (bytes > size || outputBytes > size) return call.Finish(kErrBufferSize);
    // The reply of all records must also fit the reply buffer.
    const uint32_t replyBytes =
        floats ? bytes
               : static_cast<uint32_t>(std::max<int16_t>(recordSize, 0)) * count;
    if (bytes > d.sendBufferSize || replyBytes > kMaxReplyBytes) return call.Finish(kErrBlockSize);
    if (d.seriesSupport == 0) return call.Finish(kErrNoSeriesSupport);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);

    uint8_t command[9] = {static_cast<uint8_t>('M'), static_cast<uint8_t>(floats ? 'F' : 'R'),
                          static_cast<uint8_t>(series + 1)};
    WriteU32(command + 3, first);
    command[7] = static_cast<uint8_t>(count);
    command[8] = static_cast<uint8_t>(count >> 8);
    const uint32_t length = floats || d.identified ? 9 : 8;
    const int32_t replied =
        CommandExchange(SetCommand(command, length), kRecordsTimeoutMs, kBulkPipe);
    if (floats) {
        if (replied < 1) {
            // The instrument answers nothing while it still loads the series from its card.
            result = first == 1 ? kErrSdLoading : kErrUsbCommunication;
        } else if (static_cast<uint32_t>(replied) != bytes + 2) {
            result = kErrUsbCommunication;
        } else {
            std::memcpy(values, SeriesReply(), bytes);
        }
    } else {
        if (replied < 1 || static_cast<uint32_t>(replied) != replyBytes + 2) {
            result = kErrUsbCommunication;
        } else {
            ConvertStoredRecords(SeriesReply(), count, slot, values);
        }
    }
    guard.Release();
    return call.Finish(result);
}
