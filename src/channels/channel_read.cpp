// Reading channel settings: the calibration of the analogue inputs ("AKA", "AKV"), the
// channel records ("PKR", with "PKTR" for switching inputs and "PKCR" for CAN channels)
// and their conversion from each instrument type's own reply layout.
#include "channels/channel_read.h"

#include <algorithm>
#include <cstring>

#include "frame/byte_order.h"
#include "frame/session.h"
#include "frame/text.h"
#include "instrument/device_table.h"
#include "link/exchange.h"

namespace norvak {
namespace {

constexpr uint32_t kChannelTimeoutMs = 500;
constexpr uint8_t kThreeValueFormat = 3;
constexpr int16_t kAkaDefaultNegative = -2042;  // 0xF806
constexpr int16_t kAkvDefaultNegative = -2136;  // 0xF7A8
// The 4-20 mA live zero as a share of the span, a single-precision constant.
constexpr float kLiveZeroShare = 0.2f;

// The reply bytes of the last exchange (reply byte 0 at index 0).
const uint8_t* Reply() {
    return ReplyBuffer() + 1;
}

ErrorCode ReadCalibration(const char* command, CalibrationEntry* table, int16_t defaultNegative) {
    if (CommandExchange(SetCommand(command, 3), kChannelTimeoutMs, 0) < 1)
        return kErrUsbCommunication;
    const uint8_t* reply = Reply();
    const bool threeValues = reply[0] == kThreeValueFormat;
    const unsigned stride = threeValues ? 6 : 4;
    // An instrument with more inputs than entries fills the entries there are.
    const unsigned count =
        std::min<unsigned>(CurrentRecord().channelCountA, kCalibrationEntryCount);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* p = reply + 2 + stride * i;
        table[i].zeroPoint = static_cast<int16_t>(ReadU16(p));
        table[i].fullScale = static_cast<int16_t>(ReadU16(p + 2));
        table[i].negativeFullScale =
            threeValues ? static_cast<int16_t>(ReadU16(p + 4)) : defaultNegative;
    }
    return kOk;
}

ErrorCode LoadCalibration() {
    ChannelState& c = Channels();
    // Read into copies and stored under the tables' lock (see ChannelState::lock).
    CalibrationEntry aka[kCalibrationEntryCount];
    CalibrationEntry akv[kCalibrationEntryCount];
    std::memcpy(aka, c.akaCalibration, sizeof aka);
    std::memcpy(akv, c.akvCalibration, sizeof akv);
    ErrorCode result = ReadCalibration("AKA", aka, kAkaDefaultNegative);
    if (result == kOk && !Is72A0Family(CurrentRecord().typeCode)) {
        // The family instruments have no voltage calibration of their own.
        result = ReadCalibration("AKV", akv, kAkvDefaultNegative);
    }
    std::lock_guard<SpinLock> lock(c.lock);
    std::memcpy(c.akaCalibration, aka, sizeof aka);
    if (result != kOk) return result;
    std::memcpy(c.akvCalibration, akv, sizeof akv);
    c.calibrationLoaded = 1;
    return kOk;
}

void StartConvertedRecord(ChannelRecord& r, unsigned channel) {
    r = ChannelRecord{};
    r.header = 0;
    r.channelNo = static_cast<uint8_t>(channel);
    // Channels 32 to 39 have no bit in the 32-bit field.
    r.channelBit = channel < 32 ? uint32_t{1} << channel : 0;
}

ErrorCode Convert7140Or71C0(const uint8_t* reply, unsigned channel, ChannelRecord& r) {
    const bool is7140 = CurrentRecord().typeCode == kType7140;
    if (!is7140 && channel > 2) return kErrParameter;
    StartConvertedRecord(r, channel);
    r.channelByte = reply[0];
    if (is7140)
        r.sensorType = channel == 3   ? kSensorFrequency
                       : channel == 4 ? kSensorCan
                                      : kSensorAnalogue;
    else
        r.sensorType = kSensorNone;
    r.signalCode = is7140 && channel == 3 ? static_cast<uint8_t>(reply[3] - 1) : reply[3];
    if (r.sensorType == kSensorCan)
        r.measuringMethod = reply[2] < std::size(k7140CanMethods) ? k7140CanMethods[reply[2]] : 0;
    else
        r.measuringMethod = static_cast<uint8_t>(reply[19] + 1);
    CopyTextField(r.variable, sizeof r.variable, reply + 4, 4);
    CopyTextField(r.unit, sizeof r.unit, reply + 8, 11);
    r.rangeLow = ReadF32(reply + 20);
    r.rangeHigh = ReadF32(reply + 24);
    r.offset = ReadF32(reply + 28);
    r.gainLow = 0.0f;
    r.gain = ReadF32(reply + 32);
    r.zeroCorrection = ReadF32(reply + 36);
    r.auxWord = ReadU16(reply + 40);
    r.writeMark = 1;
    LinFieldsFromBytes(reply + 42, r);
    return kOk;
}

ErrorCode ConvertFamily(const uint8_t* reply, unsigned channel, ChannelRecord& r) {
    if (channel > 3) return kErrParameter;
    StartConvertedRecord(r, channel);
    r.channelByte = reply[0];
    switch (reply[1]) {
        case 0:
            r.signalCode = 0;
            r.sensorType = kSensorAnalogue;
            break;
        case 1:
            r.signalCode = 1;
            r.sensorType = kSensorAnalogue;
            break;
        case 3:
        case 5:
            r.signalCode = 10;
            r.sensorType = kSensorFrequency;
            break;
        default:
            r.signalCode = 9;
            r.sensorType = kSensorFrequency;
            break;
    }
    r.measuringMethod = static_cast<uint8_t>(reply[2] + 1);
    CopyTextField(r.variable, sizeof r.variable, reply + 4, 5);
    CopyTextField(r.unit, sizeof r.unit, reply + 9, 11);
    CopyTextField(r.description, sizeof r.description, reply + 20, 16);
    r.rangeLow = ReadF32(reply + 36);
    r.rangeHigh = ReadF32(reply + 40);
    r.zeroCorrection = ReadF32(reply + 44);
    // The scaling follows from the current calibration of the input; a zero span of
    // counts gives the IEEE result.
    const CalibrationEntry& cal = Channels().akaCalibration[channel];
    const double zero = cal.zeroPoint;
    const double full = cal.fullScale;
    const double span = static_cast<double>(r.rangeHigh) - static_cast<double>(r.rangeLow);
    r.offset = 0.0f;
    r.gain = static_cast<float>(span / (full - zero));
    if (r.signalCode == 1) {
        r.offset = static_cast<float>((full - zero) * static_cast<double>(kLiveZeroShare));
        r.gain = static_cast<float>(span / (full - static_cast<double>(r.offset)));
    }
    return kOk;
}

uint8_t A4D0SensorType(unsigned channel) {
    if (channel <= 11) return kSensorAnalogue;
    if (channel <= 15) return kSensorFrequency;
    if (channel <= 23) return kSensorSwitching;
    if (channel <= 25) return kSensorNone;
    return kSensorCan;
}

ErrorCode ConvertA4D0(const uint8_t* reply, unsigned channel, ChannelRecord& r) {
    StartConvertedRecord(r, channel);
    r.channelByte = reply[7];
    r.sensorType = A4D0SensorType(channel);
    r.signalCode = reply[46];
    r.measuringMethod = static_cast<uint8_t>(reply[47] + 1);
    if (channel >= 26) {
        for (const CanCodeMapping& m : kA4D0CanMethods)
            if (m.code == reply[45]) r.measuringMethod = m.method;
    }
    CopyTextField(r.variable, sizeof r.variable, reply + 8, 4);
    CopyTextField(r.unit, sizeof r.unit, reply + 12, 11);
    r.rangeLow = ReadF32(reply + 48);
    r.rangeHigh = ReadF32(reply + 52);
    r.offset = ReadF32(reply + 56);
    r.gainLow = ReadF32(reply + 60);
    r.gain = ReadF32(reply + 64);
    r.zeroCorrection = ReadF32(reply + 68);
    r.auxWord = ReadU16(reply + 72);
    r.writeMark = 1;
    LinFieldsFromBytes(reply + 76, r);
    return kOk;
}

// Converts the "PKR" reply of `channel` into its record. The reply length is not
// checked: every byte named lies inside the reply buffer.
ErrorCode ConvertReplyInto(const uint8_t* reply, unsigned channel, ChannelRecord& r) {
    switch (CurrentRecord().typeCode) {
        case kType93B0:
            ChannelRecordFromBytes(reply, r);
            return kOk;
        case kType71C0:
        case kType7140:
            return Convert7140Or71C0(reply, channel, r);
        case kType72A0:
        case kType72A1:
        case kType72A5:
            return ConvertFamily(reply, channel, r);
        case kTypeA4D0:
            return ConvertA4D0(reply, channel, r);
        default:
            return kErrNotSupported;
    }
}

ErrorCode ConvertChannelReply(unsigned channel) {
    ChannelState& c = Channels();
    // Converted into a copy and stored under the tables' lock (see ChannelState::lock).
    ChannelRecord r = c.table[channel];
    const ErrorCode result = ConvertReplyInto(Reply(), channel, r);
    std::lock_guard<SpinLock> lock(c.lock);
    c.table[channel] = r;
    return result;
}

ErrorCode ReadCanDefinition(unsigned channel) {
    const int index = CanIndex(static_cast<uint16_t>(channel));
    // A channel outside the CAN table's range has no definition to read.
    if (index < 0 || index >= static_cast<int>(kCanRecordCount)) return kOk;
    const uint8_t command[] = {'P', 'K', 'C', 'R', static_cast<uint8_t>(index)};
    if (ExchangeWithRetry(SetCommand(command, sizeof command), kChannelTimeoutMs, 0,
                          Retry::kIfNegative) < 0)
        return kErrUsbCommunication;
    CanChannelRecord can = Channels().canTable[index];
    CanRecordFromBytes(Reply(), can);
    if (CurrentRecord().typeCode == kTypeA4D0 && can.dataType == 2) can.dataType = 1;
    std::lock_guard<SpinLock> lock(Channels().lock);
    Channels().canTable[index] = can;
    return kOk;
}

}  // namespace

int CanIndexOn(uint16_t typeCode, uint16_t channel) {
    return typeCode == kType93B0 ? channel - 10 : channel - 26;
}

int CanIndex(uint16_t channel) {
    return CanIndexOn(CurrentRecord().typeCode, channel);
}

ErrorCode LoadChannelRecords(uint64_t channelMask) {
    if ((channelMask >> kChannelRecordCount) != 0) return kErrParameter;
    if (Channels().calibrationLoaded == 0) {
        const ErrorCode result = LoadCalibration();
        if (result != kOk) return result;
    }
    for (unsigned channel = 0; channelMask != 0; ++channel, channelMask >>= 1) {
        if ((channelMask & 1) == 0) continue;
        const uint8_t pkr[] = {'P', 'K', 'R', static_cast<uint8_t>(channel)};
        if (ExchangeWithRetry(SetCommand(pkr, sizeof pkr), kChannelTimeoutMs, 0) < 1)
            return kErrUsbCommunication;
        ErrorCode result = ConvertChannelReply(channel);
        if (result != kOk) return result;
        const ChannelRecord& r = Channels().table[channel];
        if (r.sensorType == kSensorSwitching) {
            // The switching settings are fetched; their reply is not looked at.
            const uint8_t pktr[] = {'P', 'K', 'T', 'R', 0};
            if (ExchangeWithRetry(SetCommand(pktr, sizeof pktr), kChannelTimeoutMs, 0,
                                  Retry::kIfNegative) < 0)
                return kErrUsbCommunication;
        }
        if (r.measuringMethod == kMethodCanDefinition) {
            result = ReadCanDefinition(channel);
            // The read of a mask ends with its first CAN channel.
            return result;
        }
    }
    return kOk;
}

uint8_t ChannelTypeOf(uint16_t slot, uint16_t channel) {
    const uint16_t type = DeviceTypeCode(slot);
    if (channel >= 26) return 9;
    if (channel >= 24) return 8;
    if (type == kType93B0) {
        if (channel <= 1) return 2;
        if (channel <= 5) return 1;
        if (channel <= 7) return 5;
        if (channel == 8) return 6;
        if (channel == 9) return 7;
        return 9;
    }
    if (type == kType7140) {
        if (channel == 3) return 5;
        if (channel == 4) return 9;
    }
    if (channel <= 7) return 1;
    if (channel <= 9) return 2;
    if (channel == 10) return 4;
    if (channel == 11) return 3;
    if (channel <= 15) return 5;
    if (channel <= 19) return 6;
    return 7;
}

ErrorCode CopyCanChannel(uint16_t channel, CanChannelParameters* can) {
    const int index = CanIndex(channel);
    if (index < 0 || index >= static_cast<int>(kCanRecordCount)) return kOk;
    const CanChannelRecord& r = Channels().canTable[index];
    can->CanField0 = r.field0;
    can->CanField2 = r.field2;
    can->CanCalculation = r.canCalculation;
    can->CanField4 = r.field4;
    can->CanSpec = r.canSpec;
    can->CanField9 = r.field9;
    can->DataType = r.dataType;
    can->DataSize = r.dataSize;
    can->DataOfs = r.dataOfs;
    can->DataOrder = r.dataOrder;
    can->CanOpenmask = r.canOpenmask;
    can->CanField15 = r.field15;
    can->CanField16 = r.field16;
    can->CanField18 = r.field18;
    can->CanField19 = r.field19;
    can->CanValues[0] = r.canValues[0];
    can->CanValues[1] = r.canValues[1];
    can->Measvalues[0] = r.measvalues[0];
    can->Measvalues[1] = r.measvalues[1];
    CopyTextField(can->Sensorname, sizeof can->Sensorname, r.sensorname, sizeof r.sensorname);
    return kOk;
}

}  // namespace norvak

using namespace norvak;

namespace {

void FillChannelParameters(uint16_t slot, uint16_t channel, ChannelParameters* params) {
    const ChannelRecord& r = Channels().table[channel];
    std::memset(params, 0, sizeof *params);
    params->Header = r.header;
    params->ChannelType = ChannelTypeOf(slot, channel);
    params->ChannelNo = r.channelNo;
    params->AuxValue = 255;
    params->ChannelByte = r.channelByte;
    CopyTextField(params->Variable, sizeof params->Variable, r.variable, sizeof r.variable);
    CopyTextField(params->Unit, sizeof params->Unit, r.unit, sizeof r.unit);
    CopyTextField(params->Description, sizeof params->Description, r.description, sizeof r.description);
    params->SensorType = r.sensorType <= kSensorCan ? r.sensorType : kSensorNone;
    params->SignalType = static_cast<uint8_t>(r.signalCode + 1);
    params->MeasuringMethod = r.measuringMethod;
    params->RangeLow = r.rangeLow;
    params->RangeHigh = r.rangeHigh;
    params->Offset = r.offset;
    params->GainLow = r.gainLow;
    params->Gain = r.gain;
    params->ZeroCorrection = r.zeroCorrection;
    if (params->ChannelType == kChannelTypeCan) {
        // A CAN channel carries its CAN detail, the record's bytes from LinUnit on, in
        // place of the linearisation fields.
        uint8_t bytes[kChannelRecordSize];
        ChannelRecordToBytes(r, bytes);
        std::memcpy(reinterpret_cast<uint8_t*>(params) + NORVAKLIB_CAN_DETAIL_OFFSET,
                    bytes + kLinFieldsOffset, NORVAKLIB_CAN_DETAIL_SIZE);
        return;
    }
    CopyTextField(params->LinName, sizeof params->LinName, r.linName, sizeof r.linName);
    CopyTextField(params->LinUnit, sizeof params->LinUnit, r.linUnit, sizeof r.linUnit);
    for (unsigned i = 0; i < kLinPointCount; ++i) {
        params->LinPoints[i][0] = r.linPoints[i][0];
        params->LinPoints[i][1] = r.linPoints[i][1];
    }
}

ErrorCode GetChannelParameter(uint16_t slot, uint16_t channel, ChannelParameters* params,
                              CanChannelParameters* can) {
    const ApiCall call("NorvakLib_GetChannelParameter");
    if (params == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result == kOk && channel >= kChannelRecordCount) result = kErrParameter;
    if (result != kOk) return call.Finish(result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return result;
    result = LoadChannelRecords(uint64_t{1} << channel);
    if (result != kOk) return result;
    // The channel table is shared by all slots: it is copied out before the guard is
    // released, so a thread-safe caller never gets a record another call is rewriting.
    FillChannelParameters(slot, channel, params);
    if (params->ChannelType == kChannelTypeCan && DeviceRecordOf(slot).typeCode != kType7140 &&
        can != nullptr)
        CopyCanChannel(channel, can);
    return kOk;
}

}  // namespace

uint32_t NORVAKLIB_CALL NorvakLib_GetChannelParameter(uint16_t slot, uint16_t channel,
                                                      ChannelParameters* params,
                                                      CanChannelParameters* can) {
    return GetChannelParameter(slot, channel, params, can);
}

uint32_t NORVAKLIB_CALL NorvakLib_GetChannelParameter2(uint16_t slot, uint16_t channel,
                                                       ChannelParameters* params) {
    return GetChannelParameter(slot, channel, params, nullptr);
}
