// The channel tables: the settings of the channels last read (one record per channel
// number, in the 0x93B0's record layout), the calibration points of the analogue
// inputs and the CAN definitions of CAN channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/result_codes.h"
#include "frame/spin_lock.h"

namespace norvak {

// Channel numbers 0 to 39 have a record: the 0xA4D0 numbers its inputs up to 25 and its
// CAN channels from 26 to 39.
inline constexpr unsigned kChannelRecordCount = 40;
inline constexpr unsigned kCalibrationEntryCount = 8;
inline constexpr unsigned kCanRecordCount = 14;
inline constexpr unsigned kLinPointCount = 10;

inline constexpr unsigned kChannelRecordSize = 200;
inline constexpr unsigned kCanRecordSize = 52;
// The linearisation fields (LinUnit, LinName, LinPoints) start here in a record.
inline constexpr unsigned kLinFieldsOffset = 72;
inline constexpr unsigned kLinFieldsSize = 104;

// Sensor types of a record.
inline constexpr uint8_t kSensorNone = 0;
inline constexpr uint8_t kSensorAnalogue = 1;
inline constexpr uint8_t kSensorSwitching = 2;
inline constexpr uint8_t kSensorFrequency = 3;
inline constexpr uint8_t kSensorCan = 4;

// Measuring methods.
inline constexpr uint8_t kMethodLinear = 1;
inline constexpr uint8_t kMethodTable = 2;
inline constexpr uint8_t kMethodCanDefinition = 11;

// Channel type of a channel number (ChannelTypeOf).
inline constexpr uint8_t kChannelTypeCan = 9;

// One channel's settings, field by field in the order of the 200-byte wire record.
struct ChannelRecord {
    uint8_t header;
    uint8_t channelNo;
    uint8_t channelByte;  // not interpreted; written back unchanged
    uint8_t sensorType;
    uint8_t signalCode;  // signal type - 1
    uint8_t measuringMethod;
    uint8_t groupByte;  // passed through
    uint8_t reserved7;
    uint32_t channelBit;
    char variable[5];  // the first character is the quantity code
    char unit[11];
    char description[16];
    float rangeLow;
    float rangeHigh;  // also the scale factor of frequency and pulse inputs
    float offset;
    float gainLow;
    float gain;
    float zeroCorrection;
    uint16_t auxWord;
    uint8_t writeMark;
    uint8_t reserved71;
    char linUnit[11];
    char linName[13];
    float linPoints[kLinPointCount][2];  // [i][0] first value, [i][1] second value
    uint8_t tail[24];                    // bytes 176 to 199, passed through
};

// Copies the text in a source field of `sourceSize` bytes into `dest` (`destSize`
// bytes): up to its zero byte, never more than the destination holds, terminated.
void CopyTextField(char* dest, size_t destSize, const void* source, size_t sourceSize);

// The record from its 200 wire bytes, and back.
void ChannelRecordFromBytes(const uint8_t* bytes, ChannelRecord& record);
void ChannelRecordToBytes(const ChannelRecord& record, uint8_t* bytes);
// The linearisation fields from / to their 104 wire bytes (record offsets 72 to 175).
void LinFieldsFromBytes(const uint8_t* bytes, ChannelRecord& record);
void LinFieldsToBytes(const ChannelRecord& record, uint8_t* bytes);

// The counts of one analogue input at zero, positive and negative full scale.
struct CalibrationEntry {
    int16_t zeroPoint;
    int16_t fullScale;
    int16_t negativeFullScale;
};

// A CAN channel's definition, field by field in the order of the 52-byte "PKCR" reply.
struct CanChannelRecord {
    uint8_t field0;
    uint8_t field2;
    uint8_t canCalculation;
    uint8_t byte3;  // kept, not passed to the caller
    uint32_t field4;
    uint8_t canSpec;
    uint8_t field9;
    uint8_t dataType;
    uint8_t dataSize;
    uint8_t dataOfs;
    uint8_t dataOrder;
    uint8_t canOpenmask;
    uint8_t field15;
    uint16_t field16;
    uint8_t field18;
    uint8_t field19;
    uint32_t canValues[2];
    float measvalues[2];
    char sensorname[16];
};

void CanRecordFromBytes(const uint8_t* bytes, CanChannelRecord& record);
void CanRecordToBytes(const CanChannelRecord& record, uint8_t* bytes);

// The lock of the channel tables. A copy of the tables (a test's saved state) gets a lock
// of its own, unlocked.
class TableLock : public SpinLock {
public:
    constexpr TableLock() = default;
    TableLock(const TableLock&) : SpinLock() {}
    TableLock& operator=(const TableLock&) { return *this; }
};

struct ChannelState {
    // The settings of the last read of each channel, whichever instrument it came from.
    // Nothing clears it.
    ChannelRecord table[kChannelRecordCount] = {};
    // Calibration of the analogue inputs: current signals and voltage signals. Read once
    // per connection, from whichever instrument is current at the first channel read.
    CalibrationEntry akaCalibration[kCalibrationEntryCount] = {};
    CalibrationEntry akvCalibration[kCalibrationEntryCount] = {};
    uint8_t calibrationLoaded = 0;
    // CAN definitions by CanIndex.
    CanChannelRecord canTable[kCanRecordCount] = {};

    // The tables are changed under the call guard and under this lock: the decoding of
    // online values, which runs without the guard, reads them under the lock.
    TableLock lock;

    // What a successful open clears.
    void ClearSession();
    // What a connect clears: the calibration block.
    void ClearCalibration();
};

ChannelState& Channels();

}  // namespace norvak
