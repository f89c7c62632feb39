"""The library's C interface one to one: records, result codes and every function.

Each ``NorvakLib_...`` function of ``NorvakLib.h`` is an attribute of this module with
its argument and result types declared, so C code ports line by line::

    from norvaklib import raw
    record = raw.DeviceParameterRecord()
    raw.NorvakLib_Open()
    raw.NorvakLib_Connect(0)
    raw.NorvakLib_GetDeviceParameter(0, ctypes.byref(record))

The records are ``ctypes.Structure`` types with the header's field names and byte
layouts (a test compares every offset with the compiled header). Results are plain
integers: nothing here raises for a failing code; the Pythonic layer does that.
"""

from __future__ import annotations

import ctypes
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_float, c_int,
                    c_int32, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import Optional

from ._loader import load_norvaklib, load_norvaksim

# ---- result codes -------------------------------------------------------------------

NORVAKLIB_OK = 0x00000000
NORVAKLIB_UPDATE_TRANSFER = 0x00000001
NORVAKLIB_UPDATE_FLASH = 0x00000002
NORVAKLIB_UPDATE_RESET = 0x00000003
NORVAKLIB_UPDATE_CANCELED = 0x00000004

NORVAKLIB_E_BUFFER_SIZE = 0xE0000001
NORVAKLIB_E_DEVICE_INDEX = 0xE0000002
NORVAKLIB_E_NOT_INITIALIZED = 0xE0000003
NORVAKLIB_E_NOT_OPEN = 0xE0000004
NORVAKLIB_E_USB_INIT = 0xE0000005

NORVAKLIB_E_ALREADY_CONNECTED = 0xE0000011
NORVAKLIB_E_NO_INSTRUMENT = 0xE0000012
NORVAKLIB_E_NO_SUCH_SLOT = 0xE0000013
NORVAKLIB_E_AUTO_DISCONNECT = 0xE0000014
NORVAKLIB_E_INSTRUMENT_BUSY = 0xE0000015
NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT = 0xE0000016
NORVAKLIB_E_NOT_IDENTIFIED = 0xE0000017
NORVAKLIB_E_BLACKBOX_MODE = 0xE0000018
NORVAKLIB_E_NORMAL_MODE = 0xE0000019

NORVAKLIB_E_ONLINE_RATE = 0xE0000021
NORVAKLIB_E_ONLINE_CHANNEL = 0xE0000022
NORVAKLIB_E_NO_ONLINE_VALUES = 0xE0000023
NORVAKLIB_E_ONLINE_ACTIVE = 0xE0000024
NORVAKLIB_E_EVENT_FLAG_AND_HANDLER = 0xE0000025
NORVAKLIB_E_HIGHSPEED_START = 0xE0000026
NORVAKLIB_E_ONLINE_RECORDS = 0xE0000027

NORVAKLIB_E_SERIES_NUMBER = 0xE0000031
NORVAKLIB_E_SERIES_EMPTY = 0xE0000032
NORVAKLIB_E_RECORD_NUMBER = 0xE0000033
NORVAKLIB_E_RECORDS = 0xE0000034
NORVAKLIB_E_NO_SERIES_SUPPORT = 0xE0000035
NORVAKLIB_E_SERIES_PARAMETER_UNKNOWN = 0xE0000036
NORVAKLIB_E_BLOCK_SIZE = 0xE0000037
NORVAKLIB_E_SERIES_LOADING = 0xE0000038

NORVAKLIB_E_USB_COMMUNICATION = 0xE0000041
NORVAKLIB_E_PARAMETER = 0xE0000042
NORVAKLIB_E_NOT_SUPPORTED_FUNCTION = 0xE0000043
NORVAKLIB_E_REJECTED = 0xE0000044
NORVAKLIB_E_GUARD_TIMEOUT = 0xE0000045

NORVAKLIB_E_CHANNEL_TYPE = 0xE0000050
NORVAKLIB_E_VARIABLE = 0xE0000051
NORVAKLIB_E_UNIT = 0xE0000052
NORVAKLIB_E_SENSOR_TYPE = 0xE0000053
NORVAKLIB_E_SIGNAL_TYPE = 0xE0000054
NORVAKLIB_E_MEASURING_METHOD = 0xE0000055
NORVAKLIB_E_CALIBRATION = 0xE0000056
NORVAKLIB_E_LINEARISATION_MISSING = 0xE0000057
NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN = 0xE0000058
NORVAKLIB_E_CAN_PARAMETER_MISSING = 0xE0000059
NORVAKLIB_E_CAN_PARAMETER_IGNORED = 0xE000005A
NORVAKLIB_E_LINEARISATION_TABLE = 0xE000005B
NORVAKLIB_E_PROGRAM_CHANNEL = 0xE000005F

NORVAKLIB_E_CAN_CALCULATION = 0xE0000061
NORVAKLIB_E_CAN_SPEC = 0xE0000062
NORVAKLIB_E_CAN_DATA_TYPE = 0xE0000063
NORVAKLIB_E_CAN_DATA_SIZE = 0xE0000064
NORVAKLIB_E_CAN_DATA_OFS = 0xE0000065
NORVAKLIB_E_CAN_DATA_ORDER = 0xE0000066
NORVAKLIB_E_CAN_OPENMASK = 0xE0000067
NORVAKLIB_E_CAN_VALUES = 0xE0000068
NORVAKLIB_E_CAN_MEASVALUES = 0xE0000069
NORVAKLIB_E_CAN_SENSORNAME = 0xE000006A
NORVAKLIB_E_PROGRAM_CAN_CHANNEL = 0xE000006F

NORVAKLIB_E_MEMORY_CHANNEL = 0xE0000071
NORVAKLIB_E_SCAN_RATE = 0xE0000072
NORVAKLIB_E_MEMORY_TIME = 0xE0000073
NORVAKLIB_E_MEMORY_SIZE = 0xE0000074
NORVAKLIB_E_PRETRIGGER = 0xE0000075
NORVAKLIB_E_TRIGGER_LINK = 0xE0000076
NORVAKLIB_E_TRIGGER_CHANNEL = 0xE0000077
NORVAKLIB_E_TRIGGER_CONDITION = 0xE0000078
NORVAKLIB_E_TRIGGER_VALUE = 0xE0000079
NORVAKLIB_E_TRIGGER_STATUS = 0xE000007A
NORVAKLIB_E_PROGRAM_MEMORY = 0xE000007F

NORVAKLIB_E_NO_FILTER = 0xE0000080
NORVAKLIB_E_FILTER_FREQUENCY = 0xE0000081
NORVAKLIB_E_FILTER_GATE_TIME = 0xE0000082
NORVAKLIB_E_FILTER_AVERAGE = 0xE0000083
NORVAKLIB_E_FILTER_HARDWARE = 0xE0000084
NORVAKLIB_E_PROGRAM_FILTER = 0xE000008F

NORVAKLIB_E_START_MEMORY = 0xE0000091
NORVAKLIB_E_TRIGGER_KEY = 0xE0000092
NORVAKLIB_E_DELETE_MEMORY = 0xE0000093
NORVAKLIB_E_MEMORY_PARAMETERS_UNKNOWN = 0xE0000094

NORVAKLIB_E_FIRMWARE_FILE_INVALID = 0xE00000A1
NORVAKLIB_E_UPDATE_NOT_SUPPORTED = 0xE00000A2
NORVAKLIB_E_NO_UPDATE_RUNNING = 0xE00000A3
NORVAKLIB_E_UPDATE_NO_RESPONSE = 0xE00000A4
NORVAKLIB_E_FIRMWARE_FILE_ACCESS = 0xE00000A5
NORVAKLIB_E_FIRMWARE_BUFFER = 0xE00000A6
NORVAKLIB_E_FIRMWARE_FILE_READ = 0xE00000A7
NORVAKLIB_E_UPDATE_RUNNING = 0xE00000A8
NORVAKLIB_E_FIRMWARE_TOO_OLD = 0xE00000A9
NORVAKLIB_E_UPDATE_INSTRUMENT_UNSUPPORTED = 0xE00000AA

NORVAKLIB_TRACE_DRIVER_ERRORS = 0x0001
NORVAKLIB_TRACE_DRIVER_REQUESTS = 0x0002
NORVAKLIB_TRACE_ERRORS = 0x0004
NORVAKLIB_TRACE_ENTRY = 0x0008
NORVAKLIB_TRACE_ONLINE = 0x0010
NORVAKLIB_TRACE_GUARD = 0x0080
NORVAKLIB_TRACE_TRANSFERS = 0x8000

NORVAKLIB_CAN_DETAIL_OFFSET = 72
NORVAKLIB_CAN_DETAIL_SIZE = 46

NorvakErrorCode = c_uint32

# ---- records --------------------------------------------------------------------------


class DeviceParameterRecord(Structure):
    """Identification of one instrument (NorvakLib_GetDeviceParameter). 60 bytes."""
    _fields_ = [
        ("RecordVersion", c_uint16),
        ("DeviceIndex", c_uint16),
        ("DeviceName", c_char * 32),
        ("TypeCode", c_uint16),
        ("VariantCode", c_uint16),
        ("PgsrValue", c_uint32),
        ("FirmwareVersion", c_uint16),
        ("SeriesSupport", c_uint16),
        ("ReceiveBufferSize", c_uint16),
        ("SendBufferSize", c_uint16),
        ("ChannelCountA", c_uint8),
        ("ChannelCountB", c_uint8),
        ("ChannelCountC", c_uint8),
        ("ChannelCountD", c_uint8),
        ("reserved1", c_uint8),
        ("AuxByte", c_uint8),
        ("MinOnlineRate", c_uint8),
        ("reserved2", c_uint8),
    ]


class OnlineChannelEntry(Structure):
    """One entry of the online channel list. 32 bytes."""
    _fields_ = [
        ("reserved1", c_uint32),
        ("Name", c_char * 5),
        ("Unit", c_char * 15),
        ("ChannelMask", c_uint64),
    ]


class OnlineChannelConfiguration(Structure):
    """The online channel list of one instrument. 1288 bytes."""
    _fields_ = [
        ("RecordVersion", c_uint16),
        ("DeviceIndex", c_uint16),
        ("reserved1", c_uint32),
        ("Channels", OnlineChannelEntry * 40),
    ]


class ChannelParameters(Structure):
    """The settings of one channel. 176 bytes."""
    _fields_ = [
        ("Header", c_uint16),
        ("ChannelType", c_uint8),
        ("ChannelNo", c_uint8),
        ("AuxValue", c_uint8),
        ("ChannelByte", c_uint8),
        ("Variable", c_char * 5),
        ("Unit", c_char * 11),
        ("Description", c_char * 20),
        ("SensorType", c_uint8),
        ("SignalType", c_uint8),
        ("MeasuringMethod", c_uint8),
        ("reserved1", c_uint8 * 3),
        ("RangeLow", c_float),
        ("RangeHigh", c_float),
        ("Offset", c_float),
        ("GainLow", c_float),
        ("Gain", c_float),
        ("ZeroCorrection", c_float),
        ("LinName", c_char * 13),
        ("LinUnit", c_char * 11),
        ("LinPoints", (c_float * 2) * 10),
    ]


class CanChannelParameters(Structure):
    """The CAN definition of a CAN channel. 52 bytes."""
    _fields_ = [
        ("CanField0", c_uint16),
        ("CanField2", c_uint8),
        ("CanCalculation", c_uint8),
        ("CanField4", c_uint32),
        ("CanSpec", c_uint8),
        ("CanField9", c_uint8),
        ("DataType", c_uint8),
        ("DataSize", c_uint8),
        ("DataOfs", c_uint8),
        ("DataOrder", c_uint8),
        ("CanOpenmask", c_uint8),
        ("CanField15", c_uint8),
        ("CanField16", c_uint16),
        ("CanField18", c_uint8),
        ("CanField19", c_uint8),
        ("CanValues", c_uint32 * 2),
        ("Measvalues", c_float * 2),
        ("Sensorname", c_char * 16),
    ]


class SeriesParameterRecord(Structure):
    """Parameters of a stored series. 4600 bytes."""
    _fields_ = [
        ("RecordVersion", c_uint16),
        ("DeviceIndex", c_uint16),
        ("SeriesNumber", c_uint16),
        ("SeriesName", c_char * 12),
        ("reserved1", c_uint8 * 34),
        ("HeaderWord", c_uint16),
        ("HeaderByte1", c_uint16),
        ("HeaderByte2", c_uint16),
        ("HeaderByte3", c_uint16),
        ("HeaderByte4", c_uint16),
        ("SeriesChannelCount", c_uint16),
        ("SampleInterval", c_uint32),
        ("RecordCount", c_uint32),
        ("HeaderLong", c_uint32),
        ("SeriesText", c_char * 300),
        ("Channels", ChannelParameters * 24),
    ]


class MemoryTrigger(Structure):
    """One trigger of the recording memory. 8 bytes."""
    _fields_ = [
        ("Status", c_uint8),
        ("Condition", c_uint8),
        ("Channel", c_uint16),
        ("Value", c_uint32),
    ]


class MemoryParameters(Structure):
    """Parameters of the recording memory; packed (the mask sits at offset 4). 40 bytes."""
    _pack_ = 1
    _fields_ = [
        ("Header", c_uint16),
        ("DeviceIndex", c_uint16),
        ("MemoryChannelMask", c_uint64),
        ("ScanInterval", c_uint32),
        ("MemoryTime", c_uint32),
        ("Pretrigger", c_uint16),
        ("TriggerLink", c_uint16),
        ("Trigger1", MemoryTrigger),
        ("Trigger2", MemoryTrigger),
    ]


class FilterParameters(Structure):
    """Input filter settings. 132 bytes."""
    _fields_ = [
        ("FilterHeader", c_uint16),
        ("FrequencyMode", c_uint16 * 8),
        ("GateTime", c_uint16 * 8),
        ("AverageFilter", c_uint16 * 24),
        ("HardwareFilter", c_uint16),
        ("ChannelHardwareFilter", c_uint16 * 24),
    ]


#: Event handler of online measurement, called on the library's acquisition thread.
OnlineEventHandler = CFUNCTYPE(None, c_uint16, POINTER(c_float))
#: The null handler (ctypes takes no None for a function pointer argument).
NO_HANDLER = OnlineEventHandler()

# ---- the platform port (NorvakPlatform.h) -------------------------------------------

NorvakHandle = ctypes.c_ssize_t
NORVAK_NO_HANDLE = -1


class NorvakPlatform(Structure):
    """The platform port: one table of functions the library asks the system through."""
    _fields_ = [
        ("context", c_void_p),
        ("OpenInterfaceList", CFUNCTYPE(c_int, c_void_p, POINTER(ctypes.c_ubyte), c_uint32)),
        ("GetInterfacePath", CFUNCTYPE(c_int, c_void_p, c_uint32, POINTER(c_char), c_uint32)),
        ("CreateFile", CFUNCTYPE(NorvakHandle, c_void_p, c_char_p)),
        ("DeviceIoControl", CFUNCTYPE(c_int, c_void_p, NorvakHandle, c_uint32, c_void_p, c_uint32,
                                      c_void_p, c_uint32, POINTER(c_uint32))),
        ("ReadFile", CFUNCTYPE(c_int, c_void_p, NorvakHandle, c_void_p, c_uint32,
                               POINTER(c_uint32))),
        ("WriteFile", CFUNCTYPE(c_int, c_void_p, NorvakHandle, c_void_p, c_uint32,
                                POINTER(c_uint32))),
        ("CloseHandle", CFUNCTYPE(c_int, c_void_p, NorvakHandle)),
        ("GetLastError", CFUNCTYPE(c_uint32, c_void_p)),
        ("GetTickCount", CFUNCTYPE(c_uint32, c_void_p)),
        ("Sleep", CFUNCTYPE(None, c_void_p, c_uint32)),
        ("OutputDebugString", CFUNCTYPE(None, c_void_p, c_char_p)),
    ]


class NorvakUsbDevice(Structure):
    """One USB device with the instrument's endpoints (NorvakLib_ScanUsbDevices)."""
    _fields_ = [
        ("vendorId", c_uint16),
        ("productId", c_uint16),
        ("bus", c_uint8),
        ("address", c_uint8),
        ("listed", c_uint8),
        ("reserved", c_uint8),
        ("path", c_char * 32),
    ]


#: Every record of the interface by its C name.
RECORDS = {
    cls.__name__: cls
    for cls in (DeviceParameterRecord, OnlineChannelEntry, OnlineChannelConfiguration,
                ChannelParameters, CanChannelParameters, SeriesParameterRecord, MemoryTrigger,
                MemoryParameters, FilterParameters, NorvakPlatform, NorvakUsbDevice)
}

# ---- functions --------------------------------------------------------------------------

_u8p = POINTER(c_uint8)
_u16p = POINTER(c_uint16)
_u32p = POINTER(c_uint32)
_u64p = POINTER(c_uint64)
_fp = POINTER(c_float)
_E = NorvakErrorCode

#: name: (result type, argument types), in the header's order.
PROTOTYPES = {
    "NorvakLib_Open": (_E, []),
    "NorvakLib_OpenThreadSafe": (_E, []),
    "NorvakLib_Close": (_E, []),
    "NorvakLib_GetVersion": (_E, [c_char_p, c_uint16]),
    "NorvakLib_SetDebugMask": (_E, [c_uint32]),
    "NorvakLib_GetNumberOfDevices": (_E, [_u16p]),
    "NorvakLib_GetErrorText": (c_char_p, [c_uint32, c_uint16]),
    "NorvakLib_GetErrorTextE": (_E, [c_uint32, c_char_p, c_uint16]),
    "NorvakLib_SetInterface": (_E, [c_uint32, _u32p, c_char_p, c_char_p]),
    "NorvakLib_IoWrite": (_E, [c_uint16, _u8p, c_uint16]),
    "NorvakLib_IoWriteEP0": (_E, [c_uint16, _u8p, c_uint16]),
    "NorvakLib_IoRead": (_E, [c_uint16, _u8p, _u16p, c_uint16]),
    "NorvakLib_IoReadEP0": (_E, [c_uint16, _u8p, _u16p, c_uint16]),
    "NorvakLib_FloatToBuffer": (_E, [_u8p, c_float]),
    "NorvakLib_BufferToFloat": (c_float, [_u8p]),
    "NorvakLib_Connect": (_E, [c_uint32]),
    "NorvakLib_Disconnect": (_E, []),
    "NorvakLib_GetDeviceParameter": (_E, [c_uint16, POINTER(DeviceParameterRecord)]),
    "NorvakLib_GetDeviceParameterEx": (_E, [c_uint16, POINTER(DeviceParameterRecord), _u8p]),
    "NorvakLib_GetDeviceMemorySize": (c_uint32, []),
    "NorvakLib_GetDeviceTakt": (_E, [c_uint16, _fp]),
    "NorvakLib_GetOnlineChannelConfiguration":
        (_E, [c_uint16, POINTER(OnlineChannelConfiguration)]),
    "NorvakLib_GetOnlineChannelConfigurationEx":
        (_E, [c_uint16, POINTER(OnlineChannelConfiguration), _u8p, c_uint16]),
    "NorvakLib_GetMaxOnlineTime": (_E, [c_uint16, c_uint64, c_uint32, _u16p]),
    "NorvakLib_GetMaxOnlineRecords": (_E, [c_uint16, c_uint64, c_uint32, _u32p]),
    "NorvakLib_StartOnlineMode": (_E, [c_uint16, c_uint64, c_uint32, _u32p, OnlineEventHandler]),
    "NorvakLib_StartOnlineModeEx":
        (_E, [c_uint16, c_uint64, c_uint32, c_uint32, _u32p, OnlineEventHandler]),
    "NorvakLib_StopOnlineMode": (_E, [c_uint16]),
    "NorvakLib_GetOnlineValues": (_E, [c_uint16, _fp, c_uint16, _u16p]),
    "NorvakLib_PrepareOnline": (_E, [c_uint64, c_uint32, _u32p, c_uint8]),
    "NorvakLib_ThrowOnlineBuffer": (None, [_u8p, c_uint32, c_uint8]),
    "NorvakLib_DeleteAllThreadBuffer": (None, []),
    "NorvakLib_GetActualValues": (_E, [c_uint16, c_uint64, _fp, c_uint16]),
    "NorvakLib_GetActualRawValues": (_E, [c_uint16, _u8p, c_uint16, _u16p]),
    "NorvakLib_StartRawOnlineMode":
        (_E, [c_uint16, c_uint8, c_int32, c_uint8, _u32p, OnlineEventHandler]),
    "NorvakLib_GetRawOnlineValues": (_E, [c_uint16, _u8p, c_uint32, _u16p]),
    "NorvakLib_GetNamesOfSeries": (_E, [c_uint16, c_char_p, c_uint16]),
    "NorvakLib_GetParameterOfSeries": (_E, [c_uint16, c_uint16, POINTER(SeriesParameterRecord)]),
    "NorvakLib_GetChannelParameterOfSeries":
        (_E, [c_uint16, c_uint16, c_uint16, POINTER(ChannelParameters)]),
    "NorvakLib_GetRecordsOfSeries": (_E, [c_uint16, c_uint16, _fp, c_uint16, c_uint32, c_uint16]),
    "NorvakLib_GetChannelParameter":
        (_E, [c_uint16, c_uint16, POINTER(ChannelParameters), POINTER(CanChannelParameters)]),
    "NorvakLib_GetChannelParameter2": (_E, [c_uint16, c_uint16, POINTER(ChannelParameters)]),
    "NorvakLib_SetChannelParameter":
        (_E, [c_uint16, c_uint16, POINTER(ChannelParameters), POINTER(CanChannelParameters)]),
    "NorvakLib_SetChannelParameter2": (_E, [c_uint16, c_uint16, POINTER(ChannelParameters)]),
    "NorvakLib_GetMemoryParameter": (_E, [c_uint16, POINTER(MemoryParameters)]),
    "NorvakLib_SetMemoryParameter": (_E, [c_uint16, POINTER(MemoryParameters)]),
    "NorvakLib_StartMemory": (_E, [c_uint16]),
    "NorvakLib_TriggerMemory": (_E, [c_uint16]),
    "NorvakLib_StopMemory": (_E, [c_uint16]),
    "NorvakLib_GetMemoryStatus": (_E, [c_uint16, _u16p]),
    "NorvakLib_DeleteMemory": (_E, [c_uint16, c_uint16, c_uint8]),
    "NorvakLib_GetFilterParameter": (_E, [c_uint16, POINTER(FilterParameters)]),
    "NorvakLib_SetFilterParameter": (_E, [c_uint16, POINTER(FilterParameters)]),
    "NorvakLib_AXSR_Refresh": (_E, [c_uint16, _u64p]),
    "NorvakLib_GetFirmwareVersionFromFile": (_E, [c_char_p, c_char_p]),
    "NorvakLib_StartFirmwareUpdate": (_E, [c_uint16, c_char_p, c_int32]),
    "NorvakLib_CancelFirmwareUpdate": (_E, [c_uint16]),
    "NorvakLib_GetFirmwareUpdateStatus": (_E, [c_uint16, _u32p, _u16p]),
    "NorvakLib_SetPlatform": (c_uint32, [POINTER(NorvakPlatform)]),
    "NorvakLib_SetCapture": (_E, [c_char_p]),
}

#: The USB platform of the Linux build with libusb (NorvakPlatform.h); the other builds
#: do not export these, and then they are not declared here.
USB_PROTOTYPES = {
    "NorvakLib_SetUsbDeviceIds": (c_uint32, [c_char_p]),
    "NorvakLib_ScanUsbDevices": (c_uint32, [POINTER(NorvakUsbDevice), c_uint32, _u32p]),
    "NorvakLib_GetUsbPlatform": (c_uint32, [POINTER(NorvakPlatform)]),
}

#: The virtual instruments' C entry (NorvakSim.h).
SIM_PROTOTYPES = {
    "NorvakSim_Install": (_E, [c_char_p]),
    "NorvakSim_InstallTestSignals": (_E, [c_char_p]),
    "NorvakSim_Remove": (_E, []),
    "NorvakSim_SetClockScale": (_E, [c_uint32]),
    "NorvakSim_SetFastOnline": (_E, [c_int32]),
    "NorvakSim_InstallReplay": (_E, [c_char_p]),
    "NorvakSim_GetReplayReport": (_E, [c_char_p, c_uint32]),
}

#: The loaded NorvakLib and where it came from.
library, library_path = load_norvaklib()


def _declare(lib: ctypes.CDLL, prototypes: dict) -> None:
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
        globals()[name] = function


_declare(library, PROTOTYPES)
_declare(library, {name: p for name, p in USB_PROTOTYPES.items() if hasattr(library, name)})

_sim: Optional[ctypes.CDLL] = None
sim_path: Optional[str] = None


def load_sim() -> ctypes.CDLL:
    """Loads NorvakSim (once) and declares its functions (``NorvakSim_Install`` and the
    rest) in this module. Raises ImportError when it cannot be found."""
    global _sim, sim_path
    if _sim is None:
        _sim, sim_path = load_norvaksim(library_path)
        _declare(_sim, SIM_PROTOTYPES)
    return _sim
