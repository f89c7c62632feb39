// Result codes of the library and the table of their texts.
#pragma once

#include <cstdint>

namespace norvak {

using ErrorCode = uint32_t;

inline constexpr ErrorCode kOk = 0;
// Status values of a firmware update (not failures).
inline constexpr ErrorCode kUpdateTransfer = 1;
inline constexpr ErrorCode kUpdateFlash = 2;
inline constexpr ErrorCode kUpdateReset = 3;
inline constexpr ErrorCode kUpdateCanceled = 4;
// Library and arguments.
inline constexpr ErrorCode kErrBufferSize = 0xE0000001;
inline constexpr ErrorCode kErrDeviceIndex = 0xE0000002;
inline constexpr ErrorCode kErrNotInitialized = 0xE0000003;
inline constexpr ErrorCode kErrNotOpen = 0xE0000004;
inline constexpr ErrorCode kErrUsbInit = 0xE0000005;
// Instruments and connection.
inline constexpr ErrorCode kErrAlreadyConnected = 0xE0000011;
inline constexpr ErrorCode kErrNoInstrument = 0xE0000012;
inline constexpr ErrorCode kErrNoSuchSlot = 0xE0000013;
inline constexpr ErrorCode kErrAutoDisconnect = 0xE0000014;
inline constexpr ErrorCode kErrInstrumentBusy = 0xE0000015;
inline constexpr ErrorCode kErrNotSupported = 0xE0000016;
inline constexpr ErrorCode kErrNotIdentified = 0xE0000017;
inline constexpr ErrorCode kErrBlackboxMode = 0xE0000018;
inline constexpr ErrorCode kErrNormalMode = 0xE0000019;
// Online measurement.
inline constexpr ErrorCode kErrOnlineRate = 0xE0000021;
inline constexpr ErrorCode kErrOnlineChannel = 0xE0000022;
inline constexpr ErrorCode kErrNoOnlineValues = 0xE0000023;
inline constexpr ErrorCode kErrOnlineActive = 0xE0000024;
inline constexpr ErrorCode kErrEventParameter = 0xE0000025;
inline constexpr ErrorCode kErrHighSpeedStart = 0xE0000026;
inline constexpr ErrorCode kErrOnlineRecords = 0xE0000027;
// Series of measurement.
inline constexpr ErrorCode kErrSeriesNumber = 0xE0000031;
inline constexpr ErrorCode kErrSeriesEmpty = 0xE0000032;
inline constexpr ErrorCode kErrRecordNumber = 0xE0000033;
inline constexpr ErrorCode kErrRecords = 0xE0000034;
inline constexpr ErrorCode kErrNoSeriesSupport = 0xE0000035;
inline constexpr ErrorCode kErrSeriesUnknown = 0xE0000036;
inline constexpr ErrorCode kErrBlockSize = 0xE0000037;
inline constexpr ErrorCode kErrSdLoading = 0xE0000038;
// Communication.
inline constexpr ErrorCode kErrUsbCommunication = 0xE0000041;
inline constexpr ErrorCode kErrParameter = 0xE0000042;
inline constexpr ErrorCode kErrFunctionNotSupported = 0xE0000043;
inline constexpr ErrorCode kErrRejected = 0xE0000044;
inline constexpr ErrorCode kErrGuardTimeout = 0xE0000045;
// Channel programming.
inline constexpr ErrorCode kErrChannelType = 0xE0000050;
inline constexpr ErrorCode kErrVariable = 0xE0000051;
inline constexpr ErrorCode kErrUnit = 0xE0000052;
inline constexpr ErrorCode kErrSensorType = 0xE0000053;
inline constexpr ErrorCode kErrSignalType = 0xE0000054;
inline constexpr ErrorCode kErrMeasuringMethod = 0xE0000055;
inline constexpr ErrorCode kErrCalibration = 0xE0000056;
inline constexpr ErrorCode kErrLinearisationMissing = 0xE0000057;
inline constexpr ErrorCode kErrChannelParameter = 0xE0000058;
inline constexpr ErrorCode kErrCanParameterMissing = 0xE0000059;
inline constexpr ErrorCode kErrNotCanChannel = 0xE000005A;
inline constexpr ErrorCode kErrLinearisationTable = 0xE000005B;
inline constexpr ErrorCode kErrProgramChannel = 0xE000005F;
inline constexpr ErrorCode kErrCanCalculation = 0xE0000061;
inline constexpr ErrorCode kErrCanSpec = 0xE0000062;
inline constexpr ErrorCode kErrDataType = 0xE0000063;
inline constexpr ErrorCode kErrDataSize = 0xE0000064;
inline constexpr ErrorCode kErrDataOfs = 0xE0000065;
inline constexpr ErrorCode kErrDataOrder = 0xE0000066;
inline constexpr ErrorCode kErrCanOpenMask = 0xE0000067;
inline constexpr ErrorCode kErrCanValues = 0xE0000068;
inline constexpr ErrorCode kErrMeasValues = 0xE0000069;
inline constexpr ErrorCode kErrSensorNameLength = 0xE000006A;
inline constexpr ErrorCode kErrProgramCanChannel = 0xE000006F;
// Recording memory.
inline constexpr ErrorCode kErrMemoryChannel = 0xE0000071;
inline constexpr ErrorCode kErrScanningRate = 0xE0000072;
inline constexpr ErrorCode kErrMemoryTime = 0xE0000073;
inline constexpr ErrorCode kErrMemoryTooSmall = 0xE0000074;
inline constexpr ErrorCode kErrPretrigger = 0xE0000075;
inline constexpr ErrorCode kErrTriggerLink = 0xE0000076;
inline constexpr ErrorCode kErrTriggerChannel = 0xE0000077;
inline constexpr ErrorCode kErrTriggerCondition = 0xE0000078;
inline constexpr ErrorCode kErrTriggerValue = 0xE0000079;
inline constexpr ErrorCode kErrTriggerStatus = 0xE000007A;
inline constexpr ErrorCode kErrProgramMemory = 0xE000007F;
// Filters.
inline constexpr ErrorCode kErrNoFilter = 0xE0000080;
inline constexpr ErrorCode kErrFilterFrequency = 0xE0000081;
inline constexpr ErrorCode kErrGateTime = 0xE0000082;
inline constexpr ErrorCode kErrAverageFilter = 0xE0000083;
inline constexpr ErrorCode kErrHardwareFilter = 0xE0000084;
inline constexpr ErrorCode kErrProgramFilter = 0xE000008F;
// Memory control.
inline constexpr ErrorCode kErrStartMemory = 0xE0000091;
inline constexpr ErrorCode kErrTriggerKey = 0xE0000092;
inline constexpr ErrorCode kErrDeleteMemory = 0xE0000093;
inline constexpr ErrorCode kErrStartMemoryParameters = 0xE0000094;
// Firmware update.
inline constexpr ErrorCode kErrFirmwareFile = 0xE00000A1;
inline constexpr ErrorCode kErrUpdateNotSupported = 0xE00000A2;
inline constexpr ErrorCode kErrNoUpdateRunning = 0xE00000A3;
inline constexpr ErrorCode kErrUpdateNoResponse = 0xE00000A4;
inline constexpr ErrorCode kErrFirmwareFileAccess = 0xE00000A5;
inline constexpr ErrorCode kErrBindBuffer = 0xE00000A6;
inline constexpr ErrorCode kErrFirmwareFileRead = 0xE00000A7;
inline constexpr ErrorCode kErrUpdateActive = 0xE00000A8;
inline constexpr ErrorCode kErrFirmwareTooOld = 0xE00000A9;
inline constexpr ErrorCode kErrUpdateTypeNotSupported = 0xE00000AA;

// One row of the text table: a code and its zero-terminated text (at most 199 chars).
struct ErrorTextRow {
    uint32_t code;
    char text[200];
};

inline constexpr uint32_t kEndOfTableCode = 0xFFFFFFFF;

// The rows in their fixed order, ended by a row with kEndOfTableCode and an empty text.
const ErrorTextRow* ErrorTextTable();
// The row of `code`, or the end row when the table has no such code.
const ErrorTextRow& LookupErrorText(uint32_t code);

}  // namespace norvak
