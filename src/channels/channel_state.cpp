#include "channels/channel_state.h"

#include <algorithm>
#include <cstring>

#include "frame/byte_order.h"
#include "frame/text.h"

namespace norvak {
namespace {

// Stores the f32 at `p` into `*out` bit for bit. A float that travels as a return value
// may pass an x87 register on the 32-bit build, which turns a signalling NaN quiet;
// linearisation points and CAN details carry arbitrary bit patterns.
void ReadF32Into(const uint8_t* p, float* out) {
    const uint32_t bits = ReadU32(p);
    std::memcpy(out, &bits, sizeof bits);
}

}  // namespace

void CopyTextField(char* dest, size_t destSize, const void* source, size_t sourceSize) {
    if (destSize == 0) return;
    const size_t limit = std::min(sourceSize, destSize - 1);
    const size_t length = BoundedLength(static_cast<const char*>(source), limit);
    std::memcpy(dest, source, length);
    dest[length] = '\0';
}

void LinFieldsFromBytes(const uint8_t* b, ChannelRecord& r) {
    std::memcpy(r.linUnit, b, sizeof r.linUnit);
    std::memcpy(r.linName, b + 11, sizeof r.linName);
    for (unsigned i = 0; i < kLinPointCount; ++i) {
        ReadF32Into(b + 24 + 8 * i, &r.linPoints[i][0]);
        ReadF32Into(b + 28 + 8 * i, &r.linPoints[i][1]);
    }
}

void LinFieldsToBytes(const ChannelRecord& r, uint8_t* b) {
    std::memcpy(b, r.linUnit, sizeof r.linUnit);
    std::memcpy(b + 11, r.linName, sizeof r.linName);
    for (unsigned i = 0; i < kLinPointCount; ++i) {
        WriteF32(b + 24 + 8 * i, r.linPoints[i][0]);
        WriteF32(b + 28 + 8 * i, r.linPoints[i][1]);
    }
}

void ChannelRecordFromBytes(const uint8_t* b, ChannelRecord& r) {
    r.header = b[0];
    r.channelNo = b[1];
    r.channelByte = b[2];
    r.sensorType = b[3];
    r.signalCode = b[4];
    r.measuringMethod = b[5];
    r.groupByte = b[6];
    r.reserved7 = b[7];
    r.channelBit = ReadU32(b + 8);
    std::memcpy(r.variable, b + 12, sizeof r.variable);
    std::memcpy(r.unit, b + 17, sizeof r.unit);
    std::memcpy(r.description, b + 28, sizeof r.description);
    ReadF32Into(b + 44, &r.rangeLow);
    ReadF32Into(b + 48, &r.rangeHigh);
    ReadF32Into(b + 52, &r.offset);
    ReadF32Into(b + 56, &r.gainLow);
    ReadF32Into(b + 60, &r.gain);
    ReadF32Into(b + 64, &r.zeroCorrection);
    r.auxWord = ReadU16(b + 68);
    r.writeMark = b[70];
    r.reserved71 = b[71];
    LinFieldsFromBytes(b + kLinFieldsOffset, r);
    std::memcpy(r.tail, b + kLinFieldsOffset + kLinFieldsSize, sizeof r.tail);
}

void ChannelRecordToBytes(const ChannelRecord& r, uint8_t* b) {
    b[0] = r.header;
    b[1] = r.channelNo;
    b[2] = r.channelByte;
    b[3] = r.sensorType;
    b[4] = r.signalCode;
    b[5] = r.measuringMethod;
    b[6] = r.groupByte;
    b[7] = r.reserved7;
    WriteU32(b + 8, r.channelBit);
    std::memcpy(b + 12, r.variable, sizeof r.variable);
    std::memcpy(b + 17, r.unit, sizeof r.unit);
    std::memcpy(b + 28, r.description, sizeof r.description);
    WriteF32(b + 44, r.rangeLow);
    WriteF32(b + 48, r.rangeHigh);
    WriteF32(b + 52, r.offset);
    WriteF32(b + 56, r.gainLow);
    WriteF32(b + 60, r.gain);
    WriteF32(b + 64, r.zeroCorrection);
    WriteU16(b + 68, r.auxWord);
    b[70] = r.writeMark;
    b[71] = r.reserved71;
    LinFieldsToBytes(r, b + kLinFieldsOffset);
    std::memcpy(b + kLinFieldsOffset + kLinFieldsSize, r.tail, sizeof r.tail);
}

void CanRecordFromBytes(const uint8_t* b, CanChannelRecord& r) {
    r.field0 = b[0];
    r.field2 = b[1];
    r.canCalculation = b[2];
    r.byte3 = b[3];
    r.field4 = ReadU32(b + 4);
    r.canSpec = b[8];
    r.field9 = b[9];
    r.dataType = b[10];
    r.dataSize = b[11];
    r.dataOfs = b[12];
    r.dataOrder = b[13];
    r.canOpenmask = b[14];
    r.field15 = b[15];
    r.field16 = ReadU16(b + 16);
    r.field18 = b[18];
    r.field19 = b[19];
    r.canValues[0] = ReadU32(b + 20);
    r.canValues[1] = ReadU32(b + 24);
    ReadF32Into(b + 28, &r.measvalues[0]);
    ReadF32Into(b + 32, &r.measvalues[1]);
    std::memcpy(r.sensorname, b + 36, sizeof r.sensorname);
}

void CanRecordToBytes(const CanChannelRecord& r, uint8_t* b) {
    b[0] = r.field0;
    b[1] = r.field2;
    b[2] = r.canCalculation;
    b[3] = r.byte3;
    WriteU32(b + 4, r.field4);
    b[8] = r.canSpec;
    b[9] = r.field9;
    b[10] = r.dataType;
    b[11] = r.dataSize;
    b[12] = r.dataOfs;
    b[13] = r.dataOrder;
    b[14] = r.canOpenmask;
    b[15] = r.field15;
    WriteU16(b + 16, r.field16);
    b[18] = r.field18;
    b[19] = r.field19;
    WriteU32(b + 20, r.canValues[0]);
    WriteU32(b + 24, r.canValues[1]);
    WriteF32(b + 28, r.measvalues[0]);
    WriteF32(b + 32, r.measvalues[1]);
    std::memcpy(b + 36, r.sensorname, sizeof r.sensorname);
}

void ChannelState::ClearSession() {
    std::lock_guard<SpinLock> guard(lock);
    for (CanChannelRecord& r : canTable) r = CanChannelRecord{};
}

void ChannelState::ClearCalibration() {
    std::lock_guard<SpinLock> guard(lock);
    for (CalibrationEntry& e : akaCalibration) e = CalibrationEntry{};
    for (CalibrationEntry& e : akvCalibration) e = CalibrationEntry{};
    calibrationLoaded = 0;
}

}  // namespace norvak
