// The CAN definition of a CAN channel: checked before a channel write, sent with
// "PKCW" after it.
#include "channels/can_write.h"

#include <cstring>

#include "channels/channel_read.h"
#include "channels/channel_state.h"
#include "frame/byte_order.h"
#include "frame/session.h"
#include "frame/text.h"
#include "instrument/device_table.h"
#include "link/exchange.h"

namespace norvak {
namespace {

constexpr uint32_t kCanWriteTimeoutMs = 1000;
constexpr uint8_t kBitField = 2;  // DataType 2 counts offset and size in bits
constexpr unsigned kBitFieldWidth = 64;
constexpr unsigned kByteFieldWidth = 8;
constexpr unsigned kSensorNameMax = 15;

// The field checks; only the first failure counts.
ErrorCode CheckCanFields(const CanChannelParameters& can) {
    if (can.CanCalculation > 1) return kErrCanCalculation;
    if (can.CanSpec > 1) return kErrCanSpec;
    if (can.DataType > 4) return kErrDataType;
    const bool bits = can.DataType == kBitField;
    const unsigned width = bits ? kBitFieldWidth : kByteFieldWidth;
    if (can.DataOfs >= width) return kErrDataOfs;
    if (can.DataSize == 0 || can.DataSize > width ||
        unsigned{can.DataSize} + unsigned{can.DataOfs} > width)
        return kErrDataSize;
    if (can.CanOpenmask > 3) return kErrCanOpenMask;
    if (can.DataOrder > 1) return kErrDataOrder;
    // The two-point scaling of integer fields needs two distinct points, or a line
    // through the origin.
    if (can.DataType == 1 || can.DataType == 2) {
        if (can.CanCalculation == 0) {
            if (can.CanValues[0] == can.CanValues[1]) return kErrCanValues;
            if (can.Measvalues[0] == can.Measvalues[1]) return kErrMeasValues;
        } else if (can.Measvalues[0] != 0.0f) {
            return kErrMeasValues;
        }
    }
    return kOk;
}

}  // namespace

ErrorCode CheckCanDefinition(uint16_t typeCode, const ChannelParameters* params,
                             const CanChannelParameters* can) {
    if (can == nullptr) {
        // The family instruments never receive a CAN definition.
        return params->MeasuringMethod == kMethodCanDefinition && !Is72A0Family(typeCode)
                   ? kErrCanParameterMissing
                   : kOk;
    }
    const ErrorCode pending = CheckCanFields(*can);
    if (BoundedLength(can->Sensorname, sizeof can->Sensorname) > kSensorNameMax)
        return kErrSensorNameLength;
    return pending;
}

uint32_t BuildCanWrite(int index, const CanChannelParameters& can, uint8_t* out) {
    std::memset(out, 0, kCanWriteSize);
    std::memcpy(out, "PKCW", 4);
    out[4] = static_cast<uint8_t>(index);
    // Bytes 5 to 56 are the instrument's CAN record; its byte 3 (command byte 8) has no
    // counterpart in the caller's record and stays 0.
    out[5] = static_cast<uint8_t>(can.CanField0);
    out[6] = can.CanField2;
    out[7] = can.CanCalculation;
    WriteU32(out + 9, can.CanField4);
    out[13] = can.CanSpec;
    out[14] = can.CanField9;
    out[15] = can.DataType;
    out[16] = can.DataSize;
    out[17] = can.DataOfs;
    out[18] = can.DataOrder;
    out[19] = can.CanOpenmask;
    out[20] = can.CanField15;
    WriteU16(out + 21, can.CanField16);
    out[23] = can.CanField18;
    out[24] = can.CanField19;
    WriteU32(out + 25, can.CanValues[0]);
    WriteU32(out + 29, can.CanValues[1]);
    // The measured values go over as their bits, whatever they hold.
    uint32_t bits[2];
    std::memcpy(bits, can.Measvalues, sizeof bits);
    WriteU32(out + 33, bits[0]);
    WriteU32(out + 37, bits[1]);
    const size_t nameLength = BoundedLength(can.Sensorname, kSensorNameMax);
    std::memcpy(out + 41, can.Sensorname, nameLength);
    return kCanWriteSize;
}

ErrorCode WriteCanDefinition(uint16_t slot, uint16_t channel, const CanChannelParameters* can) {
    uint8_t command[kCanWriteSize];
    BuildCanWrite(CanIndexOn(DeviceTypeCode(slot), channel), *can, command);
    CallGuard guard;
    const ErrorCode entered = guard.EnterFor(slot);
    if (entered != kOk) return entered;
    const int32_t n = ExchangeWithRetry(SetCommand(command, sizeof command), kCanWriteTimeoutMs, 0,
                                        Retry::kIfNegative);
    guard.Release();
    return n < 0 ? kErrUsbCommunication : kOk;
}

}  // namespace norvak
