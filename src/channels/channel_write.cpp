// Programming a channel: the caller's settings are checked against the instrument
// type's channel layout, merged into the channel's record as read from the instrument,
// scaled from the calibration points and sent back with "PKW" in the type's own layout,
// followed by the linearisation table ("PLW") and, for method 11, the CAN definition.
#include "channels/channel_write.h"

#include <cmath>
#include <cstring>

#include "channels/can_write.h"
#include "channels/channel_read.h"
#include "frame/byte_order.h"
#include "frame/session.h"
#include "frame/text.h"
#include "instrument/device_table.h"
#include "link/exchange.h"

namespace norvak {
namespace {

constexpr uint32_t kChannelWriteTimeoutMs = 500;
constexpr size_t kDescriptionMax = 15;  // characters the instruments keep
// Methods that only CAN channels take as their CAN code.
constexpr uint8_t kFirstCanMethod = 3;
constexpr uint8_t kLastA4D0CodedMethod = 18;
// A CAN channel whose caller's record carries its CAN detail.
constexpr uint8_t kMethodCanDetail = 10;

// Signal types.
constexpr uint8_t kSignal0To20mA = 1;
constexpr uint8_t kSignal4To20mA = 2;
constexpr uint8_t kSignal0To10V = 3;
constexpr uint8_t kSignalPlusMinus10V = 4;
constexpr uint8_t kSignal05To45V = 5;
constexpr uint8_t kSignal48Vdc = 6;
constexpr uint8_t kSignal2Adc = 7;
constexpr uint8_t kSignal1To5V = 8;
constexpr uint8_t kSignalFrequency = 9;

constexpr uint8_t kChannelTypeAnalogue = 1;
constexpr uint8_t kChannelTypeSignal6 = 3;
constexpr uint8_t kChannelTypeSignal7 = 4;
constexpr uint8_t kChannelTypeFrequency = 5;

constexpr uint16_t kVariantWithoutChecks = 66;  // a 0x71C0 variant that takes any layout

// One row of a layout table: the channel type, sensor type and methods a channel takes.
// 0 in `channelType` / `sensorType` means no check.
enum class Methods { kAny, kUpTo2, kUpTo11, kCanCodes };
struct LayoutRule {
    uint8_t channelType;
    uint8_t sensorType;
    Methods methods;
};

bool MethodFits(Methods rule, uint8_t method) {
    switch (rule) {
        case Methods::kUpTo2:
            return method <= kMethodTable;
        case Methods::kUpTo11:
            return method <= kMethodCanDefinition;
        case Methods::kCanCodes:
            return method >= kFirstCanMethod &&
                   !(method >= kMethodCanDetail && method <= kLastA4D0CodedMethod);
        case Methods::kAny:
            break;
    }
    return true;
}

ErrorCode CheckRule(const LayoutRule& rule, const ChannelParameters& p) {
    if (rule.channelType != 0 && p.ChannelType != rule.channelType) return kErrChannelType;
    if (rule.sensorType != 0 && p.SensorType != rule.sensorType) return kErrSensorType;
    if (!MethodFits(rule.methods, p.MeasuringMethod)) return kErrMeasuringMethod;
    return kOk;
}

constexpr LayoutRule kNoRule = {0, 0, Methods::kAny};

// The 0x7140 and 0x71C0: analogue inputs, one frequency input and one CAN channel.
LayoutRule Rule7140(bool is7140, uint16_t channel) {
    const uint16_t frequencyChannel = is7140 ? 3 : 2;
    if (channel < frequencyChannel) return {kChannelTypeAnalogue, kSensorAnalogue, Methods::kUpTo2};
    if (channel == frequencyChannel)
        return {kChannelTypeFrequency, kSensorFrequency, Methods::kUpTo2};
    if (channel == frequencyChannel + 1) return {kChannelTypeCan, kSensorCan, Methods::kCanCodes};
    return kNoRule;
}

LayoutRule RuleA4D0(uint16_t channel) {
    if (channel >= 26) return {kChannelTypeCan, 0, Methods::kAny};
    uint8_t type;
    if (channel <= 9)
        type = 1;
    else if (channel == 10)
        type = 4;
    else if (channel == 11)
        type = 3;
    else if (channel <= 15)
        type = 5;
    else if (channel <= 19)
        type = 6;
    else if (channel <= 23)
        type = 7;
    else
        type = 8;
    return {type, 0, Methods::kUpTo2};
}

LayoutRule Rule93B0(uint16_t channel) {
    if (channel <= 1) return {2, 0, Methods::kUpTo2};
    if (channel <= 5) return {1, 0, Methods::kUpTo2};
    if (channel <= 7) return {5, 0, Methods::kUpTo2};
    if (channel == 8) return {6, 0, Methods::kUpTo11};
    if (channel == 9) return {7, 0, Methods::kUpTo11};
    return {kChannelTypeCan, 0, Methods::kUpTo11};
}

// The signal check of the 0x7140 and 0x71C0 after their table.
ErrorCode CheckSignal7140(const ChannelParameters& p) {
    if (p.ChannelType == kChannelTypeAnalogue && p.SignalType > kSignal4To20mA)
        return kErrSignalType;
    if (p.ChannelType == kChannelTypeFrequency && p.SignalType != kSignalFrequency)
        return kErrSignalType;
    return kOk;
}

ErrorCode CheckLayout(uint16_t typeCode, uint16_t variantCode, uint16_t channel,
                      const ChannelParameters& p) {
    switch (typeCode) {
        case kType71C0:
        case kType7140: {
            if (typeCode == kType71C0 && variantCode == kVariantWithoutChecks) return kOk;
            const ErrorCode result = CheckRule(Rule7140(typeCode == kType7140, channel), p);
            return result != kOk ? result : CheckSignal7140(p);
        }
        case kType72A0:
        case kType72A1:
        case kType72A5:
            return channel <= 2 ? CheckRule({0, 0, Methods::kUpTo2}, p) : kOk;
        case kTypeA4D0:
            return CheckRule(RuleA4D0(channel), p);
        case kType93B0:
            return CheckRule(Rule93B0(channel), p);
        default:
            return kErrNotSupported;
    }
}

void CopyF32(float* dest, const float* source) {
    std::memcpy(dest, source, sizeof *dest);
}

// A text of a record field into a command field of `size` bytes: cut to the field,
// zero-terminated when shorter (the rest of the field is already 0).
void PutText(uint8_t* out, size_t size, const char* text, size_t textFieldSize) {
    std::memcpy(out, text, BoundedLength(text, size < textFieldSize ? size : textFieldSize));
}

// The 0x7140's CAN code of a measuring method, or -1 for a method without one.
int CanCode7140(uint8_t method) {
    for (size_t code = 0; code < std::size(k7140CanMethods); ++code)
        if (k7140CanMethods[code] == method) return static_cast<int>(code);
    return -1;
}

int CanCodeA4D0(uint8_t method) {
    for (const CanCodeMapping& m : kA4D0CanMethods)
        if (m.method == method) return m.code;
    return -1;
}

uint32_t Build7140(uint16_t typeCode, uint16_t channel, uint8_t channelType, const ChannelRecord& r,
                   uint8_t* out) {
    out[4] = r.channelByte;
    out[5] = 0;
    if (channelType == kChannelTypeCan) {
        const int code = CanCode7140(r.measuringMethod);
        if (code >= 0) out[6] = static_cast<uint8_t>(code);
    }
    if (typeCode == kType7140 && channel <= 3) out[6] = channel == 3 ? 1 : 0;
    out[7] = r.signalCode;
    PutText(out + 8, 4, r.variable, sizeof r.variable);
    PutText(out + 12, 11, r.unit, sizeof r.unit);
    if (channelType != kChannelTypeCan) out[23] = static_cast<uint8_t>(r.measuringMethod - 1);
    WriteF32(out + 24, r.rangeLow);
    WriteF32(out + 28, r.rangeHigh);
    WriteF32(out + 32, r.offset);
    WriteF32(out + 36, r.gain);
    WriteF32(out + 40, r.zeroCorrection);
    WriteU16(out + 44, r.auxWord);
    LinFieldsToBytes(r, out + 46);
    return 150;
}

uint32_t BuildFamily(const ChannelRecord& r, uint8_t* out) {
    out[4] = r.channelByte;
    out[5] = r.signalCode;
    out[6] = static_cast<uint8_t>(r.measuringMethod - 1);
    PutText(out + 8, 5, r.variable, sizeof r.variable);
    PutText(out + 13, 11, r.unit, sizeof r.unit);
    PutText(out + 24, 16, r.description, sizeof r.description);
    WriteF32(out + 40, r.rangeLow);
    WriteF32(out + 44, r.rangeHigh);
    WriteF32(out + 48, r.zeroCorrection);
    return 160;
}

uint32_t BuildA4D0(uint16_t channel, const ChannelRecord& r, uint8_t* out) {
    out[11] = r.channelByte;
    PutText(out + 12, 4, r.variable, sizeof r.variable);
    PutText(out + 16, 11, r.unit, sizeof r.unit);
    PutText(out + 32, 16, r.description, sizeof r.description);
    out[49] = r.sensorType;
    out[50] = r.signalCode;
    out[51] = r.measuringMethod;
    if (channel >= 26 && r.measuringMethod >= kFirstCanMethod &&
        r.measuringMethod <= kLastA4D0CodedMethod)
        out[51] = static_cast<uint8_t>(CanCodeA4D0(r.measuringMethod));
    WriteF32(out + 52, r.rangeLow);
    WriteF32(out + 56, r.rangeHigh);
    WriteF32(out + 60, r.offset);
    WriteF32(out + 64, r.gainLow);
    WriteF32(out + 68, r.gain);
    WriteF32(out + 72, r.zeroCorrection);
    WriteU16(out + 76, r.auxWord);
    LinFieldsToBytes(r, out + 80);
    return 196;
}

// The exchange of a channel or linearisation write. A reply that does not bring its
// first byte counts as not confirmed: the byte is marked beforehand, so neither a
// missing reply nor an empty transfer can pass for the instrument's 0.
ErrorCode ExchangeWrite(uint16_t slot, const uint8_t* command, uint32_t length) {
    State().currentDevice = slot;
    SetCommand(command, length);
    ReplyBuffer()[1] = 0xFF;
    const int32_t n = ExchangeWithRetry(length, kChannelWriteTimeoutMs, 0, Retry::kIfNegative);
    if (n < 0) return kErrUsbCommunication;
    if (n == kExchangeNoReply || ReplyBuffer()[1] != 0) return kErrProgramChannel;
    return kOk;
}

}  // namespace

ErrorCode CheckChannelSettings(uint16_t typeCode, uint16_t variantCode, uint16_t channel,
                               const ChannelParameters& p) {
    // Pending results: a later line replaces an earlier one, and any failure of the
    // layout table wins over them.
    ErrorCode pending = kOk;
    if (p.MeasuringMethod == 0) pending = kErrMeasuringMethod;
    if (p.SignalType == 0) pending = kErrSignalType;
    if (p.SignalType == kSignal48Vdc && p.ChannelType != kChannelTypeSignal6)
        pending = kErrSignalType;
    if (p.SignalType == kSignal2Adc && p.ChannelType != kChannelTypeSignal7)
        pending = kErrSignalType;
    const ErrorCode layout = CheckLayout(typeCode, variantCode, channel, p);
    return layout != kOk ? layout : pending;
}

void MergeChannelSettings(ChannelRecord& r, const ChannelParameters& p) {
    CopyF32(&r.rangeLow, &p.RangeLow);
    CopyF32(&r.rangeHigh, &p.RangeHigh);
    CopyF32(&r.zeroCorrection, &p.ZeroCorrection);
    r.sensorType = p.SensorType;
    r.measuringMethod = p.MeasuringMethod;
    r.signalCode = static_cast<uint8_t>(p.SignalType - 1);
    CopyTextField(r.variable, sizeof r.variable, p.Variable, sizeof p.Variable);
    CopyTextField(r.description, kDescriptionMax + 1, p.Description, sizeof p.Description);
    CopyTextField(r.unit, sizeof r.unit, p.Unit, sizeof p.Unit);
    if (p.ChannelType == kChannelTypeCan && p.MeasuringMethod == kMethodCanDetail) {
        // The CAN detail of the caller's record goes into the record from its LinName
        // on; LinUnit and the end of the points keep what the instrument sent.
        uint8_t lin[kLinFieldsSize];
        LinFieldsToBytes(r, lin);
        std::memcpy(lin + 11, reinterpret_cast<const uint8_t*>(&p) + NORVAKLIB_CAN_DETAIL_OFFSET,
                    NORVAKLIB_CAN_DETAIL_SIZE);
        LinFieldsFromBytes(lin, r);
    } else {
        CopyTextField(r.linName, sizeof r.linName, p.LinName, sizeof p.LinName);
        CopyTextField(r.linUnit, sizeof r.linUnit, p.LinUnit, sizeof p.LinUnit);
        static_assert(sizeof r.linPoints == sizeof p.LinPoints);
        std::memcpy(r.linPoints, p.LinPoints, sizeof r.linPoints);
    }
    r.writeMark = 1;
    const float span = r.rangeHigh - r.rangeLow;
    r.offset = 0.0f;
    r.gainLow = span;
    r.gain = span;
}

ErrorCode ScaleChannelRecord(ChannelRecord& r, uint16_t channel, uint8_t signalType) {
    const float span = r.rangeHigh - r.rangeLow;
    const bool current = signalType == kSignal0To20mA || signalType == kSignal4To20mA;
    const bool voltage = signalType == kSignal0To10V || signalType == kSignalPlusMinus10V ||
                         signalType == kSignal05To45V || signalType == kSignal1To5V;
    float offset = 0.0f;
    float gainLow = span;
    float gain = span;
    // Signals without a count range divide by 1: the gain is the range span.
    uint32_t divisor = 1;
    // Channels beyond the calibration tables (CAN channels, further inputs) have no
    // count range either.
    if ((current || voltage) && channel < kCalibrationEntryCount) {
        const CalibrationEntry& cal =
            current ? Channels().akaCalibration[channel] : Channels().akvCalibration[channel];
        const int32_t counts = int32_t{cal.fullScale} - int32_t{cal.zeroPoint};
        // Full scale below the zero point is a broken calibration, not a huge span.
        if (counts < 0) return kErrCalibration;
        const double countSpan = static_cast<double>(static_cast<uint32_t>(counts));
        divisor = static_cast<uint32_t>(counts);
        switch (signalType) {
            case kSignal4To20mA:
                offset = static_cast<float>(countSpan * 0.2);
                break;
            case kSignalPlusMinus10V: {
                const int32_t negativeCounts =
                    int32_t{cal.zeroPoint} - int32_t{cal.negativeFullScale};
                if (negativeCounts < 0) return kErrCalibration;
                // Equal zero point and negative full scale give the IEEE result.
                const double half = static_cast<double>(span) * 0.5;
                gainLow = static_cast<float>(
                    half / static_cast<double>(static_cast<uint32_t>(negativeCounts)));
                gain = static_cast<float>(half);
                break;
            }
            case kSignal05To45V:
                offset = static_cast<float>(countSpan * 0.05);
                divisor = static_cast<uint32_t>(std::trunc(countSpan * 0.4));
                break;
            case kSignal1To5V:
                offset = static_cast<float>(countSpan * 0.1);
                divisor = static_cast<uint32_t>(std::trunc(countSpan * 0.4));
                break;
            default:
                break;
        }
    }
    if (divisor == 0) divisor = 1;
    r.offset = offset;
    r.gainLow = gainLow;
    r.gain = static_cast<float>(static_cast<double>(gain) / static_cast<double>(divisor));
    return kOk;
}

uint32_t BuildChannelWrite(uint16_t typeCode, uint16_t channel, uint8_t channelType,
                           const ChannelRecord& r, uint8_t* out) {
    std::memset(out, 0, kMaxChannelWriteSize);
    std::memcpy(out, "PKW", 3);
    out[3] = static_cast<uint8_t>(channel);
    switch (typeCode) {
        case kType71C0:
        case kType7140:
            return Build7140(typeCode, channel, channelType, r, out);
        case kType72A0:
        case kType72A1:
        case kType72A5:
            return BuildFamily(r, out);
        case kTypeA4D0:
            return BuildA4D0(channel, r, out);
        case kType93B0:
            ChannelRecordToBytes(r, out + 4);
            return 4 + kChannelRecordSize;
        default:
            return 0;
    }
}

uint32_t BuildLinWrite(uint16_t channel, const ChannelRecord& r, uint8_t* out) {
    std::memcpy(out, "PLW", 3);
    out[3] = static_cast<uint8_t>(channel);
    out[4] = 1;
    LinFieldsToBytes(r, out + 5);
    return kLinWriteSize;
}

}  // namespace norvak

using namespace norvak;

namespace {

ErrorCode SetChannelParameter(uint16_t slot, uint16_t channel, const ChannelParameters* params,
                              const CanChannelParameters* can) {
    // A write traces under the name of the read, as the instruments' tools expect.
    const ApiCall call("NorvakLib_GetChannelParameter");
    if (params == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result != kOk) return call.Finish(result);
    const DeviceRecord device = DeviceRecordCopy(slot);
    const uint16_t typeCode = device.typeCode;
    result = CheckChannelSettings(typeCode, device.variantCode, channel, *params);
    if (result != kOk) return call.Finish(result);
    result = CheckCanDefinition(typeCode, params, can);
    if (result != kOk) return call.Finish(result);
    const bool family = Is72A0Family(typeCode);
    if (params->MeasuringMethod == kMethodCanDefinition && !family) {
        // The CAN definition goes to a CAN table index; a channel without one cannot
        // take it, and nothing is sent.
        const int index = CanIndexOn(typeCode, channel);
        if (index < 0 || index >= static_cast<int>(kCanRecordCount))
            return call.Finish(kErrNotCanChannel);
    }
    // The channel table has no record beyond its last channel; the read refuses them.
    if (channel >= kChannelRecordCount) return call.Finish(kErrParameter);

    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return result;
    result = LoadChannelRecords(uint64_t{1} << channel);
    // The channel table is shared: the record is taken while the guard is held.
    ChannelRecord merged = Channels().table[channel];
    guard.Release();
    if (result != kOk) return result;

    MergeChannelSettings(merged, *params);
    result = ScaleChannelRecord(merged, channel, params->SignalType);
    if (result != kOk) return call.Finish(result);

    uint8_t command[kMaxChannelWriteSize];
    result = guard.Enter();
    if (result != kOk) return result;
    // From here on the record holds what is being sent, also should the write fail.
    {
        std::lock_guard<SpinLock> lock(Channels().lock);
        Channels().table[channel] = merged;
    }
    const uint32_t length =
        BuildChannelWrite(typeCode, channel, params->ChannelType, merged, command);
    guard.Release();
    result = guard.Enter();
    if (result != kOk) return result;
    result = ExchangeWrite(slot, command, length);
    guard.Release();
    if (result != kOk) return result;

    // The family instruments keep no linearisation table and no CAN definition.
    if (family) return kOk;

    result = guard.Enter();
    if (result != kOk) return result;
    uint8_t lin[kLinWriteSize];
    result = ExchangeWrite(slot, lin, BuildLinWrite(channel, merged, lin));
    guard.Release();
    if (result != kOk) return call.Finish(result);

    if (params->MeasuringMethod == kMethodCanDefinition)
        return WriteCanDefinition(slot, channel, can);
    return kOk;
}

}  // namespace

uint32_t NORVAKLIB_CALL NorvakLib_SetChannelParameter(uint16_t slot, uint16_t channel,
                                                      const ChannelParameters* params,
                                                      const CanChannelParameters* can) {
    return SetChannelParameter(slot, channel, params, can);
}

uint32_t NORVAKLIB_CALL NorvakLib_SetChannelParameter2(uint16_t slot, uint16_t channel,
                                                       const ChannelParameters* params) {
    return SetChannelParameter(slot, channel, params, nullptr);
}
