"""The Pythonic layer: a session, its instruments and what they do.

Everything here calls the functions of :mod:`norvaklib.raw`; nothing re-implements
what the library does. Failing result codes raise :class:`~norvaklib.NorvakError`.
"""

from __future__ import annotations

import ctypes
import dataclasses
import decimal
import gc
import os
import struct
import time
import weakref
from ctypes import byref
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Mapping, NamedTuple,
                    Optional, Sequence, Tuple, Union)

from . import _checks as ck
from . import _values, raw
from ._session import Connection, Session
from ._stream import MAX_FLOATS, Stream
from ._values import Block, TimeList
from .errors import (NorvakArgumentError, NorvakClosedError, NorvakFirmwareError,
                     NorvakSeriesError, NorvakTypeError, check)

if TYPE_CHECKING:
    import pandas

#: A channel as stream(), actual() and select_channels() take it: its name (any case),
#: its entry in the online channel list, or the Channel itself.
ChannelName = Union[str, int, "Channel"]


def numpy_enabled() -> bool:
    """Whether streams and downloads return numpy arrays (numpy is importable)."""
    return _values.numpy_module() is not None


def _text(value: bytes) -> str:
    """An instrument text: 8-bit characters, each byte its own character (as norvak
    shows them: 0xB0 is the degree sign), up to the first zero byte."""
    return value.split(b"\0", 1)[0].decode("latin-1")


def _bytes(text: str, size: int, what: str) -> bytes:
    try:
        data = text.encode("latin-1")
    except UnicodeEncodeError:
        raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, what,
                                  f"{what} {text!r} has characters outside 8-bit text")
    if len(data) >= size:
        raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, what,
                                  f"{what} {text!r} is longer than {size - 1} characters")
    return data


def firmware_text(word: int) -> str:
    """A firmware version word as the instrument shows it: 0x0104 -> "1.04"."""
    word = ck.integer(word, "word", 0, ck.U16, "firmware_text")
    return f"{word >> 8}.{word & 0xFF:02X}"


def float_text(value: float) -> str:
    """The shortest text that reads back as the same 32-bit float, as norvak prints it:
    the fewest digits, plain or with an exponent, whichever is shorter (plain when both
    are as long): 1560 -> "1560", 1e7 -> "1e+07", 0.0001 -> "1e-04"."""
    if isinstance(value, (bool, str, bytes)) or not hasattr(value, "__float__"):
        raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "float_text",
                              f"value must be a number, not {type(value).__name__}")
    value = float(value)
    try:
        bits = struct.pack("<f", value)
    except OverflowError:
        raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "float_text",
                                  f"value must be within the 32-bit float range, not {value}"
                                  ) from None
    if value != value:
        return "nan"
    value = struct.unpack("<f", bits)[0]  # the 32-bit float's own value
    if value in (float("inf"), float("-inf")):
        return "inf" if value > 0 else "-inf"
    for digits in range(1, 10):
        exponent = f"{value:.{digits - 1}e}"
        if struct.pack("<f", float(exponent)) == bits:
            shortest = decimal.Decimal(exponent)
            # A whole number is written plain with all its digits, as the float holds it
            # (123456792, not 123456790).
            power = shortest.as_tuple().exponent
            if isinstance(power, int) and power >= 0:
                plain = ("-" if bits[3] & 0x80 else "") + str(abs(int(value)))
            else:
                plain = format(shortest, "f")
            return plain if len(plain) <= len(exponent) else exponent
    return repr(value)


def _version_text() -> str:
    buffer = ctypes.create_string_buffer(64)
    check(raw.NorvakLib_GetVersion(buffer, len(buffer)), "NorvakLib_GetVersion")
    return _text(buffer.value)


def firmware_version_of(path: Union[str, "os.PathLike[str]"]) -> str:
    """The version text a firmware file carries."""
    text = ctypes.create_string_buffer(64)
    check(raw.NorvakLib_GetFirmwareVersionFromFile(ck.path(path, "path", "firmware_version_of"),
                                                   text),
          "NorvakLib_GetFirmwareVersionFromFile")
    return _text(text.value)


class Channel(NamedTuple):
    """One entry of an instrument's online channel list."""
    index: int  # type: ignore[assignment]  # the entry: bit `index` of a channel mask selects it
    name: str
    unit: str


class SeriesChannel(NamedTuple):
    """One channel of a stored series, as it was set when the series was recorded."""
    index: int  # type: ignore[assignment]  # position among the series' channels
    number: int  # the instrument's channel number (from the series layout)
    variable: str
    unit: str

    @property
    def title(self) -> str:
        """The channel's column title: "T [°C]", or "channel N" without a variable name."""
        name = self.variable or f"channel {self.number}"
        return f"{name} [{self.unit}]" if self.unit else name


class Series(NamedTuple):
    """A series stored in the instrument."""
    number: int
    name: str
    records: int
    interval: Optional[float]  # seconds between records; None for an empty series
    channels: List[SeriesChannel]


@dataclasses.dataclass
class Recording:
    """The records of a stored series: ``values`` is records x channels (float32 numpy
    array, or a list of tuples without numpy); ``times`` the time of each record in
    seconds from the first (float64 array, or a list)."""
    series: Series
    times: TimeList
    values: Block

    def __len__(self) -> int:
        return len(self.values)

    def to_pandas(self) -> "pandas.DataFrame":
        """The records as a DataFrame: a time index (Timedelta from the first record),
        one column per channel (its variable name), the units by column in
        ``frame.attrs["units"]``. Needs pandas."""
        channels = self.series.channels
        return _values.frame(self.times, self.values,
                             [c.variable or f"channel {c.number}" for c in channels],
                             [c.unit for c in channels])


@dataclasses.dataclass
class Trigger:
    """One trigger of the recording memory: ``status`` 0 off, 1 on the value of
    ``channel``, 3 the trigger key."""
    status: int = 0
    condition: int = 0
    channel: int = 0
    value: int = 0


@dataclasses.dataclass
class MemorySettings:
    """The recording memory's parameters."""
    channels: List[int] = dataclasses.field(default_factory=list)  # channel numbers
    scan_interval_us: int = 1000000  # time between two records
    memory_time_s: int = 60  # recording time
    pretrigger: int = 0  # percent recorded before the trigger
    trigger_link: int = 0  # how trigger 2 combines with trigger 1; 0: trigger 2 unused
    trigger1: Trigger = dataclasses.field(default_factory=Trigger)
    trigger2: Trigger = dataclasses.field(default_factory=Trigger)
    header: int = 0

    @classmethod
    def from_record(cls, r: raw.MemoryParameters) -> "MemorySettings":
        """The settings of a record the library filled."""
        def trigger(t: raw.MemoryTrigger) -> Trigger:
            return Trigger(t.Status, t.Condition, t.Channel, t.Value)
        return cls([c for c in range(64) if r.MemoryChannelMask >> c & 1], r.ScanInterval,
                   r.MemoryTime, r.Pretrigger, r.TriggerLink, trigger(r.Trigger1),
                   trigger(r.Trigger2), r.Header)

    def to_record(self) -> raw.MemoryParameters:
        """The record the library takes; every value is checked against its field."""
        where = "memory parameters"
        r = raw.MemoryParameters()
        r.Header = ck.integer(self.header, "header", 0, ck.U16, where)
        if isinstance(self.channels, (str, bytes)) or not isinstance(self.channels, Iterable):
            raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, where,
                                  "channels must be a list of channel numbers 0 to 63")
        mask = 0
        for c in self.channels:
            number = ck.integer(c, "channels", -(1 << 63), 1 << 63, where)
            if not 0 <= number < 64:
                raise NorvakArgumentError(raw.NORVAKLIB_E_MEMORY_CHANNEL, where,
                                          f"channel {number} is not 0 to 63")
            mask |= 1 << number
        r.MemoryChannelMask = mask
        r.ScanInterval = ck.integer(self.scan_interval_us, "scan_interval_us", 0, ck.U32, where)
        r.MemoryTime = ck.integer(self.memory_time_s, "memory_time_s", 0, ck.U32, where)
        r.Pretrigger = ck.integer(self.pretrigger, "pretrigger", 0, 100, where)
        r.TriggerLink = ck.integer(self.trigger_link, "trigger_link", 0, ck.U16, where)
        for name, target, t in (("trigger1", r.Trigger1, self.trigger1),
                                ("trigger2", r.Trigger2, self.trigger2)):
            if isinstance(t, Mapping):
                t = Trigger(**t)
            if not isinstance(t, Trigger):
                raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, where,
                                      f"{name} must be a Trigger or a mapping of its fields, "
                                      f"not {type(t).__name__}")
            target.Status = ck.integer(t.status, f"{name}.status", 0, ck.U8, where)
            target.Condition = ck.integer(t.condition, f"{name}.condition", 0, ck.U8, where)
            target.Channel = ck.integer(t.channel, f"{name}.channel", 0, ck.U16, where)
            target.Value = ck.integer(t.value, f"{name}.value", 0, ck.U32, where)
        return r


def _fields_of(record: ctypes.Structure) -> Dict[str, Any]:
    """A record's fields as Python values: texts as str, arrays as lists."""
    out: Dict[str, Any] = {}
    for name, ctype in record._fields_:
        value = getattr(record, name)
        if isinstance(value, bytes):
            value = _text(value)
        elif isinstance(value, ctypes.Array):
            value = [list(v) if isinstance(v, ctypes.Array) else v for v in value]
        out[name] = value
    return out


_FIELD_INTEGERS = {
    ctypes.c_uint8: (0, ck.U8), ctypes.c_uint16: (0, ck.U16), ctypes.c_uint32: (0, ck.U32),
    ctypes.c_uint64: (0, ck.U64), ctypes.c_int32: (-0x80000000, 0x7FFFFFFF),
}


def _field_value(ctype: Any, value: Any, name: str, where: str) -> Any:
    """`value` checked against the field type `ctype` (ctypes would cut it down)."""
    if ctype in _FIELD_INTEGERS:
        low, high = _FIELD_INTEGERS[ctype]
        return ck.integer(value, name, low, high, where)
    if ctype is ctypes.c_float:
        return ck.number(value, name, where, -3.4028234663852886e38, 3.4028234663852886e38)
    if isinstance(ctype, type) and issubclass(ctype, ctypes.Array) and \
            getattr(ctype, "_type_") is ctypes.c_char:
        return _bytes(ck.text(value, name, where), ctypes.sizeof(ctype), name)
    raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, where, f"{name} cannot be set")


def _set_fields(record: ctypes.Structure, changes: Mapping[str, Any]) -> None:
    where = type(record).__name__
    types = dict(record._fields_)
    for name, value in changes.items():
        if name not in types:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, where,
                                      f"{where} has no field {name!r}")
        ctype = types[name]
        is_text = isinstance(ctype, type) and issubclass(ctype, ctypes.Array) and \
            getattr(ctype, "_type_") is ctypes.c_char
        if isinstance(ctype, type) and issubclass(ctype, ctypes.Array) and not is_text:
            array = getattr(record, name)
            length: int = getattr(ctype, "_length_")
            if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or \
                    len(value) > length:
                raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, where,
                                          f"{name} must be a list of at most {length} values")
            item_type: Any = getattr(ctype, "_type_")
            for i, item in enumerate(value):
                if isinstance(item_type, type) and issubclass(item_type, ctypes.Array):
                    inner: int = getattr(item_type, "_length_")
                    if isinstance(item, (str, bytes)) or not isinstance(item, Sequence) or \
                            len(item) > inner:
                        raise NorvakArgumentError(
                            raw.NORVAKLIB_E_PARAMETER, where,
                            f"{name}[{i}] must be a list of at most {inner} values")
                    for j, sub in enumerate(item):
                        array[i][j] = _field_value(getattr(item_type, "_type_"), sub,
                                                   f"{name}[{i}][{j}]", where)
                else:
                    array[i] = _field_value(item_type, item, f"{name}[{i}]", where)
            continue
        setattr(record, name, _field_value(ctype, value, name, where))


class Memory:
    """The recording memory of one instrument."""

    def __init__(self, device: "Device") -> None:
        self._device = device

    def _call(self, name: str, *args: Any) -> int:
        return self._device._connection.checked(name, self._device.slot, *args)

    @property
    def parameters(self) -> MemorySettings:
        """The memory parameters as the instrument reports them."""
        r = raw.MemoryParameters()
        self._call("NorvakLib_GetMemoryParameter", byref(r))
        return MemorySettings.from_record(r)

    @parameters.setter
    def parameters(self, settings: Union[MemorySettings, Mapping[str, Any]]) -> None:
        """Writes `settings`; a mapping changes only the parameters it names."""
        if isinstance(settings, Mapping):
            known = {f.name for f in dataclasses.fields(MemorySettings)}
            unknown = [k for k in settings if k not in known]
            if unknown:
                raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "memory parameters",
                                          f"no memory parameter {unknown[0]!r} (there are "
                                          f"{', '.join(sorted(known))})")
            current = self.parameters
            settings = dataclasses.replace(current, **dict(settings))
        elif not isinstance(settings, MemorySettings):
            raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "memory parameters",
                                  "the parameters must be MemorySettings or a mapping, not "
                                  f"{type(settings).__name__}")
        r = settings.to_record()
        self._call("NorvakLib_SetMemoryParameter", byref(r))

    def start(self) -> None:
        """Starts a recording with the parameters set last."""
        self._call("NorvakLib_StartMemory")

    def trigger(self) -> None:
        """Triggers the running recording (as the trigger key does)."""
        self._call("NorvakLib_TriggerMemory")

    def stop(self) -> None:
        """Stops the running recording; it becomes a stored series."""
        self._call("NorvakLib_StopMemory")

    def status(self) -> Optional[int]:
        """The instrument's recording status value; None when no recording runs."""
        value = ctypes.c_uint16()
        self._call("NorvakLib_GetMemoryStatus", byref(value))
        return None if value.value == 0xFFFF else value.value

    def delete(self, series: Optional[int] = None) -> None:
        """Deletes the stored series `series` (0-based, 0 to 254), or all of them (None).
        A negative number is refused: it does not count from the end."""
        if series is None:
            self._call("NorvakLib_DeleteMemory", 0, 0)
            return
        # The instrument numbers series from 1 in one byte, so 254 is the last there is.
        number = ck.integer(series, "series", 0, 254, "Memory.delete")
        self._call("NorvakLib_DeleteMemory", 1, number)


_PHASES = {
    raw.NORVAKLIB_UPDATE_TRANSFER: "transfer",
    raw.NORVAKLIB_UPDATE_FLASH: "flash",
    raw.NORVAKLIB_UPDATE_RESET: "reset",
}


class Device:
    """An identified instrument of a connected session. It belongs to the connect that
    made it: after a disconnect, a close or a new connect its calls raise
    NorvakClosedError (what it read at the connect, such as :attr:`name`, stays)."""

    def __init__(self, library: "Library", slot: int, record: raw.DeviceParameterRecord,
                 connection: Optional[Connection] = None) -> None:
        self.library = library
        self.slot = slot
        self.record = record
        self.memory = Memory(self)
        self._online: Optional[List[Channel]] = None
        if connection is None:
            connection = library._connection_for_device()
        self._connection = connection

    def _call(self, name: str, *args: Any) -> int:
        """Raw function `name` on this instrument's slot; failing codes raise."""
        return self._connection.checked(name, self.slot, *args)

    # ---- identification ----
    @property
    def name(self) -> str:
        """The instrument's name ("NORVAK DL 7140")."""
        return _text(self.record.DeviceName)

    @property
    def type_code(self) -> int:
        """The instrument's type code (0x7140)."""
        return int(self.record.TypeCode)

    @property
    def firmware(self) -> str:
        """The firmware version as the instrument shows it ("1.04")."""
        return firmware_text(self.record.FirmwareVersion)

    @property
    def series_support(self) -> bool:
        """Whether the instrument stores series of measurement."""
        return bool(self.record.SeriesSupport)

    @property
    def channel_counts(self) -> Tuple[int, int, int, int]:
        """The instrument's channel counts of groups A, B, C and D."""
        r = self.record
        return r.ChannelCountA, r.ChannelCountB, r.ChannelCountC, r.ChannelCountD

    @property
    def memory_size(self) -> int:
        """The size of the instrument's recording memory in bytes."""
        record = raw.DeviceParameterRecord()
        with self._connection.session.lock:  # the size is of the instrument identified last
            self._call("NorvakLib_GetDeviceParameter", byref(record))
            return int(self._connection.call(raw.NorvakLib_GetDeviceMemorySize))

    @property
    def takt(self) -> float:
        """Seconds per clock tick of the instrument."""
        value = ctypes.c_float()
        self._call("NorvakLib_GetDeviceTakt", byref(value))
        return float(value.value)

    def __repr__(self) -> str:
        return f"<Device slot {self.slot}: {self.name} 0x{self.type_code:04X} {self.firmware}>"

    # ---- online ----
    def online_channels(self) -> List[Channel]:
        """Reads the instrument's online channel list."""
        config = raw.OnlineChannelConfiguration()
        self._call("NorvakLib_GetOnlineChannelConfiguration", byref(config))
        channels = []
        for i in range(32):  # entries in use form a gapless run from entry 0
            e = config.Channels[i]
            if e.ChannelMask == 0:
                break
            channels.append(Channel(i, _text(e.Name), _text(e.Unit)))
        self._online = channels
        return channels

    def select_channels(self, channels: Optional[Union[ChannelName, Iterable[ChannelName]]]
                        ) -> List[Channel]:
        """The online channels `channels` names (names in any case, entries or Channel;
        None: all), in the list's order. Unknown names raise NorvakArgumentError."""
        self._connection.ensure("select_channels")
        known = self._online if self._online is not None else self.online_channels()
        if channels is None:
            return list(known)
        if isinstance(channels, (str, int, Channel)):
            channels = [channels]
        if not isinstance(channels, Iterable):
            raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "channels",
                                  "channels must be a name, an entry, a Channel or a list of "
                                  f"them, not {type(channels).__name__}")
        chosen = set()
        for c in channels:
            if isinstance(c, Channel):
                c = c.index
            if isinstance(c, bool) or not isinstance(c, (str, int)) and \
                    not hasattr(c, "__index__"):
                raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "channels",
                                      "a channel must be a name, an entry or a Channel, not "
                                      f"{type(c).__name__}")
            if isinstance(c, str):
                match = [k for k in known if k.name.lower() == c.lower()]
            else:
                entry = int(c.__index__())
                match = [k for k in known if k.index == entry]
            if not match:
                names = ",".join(k.name for k in known)
                raise NorvakArgumentError(raw.NORVAKLIB_E_ONLINE_CHANNEL, "channels",
                                          f"no online channel {c!r} (the instrument has {names})")
            chosen.add(match[0].index)
        return [k for k in known if k.index in chosen]

    def stream(self, channels: Optional[Union[ChannelName, Iterable[ChannelName]]] = None,
               interval_ms: int = 100, seconds: Optional[float] = None,
               records: Optional[int] = None, poll_s: float = 0.02, out: Any = None) -> Stream:
        """Streams live values of `channels` (names, entries or Channel; None: all) every
        `interval_ms` (below 10: high-speed mode) for `seconds` or `records` records,
        or until the stream is closed. Online mode is stopped whichever way the
        iteration ends (its end, break, an exception, Ctrl-C).

        `out`: a writable float32 array of records x channels (numpy or any buffer of
        C floats) that the values are decoded into, with no copy of their own; the
        stream then ends when it is full (or after `records`), and each block is a view
        of the rows it filled."""
        where = "stream"
        interval_ms = ck.integer(interval_ms, "interval_ms", 1, ck.U32, where)
        poll_s = ck.number(poll_s, "poll_s", where, 0.0, 60.0, above=True)
        if seconds is not None and records is not None:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, where,
                                      "give seconds or records, not both")
        if seconds is not None:
            seconds = ck.number(seconds, "seconds", where, 0.0, above=True)
            records = max(1, round(seconds * 1000.0 / interval_ms))
            if records > ck.U32:
                raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, where,
                                          f"seconds must be at most "
                                          f"{ck.U32 * interval_ms / 1000.0:g} at {interval_ms} "
                                          f"ms, not {seconds:g}")
        elif records is not None:
            records = ck.integer(records, "records", 1, ck.U32, where)
        selected = self.select_channels(channels)
        if not selected:
            raise NorvakArgumentError(raw.NORVAKLIB_E_ONLINE_CHANNEL, where,
                                      "the instrument has no online channel")
        return Stream(self, selected, interval_ms, records, poll_s, out)

    def actual(self, channels: Optional[Union[ChannelName, Iterable[ChannelName]]] = None
               ) -> Dict[str, float]:
        """One current value of each channel, by channel name. The values are the
        instrument's 32-bit floats, given as the Python floats nearest to their shortest
        text (20.52, not 20.520000457763672), as streams and norvak show them."""
        selected = self.select_channels(channels)
        values = (ctypes.c_float * max(1, len(selected)))()
        mask = 0
        for c in selected:
            mask |= 1 << c.index
        self._call("NorvakLib_GetActualValues", mask, values, 4 * len(selected))
        return {c.name: float(float_text(values[i])) for i, c in enumerate(selected)}

    # ---- series ----
    def series_names(self) -> List[str]:
        """The directory of stored series: one name per series (" " for no name)."""
        size = 255 * 13
        buffer = ctypes.create_string_buffer(size)
        code = self._connection.call(raw.NorvakLib_GetNamesOfSeries, self.slot, buffer, size)
        if code != raw.NORVAKLIB_E_BUFFER_SIZE:
            check(code, "NorvakLib_GetNamesOfSeries")
        names = []
        data = buffer.raw
        for n in range(size // 13):
            entry = data[13 * n:13 * n + 13]
            if entry[0] == 0:
                break
            names.append(_text(entry))
        return names

    def _series_record(self, number: int) -> Optional[raw.SeriesParameterRecord]:
        record = raw.SeriesParameterRecord()
        code = self._connection.call(raw.NorvakLib_GetParameterOfSeries, self.slot, number,
                                     byref(record))
        if code == raw.NORVAKLIB_E_SERIES_EMPTY:
            return None
        check(code, "NorvakLib_GetParameterOfSeries")
        return record

    @staticmethod
    def _series_of(number: int, name: str, record: Optional[raw.SeriesParameterRecord]) -> Series:
        if record is None:
            return Series(number, name, 0, None, [])
        count = min(record.SeriesChannelCount, 24)
        channels = []
        for i in range(count):
            c = record.Channels[i]
            # The series layout numbers its delivered channels from 1 in AuxValue.
            channel = c.AuxValue - 1 if 0 < c.AuxValue < 255 else c.ChannelNo
            channels.append(SeriesChannel(i, channel, _text(c.Variable), _text(c.Unit)))
        return Series(number, name, record.RecordCount, record.SampleInterval / 1e6, channels)

    def series(self) -> List[Series]:
        """Every stored series with its record count, interval and channels."""
        names = self.series_names()
        return [self._series_of(n, name, self._series_record(n)) for n, name in enumerate(names)]

    def download(self, series: int, progress: Optional[Callable[[int, int], Any]] = None
                 ) -> Recording:
        """All records of stored series `series` (0-based); `progress(done, total)` after
        each block."""
        series = ck.integer(series, "series", 0, ck.U16, "download")
        ck.callback(progress, "progress", "download")
        names = self.series_names()  # the parameters take the name from the directory
        if not series < len(names):
            raise NorvakSeriesError(raw.NORVAKLIB_E_SERIES_NUMBER, "download",
                                    f"no series {series} (the instrument has {len(names)})")
        record = self._series_record(series)
        name = names[series]
        info = self._series_of(series, name, record)
        total = info.records
        n = len(info.channels)
        np = _values.numpy_module()
        values: Any
        times: Any
        if record is None or n == 0:
            values = np.zeros((0, n), np.float32) if np is not None else []
            times = np.zeros(0) if np is not None else []
            return Recording(info, times, values)
        # One request stays within the instrument's send buffer and the size argument.
        per_record = 4 * n
        chunk = max(1, min(min(self.record.SendBufferSize, 0xFFFF) // per_record, 0xFFFF))
        values = np.empty((total, n), dtype=np.float32) if np is not None else []
        buffer = (ctypes.c_float * (chunk * n))()
        done = 0
        while done < total:
            count = min(chunk, total - done)
            self._call("NorvakLib_GetRecordsOfSeries", series, buffer, count * per_record,
                       done + 1, count)
            if np is not None:
                values[done:done + count] = np.frombuffer(
                    buffer, dtype=np.float32, count=count * n).reshape(count, n)
            else:
                values.extend(_values.tuples_of(buffer, 0, count, n))
            done += count
            if progress is not None:
                progress(done, total)
        interval_us = record.SampleInterval
        if np is not None:
            times = np.arange(total, dtype=np.float64) * interval_us / 1e6
        else:
            times = [k * interval_us / 1e6 for k in range(total)]
        return Recording(info, times, values)

    # ---- channels, filters, refresh ----
    def channel(self, number: int) -> Dict[str, Any]:
        """The settings of channel `number` (0 to 63): the record's fields by name
        (texts as str), with the CAN definition under "can" for a CAN channel."""
        number = ck.integer(number, "number", 0, 63, "channel")
        params = raw.ChannelParameters()
        can = raw.CanChannelParameters()
        self._call("NorvakLib_GetChannelParameter", number, byref(params), byref(can))
        out = _fields_of(params)
        if params.ChannelType == 9:
            out["can"] = _fields_of(can)
        return out

    def set_channel(self, number: int, settings: Optional[Mapping[str, Any]] = None,
                    can: Optional[Mapping[str, Any]] = None, **changes: Any) -> None:
        """Programs channel `number` (0 to 63): its current settings with the fields of
        `settings` and `changes` replaced (field names of the record, e.g. Unit="V",
        RangeHigh=5.0); `can` the CAN definition's fields for a CAN channel. Every value
        is checked against its field before anything is sent."""
        number = ck.integer(number, "number", 0, 63, "set_channel")
        for name, given in (("settings", settings), ("can", can)):
            if given is not None and not isinstance(given, Mapping):
                raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "set_channel",
                                      f"{name} must be a mapping of field names to values, "
                                      f"not {type(given).__name__}")
        params = raw.ChannelParameters()
        current_can = raw.CanChannelParameters()
        self._call("NorvakLib_GetChannelParameter", number, byref(params), byref(current_can))
        _set_fields(params, dict(settings or {}, **changes))
        can_record = None
        if can is not None:
            _set_fields(current_can, can)
            can_record = byref(current_can)
        self._call("NorvakLib_SetChannelParameter", number, byref(params), can_record)

    @property
    def filters(self) -> Dict[str, Any]:
        """The input filter settings by field name."""
        record = raw.FilterParameters()
        self._call("NorvakLib_GetFilterParameter", byref(record))
        return _fields_of(record)

    @filters.setter
    def filters(self, settings: Mapping[str, Any]) -> None:
        """Writes filter settings: the current ones with the fields `settings` names."""
        if not isinstance(settings, Mapping):
            raise NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "filters",
                                  "the filter settings must be a mapping of field names to "
                                  f"values, not {type(settings).__name__}")
        record = raw.FilterParameters()
        self._call("NorvakLib_GetFilterParameter", byref(record))
        _set_fields(record, settings)
        self._call("NorvakLib_SetFilterParameter", byref(record))

    def refresh(self) -> int:
        """Sends the refresh command; the value byte of the instrument's answer."""
        result = ctypes.c_uint64()
        self._call("NorvakLib_AXSR_Refresh", byref(result))
        return int(result.value)

    # ---- firmware ----
    def update_firmware(self, path: Union[str, "os.PathLike[str]"],
                        progress: Optional[Callable[[str, int], Any]] = None,
                        poll_s: float = 0.1) -> None:
        """Replaces the instrument's firmware with the file `path`; `progress(phase,
        percent)` with phase "transfer", "flash" or "reset". Ctrl-C (KeyboardInterrupt)
        cancels the update and is raised again once it has ended. A failed update
        raises NorvakFirmwareError with the outcome's code."""
        where = "update_firmware"
        data = ck.path(path, "path", where)
        ck.callback(progress, "progress", where)
        poll_s = ck.number(poll_s, "poll_s", where, 0.0, 60.0, above=True)
        self._call("NorvakLib_StartFirmwareUpdate", data, 1)
        status = ctypes.c_uint32()
        percent = ctypes.c_uint16()
        try:
            while True:
                code = self._connection.call(raw.NorvakLib_GetFirmwareUpdateStatus, self.slot,
                                             byref(status), byref(percent))
                if code == raw.NORVAKLIB_E_NO_UPDATE_RUNNING:
                    break
                check(code, "NorvakLib_GetFirmwareUpdateStatus")
                if progress is not None and status.value in _PHASES:
                    progress(_PHASES[status.value], percent.value)
                time.sleep(poll_s)
        except KeyboardInterrupt:
            self._connection.call(raw.NorvakLib_CancelFirmwareUpdate, self.slot)
            raise
        outcome = status.value
        if outcome == raw.NORVAKLIB_OK:
            if progress is not None:
                progress("done", 100)
            # The library identified the instrument again; take its new record.
            record = raw.DeviceParameterRecord()
            if self._connection.call(raw.NorvakLib_GetDeviceParameter, self.slot,
                                     byref(record)) == raw.NORVAKLIB_OK:
                self.record = record
            return
        if outcome == raw.NORVAKLIB_UPDATE_CANCELED:
            raise NorvakFirmwareError(outcome, "firmware update", "the update was cancelled")
        raise NorvakFirmwareError(outcome, "firmware update")


class Library:
    """The library session. The library's state is process-wide, so one Library is
    open at a time::

        with Library(virtual="7140,93B0") as lib:
            for dev in lib.connect():
                print(dev.slot, dev.name)

    `thread_safe` (the default): several threads may use the session at once; the
    package and the library let one call at a time reach the instruments. False opens
    the library in its normal mode, for a program whose calls never overlap: its own
    threads calling the raw functions then must not overlap either.
    `virtual`: the virtual instruments to install (hex type codes in slot order, as
    NorvakSim_Install takes them); None: the real instruments of the built-in platform.
    `trace`: the library's trace mask (NORVAKLIB_TRACE_... bits), None to leave it 0.
    `test_signals`: the virtual instruments measure the models' test signals (the same
    values in every run) instead of lifelike sensors.
    `capture`: a file that everything said to and heard from the instruments goes into
    (pcapng, for Wireshark and for `replay`), from the open to the close.
    `replay`: the instruments played back from such a capture, in place of `virtual` or
    the real ones: the same calls get the recorded answers (see :meth:`replay_report`).

    A Library that is dropped, collected or still open at interpreter exit closes itself.
    Its Devices, Streams and Memory objects belong to it: after :meth:`close` (or a
    disconnect, or a new connect, for the Devices of the old connect) their calls raise
    NorvakClosedError instead of reaching whatever is open then.
    """

    def __init__(self, thread_safe: bool = True, virtual: Optional[str] = None,
                 trace: Optional[int] = None, test_signals: bool = False,
                 capture: Optional[Union[str, "os.PathLike[str]"]] = None,
                 replay: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        where = "Library"
        capture_path = None if capture is None else ck.path(capture, "capture", where)
        replay_path = None if replay is None else ck.path(replay, "replay", where)
        if replay is not None and virtual is not None:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, where,
                                      "give virtual or replay, not both")
        thread_safe = ck.flag(thread_safe, "thread_safe", where)
        test_signals = ck.flag(test_signals, "test_signals", where)
        if virtual is not None:
            ck.text(virtual, "virtual", where)
        if trace is not None:
            trace = ck.integer(trace, "trace", 0, ck.U32, where)
        self.devices: List[Device] = []
        self.virtual = virtual
        session = Session()
        if not session.claim():
            gc.collect()  # a dropped Library in a reference cycle closes itself here
            if not session.claim():
                raise NorvakArgumentError(
                    raw.NORVAKLIB_E_NOT_INITIALIZED, "Library",
                    "another Library is open in this process; close it first "
                    "(norvaklib.Library.current() returns it)")
        self._session = session
        session.owner = weakref.ref(self)
        # Closes the session when this object goes, without holding on to it.
        self._finalizer = weakref.finalize(self, session.close)
        try:
            if replay_path is not None:
                check(raw.NorvakSim_InstallReplay(replay_path), "NorvakSim_InstallReplay")
                session.replaying = True
            if capture_path is not None:
                check(raw.NorvakLib_SetCapture(capture_path), "NorvakLib_SetCapture")
                session.capturing = True
            if virtual is not None:
                raw.load_sim()
                install = raw.NorvakSim_InstallTestSignals if test_signals else raw.NorvakSim_Install
                check(install(virtual.encode("ascii", "replace")),
                      "NorvakSim_InstallTestSignals" if test_signals else "NorvakSim_Install")
                session.sim_installed = True
            opener = raw.NorvakLib_OpenThreadSafe if thread_safe else raw.NorvakLib_Open
            check(opener(), "NorvakLib_OpenThreadSafe" if thread_safe else "NorvakLib_Open")
            session.open = True
            if trace is not None:
                check(raw.NorvakLib_SetDebugMask(trace), "NorvakLib_SetDebugMask")
        except BaseException:
            self.close()
            raise

    def replay_report(self) -> Tuple[bool, str]:
        """How the replay went so far: (True, notes) while every request matched the
        capture; (False, where it differed) after the first one that did not."""
        report = ctypes.create_string_buffer(1024)
        code = self._session.call(raw.NorvakSim_GetReplayReport, report, len(report))
        if code not in (raw.NORVAKLIB_OK, raw.NORVAKLIB_E_USB_COMMUNICATION):
            check(code, "NorvakSim_GetReplayReport")
        return code == raw.NORVAKLIB_OK, _text(report.value)

    @staticmethod
    def current() -> Optional["Library"]:
        """The Library open in this process, if any (to close one a notebook lost)."""
        from ._session import current
        session = current()
        owner = session.owner() if session is not None and session.owner is not None else None
        return owner if isinstance(owner, Library) else None

    @property
    def closed(self) -> bool:
        """Whether the session has been closed."""
        return not self._session.open

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def version(self) -> str:
        """The library's version text ("NorvakLibrary Version 3.11  Build 042")."""
        return _version_text()

    def virtual_timing(self, clock_scale: Optional[int] = None,
                       fast_online: Optional[bool] = None) -> None:
        """Timing of the virtual instruments: `clock_scale` (1 to 2**32-1) makes waits
        on their clock pass that many times faster (firmware updates, pauses);
        `fast_online` hands over online values as fast as they are read (throughput
        runs)."""
        where = "virtual_timing"
        if clock_scale is not None:
            clock_scale = ck.integer(clock_scale, "clock_scale", 1, ck.U32, where)
        if fast_online is not None:
            fast_online = ck.flag(fast_online, "fast_online", where)
        if not self._session.open:
            raise NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, where,
                                    "the Library is closed")
        if not self._session.sim_installed:
            raise NorvakArgumentError(raw.NORVAKLIB_E_NO_INSTRUMENT, where,
                                      "no virtual instruments are installed")
        if clock_scale is not None:
            check(self._session.call(raw.NorvakSim_SetClockScale, clock_scale),
                  "NorvakSim_SetClockScale")
        if fast_online is not None:
            check(self._session.call(raw.NorvakSim_SetFastOnline, 1 if fast_online else 0),
                  "NorvakSim_SetFastOnline")

    def _connection_for_device(self) -> Connection:
        connection = self._session.connection
        if connection is None:
            raise NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, "Device",
                                    "the Library is not connected")
        return connection

    def connect(self, blackbox: bool = False) -> List[Device]:
        """Finds the instruments, identifies each one and returns them in slot order.
        The Devices of an earlier connect end with it."""
        blackbox = ck.flag(blackbox, "blackbox", "connect")
        session = self._session
        with session.lock:
            check(session.call(raw.NorvakLib_Connect, 1 if blackbox else 0), "NorvakLib_Connect")
            session.end_connection()
            connection = Connection(session)
            session.connection = connection
            self.devices = []
        count = ctypes.c_uint16()
        connection.checked("NorvakLib_GetNumberOfDevices", byref(count))
        devices = []
        for slot in range(count.value):
            record = raw.DeviceParameterRecord()
            connection.checked("NorvakLib_GetDeviceParameter", slot, byref(record))
            devices.append(Device(self, slot, record, connection))
        self.devices = devices
        return devices

    def disconnect(self) -> None:
        """Stops online mode everywhere and closes the instruments; their Devices end."""
        session = self._session
        with session.lock:
            if not session.open:
                raise NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, "disconnect",
                                        "the Library is closed")
            self.devices = []
            if session.connection is not None:
                session.end_connection()
                check(raw.NorvakLib_Disconnect(), "NorvakLib_Disconnect")

    def close(self) -> None:
        """Disconnects, closes the session and removes the virtual instruments. Safe to
        call more than once."""
        self.devices = []
        self._finalizer()  # the session's close, at most once
