// The text table and the two exported functions that turn a code into its text.
#include <cstring>

#include "NorvakLib.h"
#include "frame/result_codes.h"
#include "frame/session.h"
#include "frame/text.h"

namespace norvak {
namespace {

constexpr ErrorTextRow kRows[] = {
    {kOk, "The operation completed successfully"},
    {kUpdateTransfer, "Transfer in progress"},
    {kUpdateFlash, "Programm flash in progress"},
    {kUpdateReset, "Reset instrument in progress"},
    {kUpdateCanceled, "Update process was canceled"},
    {kErrBufferSize, "Buffer size"},
    {kErrDeviceIndex, "Invalid parameter: Device index"},
    {kErrNotInitialized, "Library is already open or is not initialized"},
    {kErrNotOpen, "Library is not open"},
    {kErrUsbInit, "Error initialize USB interface"},
    {kErrAlreadyConnected, "Instrument is already connected"},
    {kErrNoInstrument, "No instrument is connected"},
    {kErrNoSuchSlot, "No Instrument with this index is available"},
    {kErrAutoDisconnect, "Automatic disconnect of instrument(s)"},
    {kErrInstrumentBusy, "Instrument is busy"},
    {kErrNotSupported, "Connected instrument is not supported"},
    {kErrNotIdentified, "Unknown instrument parameter. Use NorvakLib_GetDeviceparameter()!"},
    {kErrBlackboxMode, "Instrument can not be switched in blackbox mode"},
    {kErrNormalMode, "Instrument can not be switched in normal mode"},
    {kErrOnlineRate, "Invalid rate for online mode"},
    {kErrOnlineChannel, "Invalid channel for online mode"},
    {kErrNoOnlineValues, "No online values in buffer"},
    {kErrOnlineActive, "Online mode is active"},
    {kErrEventParameter, "Invalid parameter: Eventflag and Eventhandler"},
    {kErrHighSpeedStart, "Invalid parameter or error start highspeed online mode"},
    {kErrOnlineRecords, "Invalid number of records or permanent operation is not possible"},
    {kErrSeriesNumber, "Invalid number for series of measurement"},
    {kErrSeriesEmpty, "Series of measurement is empty"},
    {kErrRecordNumber, "Invalid record number"},
    {kErrRecords, "Invalid records"},
    {kErrNoSeriesSupport, "Instrument does not support series of measurement"},
    {kErrSeriesUnknown,
     "Unknown parameter of series of measurement. Use NorvakLib_GetParameterOfSeries()!"},
    {kErrBlockSize, "Invalid blocksize. See size send buffer of instrument"},
    {kErrSdLoading, "Process loading measuring series from SD- card to DRAM still active"},
    {kErrUsbCommunication, "USB communication error"},
    {kErrParameter, "Common error parameter"},
    {kErrFunctionNotSupported, "Invalid function. Is not supported by the instrument"},
    {kErrRejected, "Function is rejected from the instrument"},
    {kErrGuardTimeout, "Timeout (Function in use by other process)"},
    {kErrChannelType, "Channel type does not fit to the instrument"},
    {kErrVariable, "Invalid variable or variable is not supported by instrument"},
    {kErrUnit, "Invalid unit or unit is not supported by instrument"},
    {kErrSensorType, "Defined sensor type ist not valid for selected channel"},
    {kErrSignalType, "Defined signal type is not valid for selected channel"},
    {kErrMeasuringMethod, "Measuring method is not valid for selected channel"},
    {kErrCalibration, "Invalid or missing calibration values"},
    {kErrLinearisationMissing,
     "Invalid or missing linearisation table for measuring method linearisation"},
    {kErrChannelParameter, "Unknown channel parameter"},
    {kErrCanParameterMissing, "Channel is a Can- channel. Parameter for Can is missing"},
    {kErrNotCanChannel, "Channel is not a Can- channel. Parameter for Can are ignored"},
    {kErrLinearisationTable,
     "Error linearisation table: name is missing/different unit/invalid values"},
    {kErrProgramChannel, "Error during programm the channel"},
    {kErrCanCalculation, "Parameter <CanCalculation> is invalid"},
    {kErrCanSpec, "Parameter <CanSpec> is invalid"},
    {kErrDataType, "Parameter <DataType> is invalid"},
    {kErrDataSize, "Parameter <DataSize> is invalid or exceeds with <DataOfs> 8 bytes/64 bits"},
    {kErrDataOfs, "Parameter <DataOfs> is invalid"},
    {kErrDataOrder, "Parameter <DataOrder> is invalid"},
    {kErrCanOpenMask, "Parameter <CanOpenmask> is invalid"},
    {kErrCanValues, "Parameter <CanValues> is invalid"},
    {kErrMeasValues, "Parameter <Measvalues> is invalid"},
    {kErrSensorNameLength, "Parameter <Sensorname> too long"},
    {kErrProgramCanChannel, "Error during programm the can- channel"},
    {kErrMemoryChannel, "Invalid channel for memory"},
    {kErrScanningRate, "Invalid scanning rate"},
    {kErrMemoryTime, "Invalid memory time"},
    {kErrMemoryTooSmall, "Memory size is too small"},
    {kErrPretrigger, "Invalid pretrigger value"},
    {kErrTriggerLink, "Invalid setting for trigger link"},
    {kErrTriggerChannel, "Invalid trigger channel"},
    {kErrTriggerCondition, "Invalid trigger condition"},
    {kErrTriggerValue, "Invalid trigger value"},
    {kErrTriggerStatus, "Invalid trigger status"},
    {kErrProgramMemory, "Error during programm memory"},
    {kErrNoFilter, "Instrument does not support any filter"},
    {kErrFilterFrequency,
     "Invalid parameter for frequenz or instrument does not support this setting"},
    {kErrGateTime, "Invalid parameter for gate time"},
    {kErrAverageFilter, "Invalid parameter for average filter"},
    {kErrHardwareFilter, "Invalid parameter for hardware  filter"},
    {kErrProgramFilter, "Eror during programm filter"},
    {kErrStartMemory, "Error during start memory"},
    {kErrTriggerKey, "Trigger key without function"},
    {kErrDeleteMemory, "Error during delete memory"},
    {kErrStartMemoryParameters, "Error start memory (caused by unknown memory parameters)"},
    {kErrFirmwareFile, "Invalid firmware file. It cannot be used for this instrument"},
    {kErrUpdateNotSupported, "The update process via USB is not supported by the instrument"},
    {kErrNoUpdateRunning, "No Update process is running"},
    {kErrUpdateNoResponse, "Error during update process. No response from instrument"},
    {kErrFirmwareFileAccess, "File access error to firmware file"},
    {kErrBindBuffer, "Error bind buffer"},
    {kErrFirmwareFileRead, "Read error firmware file"},
    {kErrUpdateActive, "Update process in running. Alle other functions are blocked"},
    {kErrFirmwareTooOld, "Firmware file too old. It cannot be used for an update."},
    {kErrUpdateTypeNotSupported,
     "The connected instrument is not supported for firmware update by the library"},
    {kEndOfTableCode, ""},
};

static_assert(sizeof(kRows) / sizeof(kRows[0]) == 95, "94 texts and the end row");

// The area a text cut to a caller's length is placed in: one per thread, so that a
// cut made by one thread never shows up in, or tears, the text another thread was
// given. A plain array (no constructor, no destructor): nothing of the library's own
// runs when a thread ends or the library is unloaded.
thread_local char tTruncationArea[200];

// Places `text` cut to `length` characters in this thread's truncation area.
char* Truncate(const char* text, size_t length) {
    char* area = tTruncationArea;
    CopyText(area, sizeof tTruncationArea, text);
    if (length < sizeof tTruncationArea) area[length] = '\0';
    return area;
}

}  // namespace

const ErrorTextRow* ErrorTextTable() {
    return kRows;
}

const ErrorTextRow& LookupErrorText(uint32_t code) {
    const ErrorTextRow* row = kRows;
    while (row->code != code && row->code != kEndOfTableCode) ++row;
    return *row;
}

}  // namespace norvak

using namespace norvak;

extern "C" NORVAKLIB_API char* NORVAKLIB_CALL NorvakLib_GetErrorText(uint32_t code,
                                                                     uint16_t maxLength) {
    const char* text = LookupErrorText(code).text;
    if (std::strlen(text) > maxLength) return Truncate(text, maxLength);
    // The table is constant; the pointer stays valid for the life of the library.
    return const_cast<char*>(text);
}

extern "C" NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_GetErrorTextE(uint32_t code, char* text,
                                                                         uint16_t size) {
    if (text == nullptr) return kErrParameter;
    // A buffer of no bytes cannot even hold the terminating zero.
    if (size == 0) return kErrBufferSize;
    const char* source = LookupErrorText(code).text;
    if (std::strlen(source) > size) source = Truncate(source, size);
    const size_t length = std::strlen(source);
    if (length < size) {
        std::memcpy(text, source, length + 1);
        return kOk;
    }
    std::memset(text, 0, size);
    std::memcpy(text, source, size - 1u);
    return kErrBufferSize;
}
