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

Each function is declared here with the header's parameter names, so type checkers and
help() see it whole. Before the call, every integer and float argument is held against
its C type (ctypes would cut it down without a word: -1 becomes 255 in a uint8_t): one
that does not fit raises NorvakArgumentError (a ValueError), one of the wrong type
NorvakTypeError (a TypeError), naming the argument. :func:`c_function` gives the ctypes
function itself.
"""

from __future__ import annotations

import ctypes
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_float, c_int,
                    c_int32, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from ._loader import load_norvaklib, load_norvaksim

from ._codes import *  # noqa: F401,F403 - the header's constants, one to one
from .errors import NorvakArgumentError, NorvakTypeError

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
NO_HANDLER = OnlineEventHandler(0)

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
PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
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
USB_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "NorvakLib_SetUsbDeviceIds": (c_uint32, [c_char_p]),
    "NorvakLib_ScanUsbDevices": (c_uint32, [POINTER(NorvakUsbDevice), c_uint32, _u32p]),
    "NorvakLib_GetUsbPlatform": (c_uint32, [POINTER(NorvakPlatform)]),
    "NorvakLib_ReadUsbIds": (c_uint32, [c_char_p, _u16p, c_uint32, _u32p, c_char_p, c_uint32,
                                        _u32p, _u32p]),
}

#: The virtual instruments' C entry (NorvakSim.h).
SIM_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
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

# ---- checked calls ----------------------------------------------------------------------

#: The integer C types by their range and name in the header.
_INTEGERS: Dict[Any, Tuple[int, int, str]] = {
    c_uint8: (0, 0xFF, "uint8_t"),
    c_uint16: (0, 0xFFFF, "uint16_t"),
    c_uint32: (0, 0xFFFFFFFF, "uint32_t"),
    c_uint64: (0, 0xFFFFFFFFFFFFFFFF, "uint64_t"),
    c_int32: (-0x80000000, 0x7FFFFFFF, "int32_t"),
}
_FLOAT_MAX = 3.4028234663852886e38


def _argument_checks(name: str, argtypes: List[Any], parameters: List[str]
                     ) -> List[Optional[Callable[[Any], Any]]]:
    """One check per argument: an integer within its C type, a float a C float can hold;
    None for pointers, texts and handlers (ctypes refuses what does not fit them)."""
    checks: List[Optional[Callable[[Any], Any]]] = []
    for position, (ctype, parameter) in enumerate(zip(argtypes, parameters), 1):
        where = f"argument {position} ({parameter})"
        if ctype in _INTEGERS:
            low, high, c_name = _INTEGERS[ctype]
            checks.append(_integer_check(name, where, low, high, c_name))
        elif ctype is c_float:
            checks.append(_float_check(name, where))
        else:
            checks.append(None)
    return checks


def _integer_check(name: str, where: str, low: int, high: int, c_name: str
                   ) -> Callable[[Any], int]:
    def check(value: Any) -> int:
        if type(value) is not int:  # numpy integers and other __index__ types become int
            if isinstance(value, float) or not hasattr(value, "__index__"):
                raise NorvakTypeError(NORVAKLIB_E_PARAMETER, name,
                                      f"{where} must be an integer ({c_name}), "
                                      f"not {type(value).__name__}")
            value = value.__index__()
        number: int = value
        if not low <= number <= high:
            raise NorvakArgumentError(NORVAKLIB_E_PARAMETER, name,
                                      f"{where} must be {low} to {high} ({c_name}), not {number}")
        return number
    return check


def _float_check(name: str, where: str) -> Callable[[Any], float]:
    def check(value: Any) -> float:
        if isinstance(value, (str, bytes)) or not hasattr(value, "__float__"):
            raise NorvakTypeError(NORVAKLIB_E_PARAMETER, name,
                                  f"{where} must be a number (float), not {type(value).__name__}")
        number = float(value)
        # NaN and the infinities are C floats too; a finite number beyond the largest
        # float would become an infinity.
        if number == number and abs(number) != float("inf") and abs(number) > _FLOAT_MAX:
            raise NorvakArgumentError(NORVAKLIB_E_PARAMETER, name,
                                      f"{where} must be within +-{_FLOAT_MAX:.7g} (float), "
                                      f"not {value}")
        return number
    return check


class _Declared:
    """A function of a loaded library with its declared types and argument checks."""
    __slots__ = ("function", "checks")

    def __init__(self, name: str, function: Any, parameters: List[str]) -> None:
        self.function = function
        self.checks = _argument_checks(name, list(function.argtypes), parameters)


_declared: Dict[str, _Declared] = {}


def _declare(lib: ctypes.CDLL, prototypes: Dict[str, Tuple[Any, List[Any]]]) -> None:
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
        _declared[name] = _Declared(name, function, _parameters(name))


def _call(name: str, args: Tuple[Any, ...]) -> Any:
    declared = _declared.get(name)
    if declared is None:
        if name in SIM_PROTOTYPES:
            load_sim()
            declared = _declared[name]
        else:
            raise AttributeError(f"{library_path} has no function {name}")
    checked = [a if check is None else check(a) for check, a in zip(declared.checks, args)]
    try:
        return declared.function(*checked)
    except ctypes.ArgumentError as error:  # a pointer, text or handler of the wrong type
        # ctypes says "argument 2: TypeError: expected LP_c_float instance instead of int".
        head, _, why = str(error).partition(": ")
        position = int(head.split()[-1]) if head.split()[-1].isdigit() else 0
        parameters = _parameters(name)
        named = f" ({parameters[position - 1]})" if 0 < position <= len(parameters) else ""
        why = why.split(": ", 1)[-1]
        raise NorvakTypeError(NORVAKLIB_E_PARAMETER, name,
                              f"argument {position}{named}: {why}") from None


def _parameters(name: str) -> List[str]:
    """The parameter names of function `name` as the header gives them."""
    code = globals()[name].__code__
    return list(code.co_varnames[:code.co_argcount])


def c_function(name: str) -> Any:
    """The ctypes function object behind `name`, with its ``argtypes`` and ``restype``:
    it takes what ctypes takes, without the range checks of this module's functions
    (ctypes cuts an integer that does not fit down to its C type)."""
    if name not in _declared and name in SIM_PROTOTYPES:
        load_sim()
    return _declared[name].function


def has_function(name: str) -> bool:
    """Whether the loaded libraries export `name` (the USB platform's functions exist in
    the Linux build with libusb only)."""
    return name in _declared or name in SIM_PROTOTYPES


# ---- the functions of NorvakLib.h, one to one --------------------------------------------

#: A text argument: bytes, a ctypes character buffer, or None for a null pointer.
_Text = Union[bytes, None, "ctypes.Array[ctypes.c_char]", c_char_p]
#: A pointer argument: ctypes.byref(...), a pointer, an array, or None for a null pointer.
_Ref = Any
#: An OnlineEventHandler (NO_HANDLER for none).
_Handler = Any
# Each checks its integer and float arguments against their C types (a value that does
# not fit raises ValueError, a wrong type TypeError, naming the argument) and returns the
# C result as it is.

def NorvakLib_Open() -> int:
    returned: int = _call("NorvakLib_Open", ())
    return returned


def NorvakLib_OpenThreadSafe() -> int:
    returned: int = _call("NorvakLib_OpenThreadSafe", ())
    return returned


def NorvakLib_Close() -> int:
    returned: int = _call("NorvakLib_Close", ())
    return returned


def NorvakLib_GetVersion(text: _Text, size: int) -> int:
    returned: int = _call("NorvakLib_GetVersion", (text, size))
    return returned


def NorvakLib_SetDebugMask(mask: int) -> int:
    returned: int = _call("NorvakLib_SetDebugMask", (mask,))
    return returned


def NorvakLib_GetNumberOfDevices(count: _Ref) -> int:
    returned: int = _call("NorvakLib_GetNumberOfDevices", (count,))
    return returned


def NorvakLib_GetErrorText(code: int, maxLength: int) -> Optional[bytes]:
    returned: Optional[bytes] = _call("NorvakLib_GetErrorText", (code, maxLength))
    return returned


def NorvakLib_GetErrorTextE(code: int, text: _Text, size: int) -> int:
    returned: int = _call("NorvakLib_GetErrorTextE", (code, text, size))
    return returned


def NorvakLib_SetInterface(kind: int, windowRef: _Ref, address: _Text, greeting: _Text) -> int:
    returned: int = _call("NorvakLib_SetInterface", (kind, windowRef, address, greeting))
    return returned


def NorvakLib_IoWrite(slot: int, data: _Ref, len: int) -> int:
    returned: int = _call("NorvakLib_IoWrite", (slot, data, len))
    return returned


def NorvakLib_IoWriteEP0(slot: int, data: _Ref, len: int) -> int:
    returned: int = _call("NorvakLib_IoWriteEP0", (slot, data, len))
    return returned


def NorvakLib_IoRead(slot: int, data: _Ref, count: _Ref, size: int) -> int:
    returned: int = _call("NorvakLib_IoRead", (slot, data, count, size))
    return returned


def NorvakLib_IoReadEP0(slot: int, data: _Ref, count: _Ref, size: int) -> int:
    returned: int = _call("NorvakLib_IoReadEP0", (slot, data, count, size))
    return returned


def NorvakLib_FloatToBuffer(buffer: _Ref, value: float) -> int:
    returned: int = _call("NorvakLib_FloatToBuffer", (buffer, value))
    return returned


def NorvakLib_BufferToFloat(buffer: _Ref) -> float:
    returned: float = _call("NorvakLib_BufferToFloat", (buffer,))
    return returned


def NorvakLib_Connect(mode: int) -> int:
    returned: int = _call("NorvakLib_Connect", (mode,))
    return returned


def NorvakLib_Disconnect() -> int:
    returned: int = _call("NorvakLib_Disconnect", ())
    return returned


def NorvakLib_GetDeviceParameter(slot: int, record: _Ref) -> int:
    returned: int = _call("NorvakLib_GetDeviceParameter", (slot, record))
    return returned


def NorvakLib_GetDeviceParameterEx(slot: int, record: _Ref, replyImage: _Ref) -> int:
    returned: int = _call("NorvakLib_GetDeviceParameterEx", (slot, record, replyImage))
    return returned


def NorvakLib_GetDeviceMemorySize() -> int:
    returned: int = _call("NorvakLib_GetDeviceMemorySize", ())
    return returned


def NorvakLib_GetDeviceTakt(slot: int, takt: _Ref) -> int:
    returned: int = _call("NorvakLib_GetDeviceTakt", (slot, takt))
    return returned


def NorvakLib_GetOnlineChannelConfiguration(slot: int, record: _Ref) -> int:
    returned: int = _call("NorvakLib_GetOnlineChannelConfiguration", (slot, record))
    return returned


def NorvakLib_GetOnlineChannelConfigurationEx(slot: int, record: _Ref, image: _Ref,
                                              length: int) -> int:
    returned: int = _call("NorvakLib_GetOnlineChannelConfigurationEx", (slot, record, image, length))
    return returned


def NorvakLib_GetMaxOnlineTime(slot: int, channelMask: int, rate: int, minutes: _Ref) -> int:
    returned: int = _call("NorvakLib_GetMaxOnlineTime", (slot, channelMask, rate, minutes))
    return returned


def NorvakLib_GetMaxOnlineRecords(slot: int, channelMask: int, rate: int, records: _Ref) -> int:
    returned: int = _call("NorvakLib_GetMaxOnlineRecords", (slot, channelMask, rate, records))
    return returned


def NorvakLib_StartOnlineMode(slot: int, channelMask: int, rate: int, eventFlag: _Ref,
                              eventHandler: _Handler) -> int:
    returned: int = _call("NorvakLib_StartOnlineMode",
                        (slot, channelMask, rate, eventFlag, eventHandler))
    return returned


def NorvakLib_StartOnlineModeEx(slot: int, channelMask: int, rate: int, records: int,
                                eventFlag: _Ref, eventHandler: _Handler) -> int:
    returned: int = _call("NorvakLib_StartOnlineModeEx",
                        (slot, channelMask, rate, records, eventFlag, eventHandler))
    return returned


def NorvakLib_StopOnlineMode(slot: int) -> int:
    returned: int = _call("NorvakLib_StopOnlineMode", (slot,))
    return returned


def NorvakLib_GetOnlineValues(slot: int, values: _Ref, bufferBytes: int, count: _Ref) -> int:
    returned: int = _call("NorvakLib_GetOnlineValues", (slot, values, bufferBytes, count))
    return returned


def NorvakLib_PrepareOnline(channelMask: int, rawRecordSize: int, eventFlag: _Ref,
                            highSpeed: int) -> int:
    returned: int = _call("NorvakLib_PrepareOnline",
                        (channelMask, rawRecordSize, eventFlag, highSpeed))
    return returned


def NorvakLib_ThrowOnlineBuffer(data: _Ref, length: int, skipFirst: int) -> None:
    returned: None = _call("NorvakLib_ThrowOnlineBuffer", (data, length, skipFirst))
    return returned


def NorvakLib_DeleteAllThreadBuffer() -> None:
    returned: None = _call("NorvakLib_DeleteAllThreadBuffer", ())
    return returned


def NorvakLib_GetActualValues(slot: int, channelMask: int, values: _Ref, bufferBytes: int) -> int:
    returned: int = _call("NorvakLib_GetActualValues", (slot, channelMask, values, bufferBytes))
    return returned


def NorvakLib_GetActualRawValues(slot: int, buffer: _Ref, bufferBytes: int, count: _Ref) -> int:
    returned: int = _call("NorvakLib_GetActualRawValues", (slot, buffer, bufferBytes, count))
    return returned


def NorvakLib_StartRawOnlineMode(slot: int, commandByte1: int, recordSize: int, commandByte2: int,
                                 eventFlag: _Ref, eventHandler: _Handler) -> int:
    returned: int = _call("NorvakLib_StartRawOnlineMode",
                        (slot, commandByte1, recordSize, commandByte2, eventFlag, eventHandler))
    return returned


def NorvakLib_GetRawOnlineValues(slot: int, buffer: _Ref, bufferBytes: int, count: _Ref) -> int:
    returned: int = _call("NorvakLib_GetRawOnlineValues", (slot, buffer, bufferBytes, count))
    return returned


def NorvakLib_GetNamesOfSeries(slot: int, names: _Text, size: int) -> int:
    returned: int = _call("NorvakLib_GetNamesOfSeries", (slot, names, size))
    return returned


def NorvakLib_GetParameterOfSeries(slot: int, series: int, record: _Ref) -> int:
    returned: int = _call("NorvakLib_GetParameterOfSeries", (slot, series, record))
    return returned


def NorvakLib_GetChannelParameterOfSeries(slot: int, series: int, channel: int,
                                          params: _Ref) -> int:
    returned: int = _call("NorvakLib_GetChannelParameterOfSeries", (slot, series, channel, params))
    return returned


def NorvakLib_GetRecordsOfSeries(slot: int, series: int, values: _Ref, size: int, first: int,
                                 count: int) -> int:
    returned: int = _call("NorvakLib_GetRecordsOfSeries", (slot, series, values, size, first, count))
    return returned


def NorvakLib_GetChannelParameter(slot: int, channel: int, params: _Ref, can: _Ref) -> int:
    returned: int = _call("NorvakLib_GetChannelParameter", (slot, channel, params, can))
    return returned


def NorvakLib_GetChannelParameter2(slot: int, channel: int, params: _Ref) -> int:
    returned: int = _call("NorvakLib_GetChannelParameter2", (slot, channel, params))
    return returned


def NorvakLib_SetChannelParameter(slot: int, channel: int, params: _Ref, can: _Ref) -> int:
    returned: int = _call("NorvakLib_SetChannelParameter", (slot, channel, params, can))
    return returned


def NorvakLib_SetChannelParameter2(slot: int, channel: int, params: _Ref) -> int:
    returned: int = _call("NorvakLib_SetChannelParameter2", (slot, channel, params))
    return returned


def NorvakLib_GetMemoryParameter(slot: int, params: _Ref) -> int:
    returned: int = _call("NorvakLib_GetMemoryParameter", (slot, params))
    return returned


def NorvakLib_SetMemoryParameter(slot: int, params: _Ref) -> int:
    returned: int = _call("NorvakLib_SetMemoryParameter", (slot, params))
    return returned


def NorvakLib_StartMemory(slot: int) -> int:
    returned: int = _call("NorvakLib_StartMemory", (slot,))
    return returned


def NorvakLib_TriggerMemory(slot: int) -> int:
    returned: int = _call("NorvakLib_TriggerMemory", (slot,))
    return returned


def NorvakLib_StopMemory(slot: int) -> int:
    returned: int = _call("NorvakLib_StopMemory", (slot,))
    return returned


def NorvakLib_GetMemoryStatus(slot: int, status: _Ref) -> int:
    returned: int = _call("NorvakLib_GetMemoryStatus", (slot, status))
    return returned


def NorvakLib_DeleteMemory(slot: int, mode: int, series: int) -> int:
    returned: int = _call("NorvakLib_DeleteMemory", (slot, mode, series))
    return returned


def NorvakLib_GetFilterParameter(slot: int, filters: _Ref) -> int:
    returned: int = _call("NorvakLib_GetFilterParameter", (slot, filters))
    return returned


def NorvakLib_SetFilterParameter(slot: int, filters: _Ref) -> int:
    returned: int = _call("NorvakLib_SetFilterParameter", (slot, filters))
    return returned


def NorvakLib_AXSR_Refresh(slot: int, result: _Ref) -> int:
    returned: int = _call("NorvakLib_AXSR_Refresh", (slot, result))
    return returned


def NorvakLib_GetFirmwareVersionFromFile(path: _Text, version: _Text) -> int:
    returned: int = _call("NorvakLib_GetFirmwareVersionFromFile", (path, version))
    return returned


def NorvakLib_StartFirmwareUpdate(slot: int, path: _Text, noWait: int) -> int:
    returned: int = _call("NorvakLib_StartFirmwareUpdate", (slot, path, noWait))
    return returned


def NorvakLib_CancelFirmwareUpdate(slot: int) -> int:
    returned: int = _call("NorvakLib_CancelFirmwareUpdate", (slot,))
    return returned


def NorvakLib_GetFirmwareUpdateStatus(slot: int, status: _Ref, percent: _Ref) -> int:
    returned: int = _call("NorvakLib_GetFirmwareUpdateStatus", (slot, status, percent))
    return returned


def NorvakLib_SetPlatform(platform: _Ref) -> int:
    returned: int = _call("NorvakLib_SetPlatform", (platform,))
    return returned


def NorvakLib_SetCapture(path: _Text) -> int:
    returned: int = _call("NorvakLib_SetCapture", (path,))
    return returned


# ---- the USB platform of the Linux build with libusb ---------------------------------------

def NorvakLib_SetUsbDeviceIds(ids: _Text) -> int:
    returned: int = _call("NorvakLib_SetUsbDeviceIds", (ids,))
    return returned


def NorvakLib_ScanUsbDevices(devices: _Ref, capacity: int, count: _Ref) -> int:
    returned: int = _call("NorvakLib_ScanUsbDevices", (devices, capacity, count))
    return returned


def NorvakLib_GetUsbPlatform(platform: _Ref) -> int:
    returned: int = _call("NorvakLib_GetUsbPlatform", (platform,))
    return returned


def NorvakLib_ReadUsbIds(text: _Text, ids: _Ref, capacity: int, idCount: _Ref, bad: _Ref,
                         badSize: int, badLength: _Ref, badCount: _Ref) -> int:
    returned: int = _call("NorvakLib_ReadUsbIds",
                          (text, ids, capacity, idCount, bad, badSize, badLength, badCount))
    return returned


# ---- the virtual instruments (NorvakSim.h); NorvakSim is loaded at the first call -------

def NorvakSim_Install(types: _Text) -> int:
    returned: int = _call("NorvakSim_Install", (types,))
    return returned


def NorvakSim_InstallTestSignals(types: _Text) -> int:
    returned: int = _call("NorvakSim_InstallTestSignals", (types,))
    return returned


def NorvakSim_Remove() -> int:
    returned: int = _call("NorvakSim_Remove", ())
    return returned


def NorvakSim_SetClockScale(scale: int) -> int:
    returned: int = _call("NorvakSim_SetClockScale", (scale,))
    return returned


def NorvakSim_SetFastOnline(fast: int) -> int:
    returned: int = _call("NorvakSim_SetFastOnline", (fast,))
    return returned


def NorvakSim_InstallReplay(path: _Text) -> int:
    returned: int = _call("NorvakSim_InstallReplay", (path,))
    return returned


def NorvakSim_GetReplayReport(report: _Text, size: int) -> int:
    returned: int = _call("NorvakSim_GetReplayReport", (report, size))
    return returned


_declare(library, PROTOTYPES)
_declare(library, {name: p for name, p in USB_PROTOTYPES.items() if hasattr(library, name)})
for _name in USB_PROTOTYPES:  # absent where the library lacks them, as in the library
    if _name not in _declared:
        del globals()[_name]

_sim: Optional[ctypes.CDLL] = None
sim_path: Optional[str] = None


def load_sim() -> ctypes.CDLL:
    """Loads NorvakSim (once) and declares its functions (``NorvakSim_Install`` and the
    rest). Raises ImportError when it cannot be found."""
    global _sim, sim_path
    if _sim is None:
        sim, path = load_norvaksim(library_path)
        _declare(sim, SIM_PROTOTYPES)
        _sim, sim_path = sim, path
    return _sim
