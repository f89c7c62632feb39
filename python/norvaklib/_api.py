"""The Pythonic layer: a session, its instruments and what they do.

Everything here calls the functions of :mod:`norvaklib.raw`; nothing re-implements
what the library does. Failing result codes raise :class:`~norvaklib.NorvakError`.
"""

from __future__ import annotations

import ctypes
import dataclasses
import decimal
import struct
import time
import weakref
from ctypes import byref
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, NamedTuple,
                    Optional, Sequence, Tuple, Union)

from . import raw
from .errors import NorvakArgumentError, NorvakFirmwareError, NorvakSeriesError, check

try:  # numpy is optional: without it values come as lists of tuples
    import numpy as _np
except ImportError:  # pragma: no cover - exercised by the tests with numpy hidden
    _np = None

#: Largest output buffer the readers take (their size argument is 16 bits), in floats.
_MAX_FLOATS = 0xFFFF // 4
# How long a stream waits for values before it calls the instrument silent: the
# interval and this margin (as the norvak tool does).
_SILENCE_MARGIN_S = 5.0


def numpy_enabled() -> bool:
    """Whether streams and downloads return numpy arrays (numpy is importable)."""
    return _np is not None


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
    return f"{word >> 8}.{word & 0xFF:02X}"


def float_text(value: float) -> str:
    """The shortest text that reads back as the same 32-bit float, as norvak prints it:
    the fewest digits, plain or with an exponent, whichever is shorter (plain when both
    are as long): 1560 -> "1560", 1e7 -> "1e+07", 0.0001 -> "1e-04"."""
    bits = struct.pack("<f", value)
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
            if shortest.as_tuple().exponent >= 0:
                plain = ("-" if bits[3] & 0x80 else "") + str(abs(int(value)))
            else:
                plain = format(shortest, "f")
            return plain if len(plain) <= len(exponent) else exponent
    return repr(value)


def _version_text() -> str:
    buffer = ctypes.create_string_buffer(64)
    check(raw.NorvakLib_GetVersion(buffer, len(buffer)), "NorvakLib_GetVersion")
    return _text(buffer.value)


def firmware_version_of(path: str) -> str:
    """The version text a firmware file carries."""
    text = ctypes.create_string_buffer(64)
    check(raw.NorvakLib_GetFirmwareVersionFromFile(str(path).encode(), text),
          "NorvakLib_GetFirmwareVersionFromFile")
    return _text(text.value)


class Channel(NamedTuple):
    """One entry of an instrument's online channel list."""
    index: int  # the entry: bit `index` of an online channel mask selects it
    name: str
    unit: str


class SeriesChannel(NamedTuple):
    """One channel of a stored series, as it was set when the series was recorded."""
    index: int  # position among the series' channels
    number: int  # the instrument's channel number (from the series layout)
    variable: str
    unit: str

    @property
    def title(self) -> str:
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
    seconds from the first."""
    series: Series
    times: Any
    values: Any

    def __len__(self) -> int:
        return len(self.values)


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
        def trigger(t: raw.MemoryTrigger) -> Trigger:
            return Trigger(t.Status, t.Condition, t.Channel, t.Value)
        return cls([c for c in range(64) if r.MemoryChannelMask >> c & 1], r.ScanInterval,
                   r.MemoryTime, r.Pretrigger, r.TriggerLink, trigger(r.Trigger1),
                   trigger(r.Trigger2), r.Header)

    def to_record(self) -> raw.MemoryParameters:
        r = raw.MemoryParameters()
        r.Header = self.header
        mask = 0
        for c in self.channels:
            if not 0 <= c < 64:
                raise NorvakArgumentError(raw.NORVAKLIB_E_MEMORY_CHANNEL, "memory parameters",
                                          f"channel {c} is not 0 to 63")
            mask |= 1 << c
        r.MemoryChannelMask = mask
        r.ScanInterval = self.scan_interval_us
        r.MemoryTime = self.memory_time_s
        r.Pretrigger = self.pretrigger
        r.TriggerLink = self.trigger_link
        for target, t in ((r.Trigger1, self.trigger1), (r.Trigger2, self.trigger2)):
            if isinstance(t, Mapping):
                t = Trigger(**t)
            target.Status, target.Condition = t.status, t.condition
            target.Channel, target.Value = t.channel, t.value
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


def _set_fields(record: ctypes.Structure, changes: Mapping[str, Any]) -> None:
    types = dict(record._fields_)
    for name, value in changes.items():
        if name not in types:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, type(record).__name__,
                                      f"{type(record).__name__} has no field {name!r}")
        ctype = types[name]
        if isinstance(value, str):
            value = _bytes(value, ctypes.sizeof(ctype), name)
        if isinstance(value, (list, tuple)):
            array = getattr(record, name)
            for i, item in enumerate(value):
                if isinstance(item, (list, tuple)):
                    for j, sub in enumerate(item):
                        array[i][j] = sub
                else:
                    array[i] = item
            continue
        setattr(record, name, value)


class Memory:
    """The recording memory of one instrument."""

    def __init__(self, device: "Device") -> None:
        self._device = device

    @property
    def parameters(self) -> MemorySettings:
        """The memory parameters as the instrument reports them."""
        r = raw.MemoryParameters()
        check(raw.NorvakLib_GetMemoryParameter(self._device.slot, byref(r)),
              "NorvakLib_GetMemoryParameter")
        return MemorySettings.from_record(r)

    @parameters.setter
    def parameters(self, settings: Union[MemorySettings, Mapping[str, Any]]) -> None:
        """Writes `settings`; a mapping changes only the parameters it names."""
        if isinstance(settings, Mapping):
            current = self.parameters
            settings = dataclasses.replace(current, **dict(settings))
        r = settings.to_record()
        check(raw.NorvakLib_SetMemoryParameter(self._device.slot, byref(r)),
              "NorvakLib_SetMemoryParameter")

    def start(self) -> None:
        check(raw.NorvakLib_StartMemory(self._device.slot), "NorvakLib_StartMemory")

    def trigger(self) -> None:
        check(raw.NorvakLib_TriggerMemory(self._device.slot), "NorvakLib_TriggerMemory")

    def stop(self) -> None:
        check(raw.NorvakLib_StopMemory(self._device.slot), "NorvakLib_StopMemory")

    def status(self) -> Optional[int]:
        """The instrument's recording status value; None when no recording runs."""
        value = ctypes.c_uint16()
        check(raw.NorvakLib_GetMemoryStatus(self._device.slot, byref(value)),
              "NorvakLib_GetMemoryStatus")
        return None if value.value == 0xFFFF else value.value

    def delete(self, series: Optional[int] = None) -> None:
        """Deletes the stored series `series` (0-based), or all of them."""
        mode, number = (0, 0) if series is None else (1, series)
        check(raw.NorvakLib_DeleteMemory(self._device.slot, mode, number),
              "NorvakLib_DeleteMemory")


class Stream:
    """Live values of online mode, started when made and stopped by :meth:`close`
    (also on leaving a ``with`` block, at the end of the run, and when the stream is
    dropped). Iterating gives ``(t, block)``: ``t`` the time in seconds of the block's
    first record since the start, ``block`` its records x channels (float32 numpy
    array, or a list of tuples without numpy)."""

    def __init__(self, device: "Device", channels: Sequence[Channel], interval_ms: int,
                 records: Optional[int], poll_s: float) -> None:
        self.device = device
        self.channels = list(channels)
        self.interval_ms = interval_ms
        self.records = records  # None: until closed
        self.received = 0
        self._poll_s = poll_s
        self._per_record = len(self.channels)
        self._buffer = (ctypes.c_float * _MAX_FLOATS)()
        self._buffer_bytes = ctypes.sizeof(self._buffer) & ~3
        self._count = ctypes.c_uint16()
        self._active = False
        mask = 0
        for c in self.channels:
            mask |= 1 << c.index
        # A finite run tells the instrument its record count (high-speed runs need it).
        code = raw.NorvakLib_StartOnlineModeEx(device.slot, mask, interval_ms, records or 0,
                                               None, raw.NO_HANDLER)
        if code != raw.NORVAKLIB_OK:
            raw.NorvakLib_StopOnlineMode(device.slot)  # a refused start may stay marked
            check(code, "NorvakLib_StartOnlineModeEx")
        self._active = True
        self._last_values = time.monotonic()
        device.library._streams.add(self)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __iter__(self) -> Iterator[Tuple[float, Any]]:
        return self

    def read(self) -> Optional[Tuple[float, Any]]:
        """One waiting transfer as ``(t, block)``; None when none waits or the stream
        has ended."""
        if not self._active:
            return None
        code = raw.NorvakLib_GetOnlineValues(self.device.slot, self._buffer, self._buffer_bytes,
                                             byref(self._count))
        if code == raw.NORVAKLIB_E_NO_ONLINE_VALUES:
            return None
        check(code, "NorvakLib_GetOnlineValues")
        self._last_values = time.monotonic()
        count = self._count.value
        if self.records is not None:
            count = min(count, self.records - self.received)
        t = self.received * self.interval_ms / 1000.0
        self.received += count
        n = self._per_record
        if _np is not None:
            block = _np.frombuffer(self._buffer, dtype=_np.float32, count=count * n)
            block = block.reshape(count, n).copy()
        else:
            flat = memoryview(self._buffer).cast("B").cast("f")[:count * n].tolist()
            block = [tuple(flat[k * n:(k + 1) * n]) for k in range(count)]
        return t, block

    def __next__(self) -> Tuple[float, Any]:
        while True:
            if not self._active or (self.records is not None and self.received >= self.records):
                self.close()
                raise StopIteration
            got = self.read()
            if got is not None:
                return got
            if time.monotonic() - self._last_values > self.interval_ms / 1000 + _SILENCE_MARGIN_S:
                self.close()
                raise TimeoutError(f"no values from the instrument of slot {self.device.slot} "
                                   f"for {_SILENCE_MARGIN_S:g} s")
            time.sleep(min(self.interval_ms / 1000.0, self._poll_s))

    def close(self) -> None:
        """Stops online mode (unread values are lost). Safe to call more than once."""
        if self._active:
            self._active = False
            check(raw.NorvakLib_StopOnlineMode(self.device.slot), "NorvakLib_StopOnlineMode")


_PHASES = {
    raw.NORVAKLIB_UPDATE_TRANSFER: "transfer",
    raw.NORVAKLIB_UPDATE_FLASH: "flash",
    raw.NORVAKLIB_UPDATE_RESET: "reset",
}


class Device:
    """An identified instrument of a connected session."""

    def __init__(self, library: "Library", slot: int, record: raw.DeviceParameterRecord) -> None:
        self.library = library
        self.slot = slot
        self.record = record
        self.memory = Memory(self)
        self._online: Optional[List[Channel]] = None

    # ---- identification ----
    @property
    def name(self) -> str:
        return _text(self.record.DeviceName)

    @property
    def type_code(self) -> int:
        return self.record.TypeCode

    @property
    def firmware(self) -> str:
        return firmware_text(self.record.FirmwareVersion)

    @property
    def series_support(self) -> bool:
        return bool(self.record.SeriesSupport)

    @property
    def channel_counts(self) -> Tuple[int, int, int, int]:
        r = self.record
        return r.ChannelCountA, r.ChannelCountB, r.ChannelCountC, r.ChannelCountD

    @property
    def takt(self) -> float:
        """Seconds per clock tick of the instrument."""
        value = ctypes.c_float()
        check(raw.NorvakLib_GetDeviceTakt(self.slot, byref(value)), "NorvakLib_GetDeviceTakt")
        return value.value

    def __repr__(self) -> str:
        return f"<Device slot {self.slot}: {self.name} 0x{self.type_code:04X} {self.firmware}>"

    # ---- online ----
    def online_channels(self) -> List[Channel]:
        """Reads the instrument's online channel list."""
        config = raw.OnlineChannelConfiguration()
        check(raw.NorvakLib_GetOnlineChannelConfiguration(self.slot, byref(config)),
              "NorvakLib_GetOnlineChannelConfiguration")
        channels = []
        for i in range(32):  # entries in use form a gapless run from entry 0
            e = config.Channels[i]
            if e.ChannelMask == 0:
                break
            channels.append(Channel(i, _text(e.Name), _text(e.Unit)))
        self._online = channels
        return channels

    def select_channels(self, channels: Optional[Iterable[Union[str, int, Channel]]]
                        ) -> List[Channel]:
        """The online channels `channels` names (names in any case, entries or Channel;
        None: all), in the list's order. Unknown names raise NorvakArgumentError."""
        known = self._online if self._online is not None else self.online_channels()
        if channels is None:
            return list(known)
        if isinstance(channels, (str, int, Channel)):
            channels = [channels]
        chosen = set()
        for c in channels:
            if isinstance(c, Channel):
                c = c.index
            if isinstance(c, int):
                match = [k for k in known if k.index == c]
            else:
                match = [k for k in known if k.name.lower() == str(c).lower()]
            if not match:
                names = ",".join(k.name for k in known)
                raise NorvakArgumentError(raw.NORVAKLIB_E_ONLINE_CHANNEL, "channels",
                                          f"no online channel {c!r} (the instrument has {names})")
            chosen.add(match[0].index)
        return [k for k in known if k.index in chosen]

    def stream(self, channels: Optional[Iterable[Union[str, int, Channel]]] = None,
               interval_ms: int = 100, seconds: Optional[float] = None,
               records: Optional[int] = None, poll_s: float = 0.02) -> Stream:
        """Streams live values of `channels` (names, entries or Channel; None: all) every
        `interval_ms` (below 10: high-speed mode) for `seconds` or `records` records,
        or until the stream is closed. Online mode is stopped whichever way the
        iteration ends (its end, break, an exception, Ctrl-C)."""
        if seconds is not None and records is not None:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                      "give seconds or records, not both")
        if seconds is not None:
            if seconds <= 0:
                raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                          "seconds must be above 0")
            records = max(1, round(seconds * 1000.0 / interval_ms))
        if records is not None and records <= 0:
            raise NorvakArgumentError(raw.NORVAKLIB_E_ONLINE_RECORDS, "stream",
                                      "records must be at least 1")
        return Stream(self, self.select_channels(channels), interval_ms, records, poll_s)

    def actual(self, channels: Optional[Iterable[Union[str, int, Channel]]] = None
               ) -> Dict[str, float]:
        """One current value of each channel, by channel name."""
        selected = self.select_channels(channels)
        values = (ctypes.c_float * max(1, len(selected)))()
        mask = 0
        for c in selected:
            mask |= 1 << c.index
        check(raw.NorvakLib_GetActualValues(self.slot, mask, values, 4 * len(selected)),
              "NorvakLib_GetActualValues")
        return {c.name: values[i] for i, c in enumerate(selected)}

    # ---- series ----
    def series_names(self) -> List[str]:
        """The directory of stored series: one name per series (" " for no name)."""
        size = 255 * 13
        buffer = ctypes.create_string_buffer(size)
        code = raw.NorvakLib_GetNamesOfSeries(self.slot, buffer, size)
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
        code = raw.NorvakLib_GetParameterOfSeries(self.slot, number, byref(record))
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
        """All records of stored series `series`; `progress(done, total)` after each block."""
        names = self.series_names()  # the parameters take the name from the directory
        if not 0 <= series < len(names):
            raise NorvakSeriesError(raw.NORVAKLIB_E_SERIES_NUMBER, "download",
                                    f"no series {series} (the instrument has {len(names)})")
        record = self._series_record(series)
        name = names[series]
        info = self._series_of(series, name, record)
        total = info.records
        n = len(info.channels)
        if record is None or n == 0:
            values: Any = _np.zeros((0, n), _np.float32) if _np is not None else []
            times: Any = _np.zeros(0) if _np is not None else []
            return Recording(info, times, values)
        # One request stays within the instrument's send buffer and the size argument.
        per_record = 4 * n
        chunk = max(1, min(min(self.record.SendBufferSize, 0xFFFF) // per_record, 0xFFFF))
        if _np is not None:
            values = _np.empty((total, n), dtype=_np.float32)
        else:
            values = []
        buffer = (ctypes.c_float * (chunk * n))()
        done = 0
        while done < total:
            count = min(chunk, total - done)
            check(raw.NorvakLib_GetRecordsOfSeries(self.slot, series, buffer, count * per_record,
                                                   done + 1, count),
                  "NorvakLib_GetRecordsOfSeries")
            if _np is not None:
                values[done:done + count] = _np.frombuffer(
                    buffer, dtype=_np.float32, count=count * n).reshape(count, n)
            else:
                flat = memoryview(buffer).cast("B").cast("f")[:count * n].tolist()
                values.extend(tuple(flat[k * n:(k + 1) * n]) for k in range(count))
            done += count
            if progress is not None:
                progress(done, total)
        interval_us = record.SampleInterval
        if _np is not None:
            times = _np.arange(total, dtype=_np.float64) * interval_us / 1e6
        else:
            times = [k * interval_us / 1e6 for k in range(total)]
        return Recording(info, times, values)

    # ---- channels, filters, refresh ----
    def channel(self, number: int) -> Dict[str, Any]:
        """The settings of channel `number`: the record's fields by name (texts as str),
        with the CAN definition under "can" for a CAN channel."""
        params = raw.ChannelParameters()
        can = raw.CanChannelParameters()
        check(raw.NorvakLib_GetChannelParameter(self.slot, number, byref(params), byref(can)),
              "NorvakLib_GetChannelParameter")
        out = _fields_of(params)
        if params.ChannelType == 9:
            out["can"] = _fields_of(can)
        return out

    def set_channel(self, number: int, settings: Optional[Mapping[str, Any]] = None,
                    can: Optional[Mapping[str, Any]] = None, **changes: Any) -> None:
        """Programs channel `number`: its current settings with the fields of `settings`
        and `changes` replaced (field names of the record, e.g. Unit="V",
        RangeHigh=5.0); `can` the CAN definition's fields for a CAN channel."""
        params = raw.ChannelParameters()
        current_can = raw.CanChannelParameters()
        check(raw.NorvakLib_GetChannelParameter(self.slot, number, byref(params),
                                                byref(current_can)),
              "NorvakLib_GetChannelParameter")
        _set_fields(params, dict(settings or {}, **changes))
        can_record = None
        if can is not None:
            _set_fields(current_can, can)
            can_record = byref(current_can)
        check(raw.NorvakLib_SetChannelParameter(self.slot, number, byref(params), can_record),
              "NorvakLib_SetChannelParameter")

    @property
    def filters(self) -> Dict[str, Any]:
        """The input filter settings by field name."""
        record = raw.FilterParameters()
        check(raw.NorvakLib_GetFilterParameter(self.slot, byref(record)),
              "NorvakLib_GetFilterParameter")
        return _fields_of(record)

    @filters.setter
    def filters(self, settings: Mapping[str, Any]) -> None:
        """Writes filter settings: the current ones with the fields `settings` names."""
        record = raw.FilterParameters()
        check(raw.NorvakLib_GetFilterParameter(self.slot, byref(record)),
              "NorvakLib_GetFilterParameter")
        _set_fields(record, settings)
        check(raw.NorvakLib_SetFilterParameter(self.slot, byref(record)),
              "NorvakLib_SetFilterParameter")

    def refresh(self) -> int:
        """Sends the refresh command; the value byte of the instrument's answer."""
        result = ctypes.c_uint64()
        check(raw.NorvakLib_AXSR_Refresh(self.slot, byref(result)), "NorvakLib_AXSR_Refresh")
        return result.value

    # ---- firmware ----
    def update_firmware(self, path: str,
                        progress: Optional[Callable[[str, int], Any]] = None,
                        poll_s: float = 0.1) -> None:
        """Replaces the instrument's firmware with the file `path`; `progress(phase,
        percent)` with phase "transfer", "flash" or "reset". Ctrl-C (KeyboardInterrupt)
        cancels the update and is raised again once it has ended. A failed update
        raises NorvakFirmwareError with the outcome's code."""
        check(raw.NorvakLib_StartFirmwareUpdate(self.slot, str(path).encode(), 1),
              "NorvakLib_StartFirmwareUpdate")
        status = ctypes.c_uint32()
        percent = ctypes.c_uint16()
        try:
            while True:
                code = raw.NorvakLib_GetFirmwareUpdateStatus(self.slot, byref(status),
                                                             byref(percent))
                if code == raw.NORVAKLIB_E_NO_UPDATE_RUNNING:
                    break
                check(code, "NorvakLib_GetFirmwareUpdateStatus")
                if progress is not None and status.value in _PHASES:
                    progress(_PHASES[status.value], percent.value)
                time.sleep(poll_s)
        except KeyboardInterrupt:
            raw.NorvakLib_CancelFirmwareUpdate(self.slot)
            raise
        outcome = status.value
        if outcome == raw.NORVAKLIB_OK:
            if progress is not None:
                progress("done", 100)
            # The library identified the instrument again; take its new record.
            record = raw.DeviceParameterRecord()
            if raw.NorvakLib_GetDeviceParameter(self.slot, byref(record)) == raw.NORVAKLIB_OK:
                self.record = record
            return
        if outcome == raw.NORVAKLIB_UPDATE_CANCELED:
            raise NorvakFirmwareError(outcome, "firmware update", "the update was cancelled")
        raise NorvakFirmwareError(outcome, "firmware update")


_open_library: Optional["Library"] = None


class Library:
    """The library session. The library's state is process-wide, so one Library is
    open at a time::

        with Library(thread_safe=True, virtual="7140,93B0") as lib:
            for dev in lib.connect():
                print(dev.slot, dev.name)

    `virtual`: the virtual instruments to install (hex type codes in slot order, as
    NorvakSim_Install takes them); None: the real instruments of the built-in platform.
    `trace`: the library's trace mask (NORVAKLIB_TRACE_... bits), None to leave it 0.
    `test_signals`: the virtual instruments measure the models' test signals (the same
    values in every run) instead of lifelike sensors.
    """

    def __init__(self, thread_safe: bool = False, virtual: Optional[str] = None,
                 trace: Optional[int] = None, test_signals: bool = False) -> None:
        global _open_library
        if _open_library is not None:
            raise NorvakArgumentError(raw.NORVAKLIB_E_NOT_INITIALIZED, "Library",
                                      "another Library is open in this process; close it first")
        self.devices: List[Device] = []
        self.virtual = virtual
        self._streams: "weakref.WeakSet[Stream]" = weakref.WeakSet()
        self._sim_installed = False
        self._open = False
        if virtual is not None:
            raw.load_sim()
            install = raw.NorvakSim_InstallTestSignals if test_signals else raw.NorvakSim_Install
            check(install(virtual.encode("ascii")),
                  "NorvakSim_InstallTestSignals" if test_signals else "NorvakSim_Install")
            self._sim_installed = True
        try:
            opener = raw.NorvakLib_OpenThreadSafe if thread_safe else raw.NorvakLib_Open
            check(opener(), "NorvakLib_OpenThreadSafe" if thread_safe else "NorvakLib_Open")
            self._open = True
            if trace is not None:
                check(raw.NorvakLib_SetDebugMask(trace), "NorvakLib_SetDebugMask")
        except BaseException:
            self.close()
            raise
        _open_library = self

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
        """Timing of the virtual instruments: `clock_scale` makes waits on their clock
        pass that many times faster (firmware updates, pauses); `fast_online` hands
        over online values as fast as they are read (throughput runs)."""
        if not self._sim_installed:
            raise NorvakArgumentError(raw.NORVAKLIB_E_NO_INSTRUMENT, "virtual_timing",
                                      "no virtual instruments are installed")
        if clock_scale is not None:
            check(raw.NorvakSim_SetClockScale(clock_scale), "NorvakSim_SetClockScale")
        if fast_online is not None:
            check(raw.NorvakSim_SetFastOnline(1 if fast_online else 0), "NorvakSim_SetFastOnline")

    def connect(self, blackbox: bool = False) -> List[Device]:
        """Finds the instruments, identifies each one and returns them in slot order."""
        check(raw.NorvakLib_Connect(1 if blackbox else 0), "NorvakLib_Connect")
        count = ctypes.c_uint16()
        check(raw.NorvakLib_GetNumberOfDevices(byref(count)), "NorvakLib_GetNumberOfDevices")
        devices = []
        for slot in range(count.value):
            record = raw.DeviceParameterRecord()
            check(raw.NorvakLib_GetDeviceParameter(slot, byref(record)),
                  "NorvakLib_GetDeviceParameter")
            devices.append(Device(self, slot, record))
        self.devices = devices
        return devices

    def disconnect(self) -> None:
        """Stops online mode everywhere and closes the instruments."""
        for stream in list(self._streams):
            stream._active = False  # the disconnect ends online mode
        if self.devices:
            self.devices = []
            check(raw.NorvakLib_Disconnect(), "NorvakLib_Disconnect")

    def close(self) -> None:
        """Disconnects, closes the session and removes the virtual instruments."""
        global _open_library
        try:
            if self._open:
                for stream in list(self._streams):
                    stream._active = False  # the disconnect below ends online mode
                if self.devices:
                    self.devices = []
                    raw.NorvakLib_Disconnect()
                self._open = False
                check(raw.NorvakLib_Close(), "NorvakLib_Close")
        finally:
            if self._sim_installed:
                self._sim_installed = False
                check(raw.NorvakSim_Remove(), "NorvakSim_Remove")
            if _open_library is self:
                _open_library = None
