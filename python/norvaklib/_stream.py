"""Online mode from Python: a Stream of live values."""

from __future__ import annotations

import ctypes
import time
from ctypes import byref
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Tuple

from . import _values, raw
from ._session import Connection
from .errors import NorvakArgumentError, check

if TYPE_CHECKING:
    import pandas

    from ._api import Channel, Device

#: Largest output buffer the reader takes (its size argument is 16 bits), in floats.
MAX_FLOATS = 0xFFFF // 4
_MAX_BYTES = MAX_FLOATS * 4
# The most values one read of a stream into the caller's array gathers from the
# transfers that wait, so that a fast stream is not read one transfer per step.
_BATCH_FLOATS = 1 << 20
# The first wait for values after a read that brought some, in seconds.
_FIRST_WAIT_S = 0.0002
# How long a stream waits for values before it calls the instrument silent: the
# interval and this margin (as the norvak tool does).
SILENCE_MARGIN_S = 5.0
# The starts that fail after online mode was marked active: only these need a stop to
# clean up. Every other refusal left online mode as it was, and a stop then would end
# the stream another instrument or thread is running (online mode is process-wide).
_HALF_DONE = (raw.NORVAKLIB_E_ONLINE_RECORDS, raw.NORVAKLIB_E_USB_COMMUNICATION,
              raw.NORVAKLIB_E_HIGHSPEED_START)
# The instruments whose normal-mode start carries a 4-byte record count; the others
# get the count's low 16 bits.
_WIDE_COUNT_TYPES = (0xA4D0, 0x93B0)


def instrument_records(type_code: int, interval_ms: int, records: Optional[int]) -> int:
    """The record count the start command tells the instrument: 0 (until stopped) for an
    endless stream, and for a count its start command cannot carry, which the stream
    then ends itself."""
    if records is None:
        return 0
    if interval_ms >= 10 and type_code not in _WIDE_COUNT_TYPES and records > 0xFFFF:
        return 0
    return records


class Stream:
    """Live values of online mode, started when made and stopped by :meth:`close`
    (also on leaving a ``with`` block, at the end of the run, and when the stream is
    dropped). Iterating gives ``(t, block)``: ``t`` the time in seconds of the block's
    first record since the start, ``block`` its records x channels (float32 numpy
    array, or a list of tuples without numpy). A stream given an ``out`` array decodes
    into it, and each block is a view of its rows."""

    def __init__(self, device: "Device", channels: Sequence["Channel"], interval_ms: int,
                 records: Optional[int], poll_s: float, out: Any = None) -> None:
        self.device = device
        self.channels = list(channels)
        self.interval_ms = interval_ms
        self.records = records  # None: until closed
        self.received = 0
        self._connection: Connection = device._connection
        self._poll_s = poll_s
        self._wait_s = min(_FIRST_WAIT_S, poll_s)
        self._per_record = len(self.channels)
        self._buffer = (ctypes.c_float * MAX_FLOATS)()
        self._count = ctypes.c_uint16()
        # The reader as the library exports it, but taking the values' address as a plain
        # number: the stream reads into rows of its own buffer or of the caller's array.
        self._read = raw.library["NorvakLib_GetOnlineValues"]
        self._read.restype = ctypes.c_uint32
        self._read.argtypes = [ctypes.c_uint16, ctypes.c_void_p, ctypes.c_uint16,
                               ctypes.POINTER(ctypes.c_uint16)]
        self._buffer_address = ctypes.addressof(self._buffer)
        self._count_ref = byref(self._count)
        self._active = False
        self._out: Any = None
        self._out_floats: Any = None
        self._out_address = 0
        self._failed: Optional[int] = None  # a failing read after values of its batch
        if out is not None:
            self._take_out(out)
        mask = 0
        for c in self.channels:
            mask |= 1 << c.index
        told = instrument_records(device.type_code, self.interval_ms, self.records)
        with self._connection.session.lock:  # the start and its cleanup in one hold
            code = self._connection.call(raw.c_function("NorvakLib_StartOnlineModeEx"),
                                         device.slot, mask, interval_ms, told, None,
                                         raw.NO_HANDLER)
            if code in _HALF_DONE:
                self._connection.call(raw.NorvakLib_StopOnlineMode, device.slot)
        if code != raw.NORVAKLIB_OK:
            check(code, "NorvakLib_StartOnlineModeEx")
        self._active = True
        self._last_values = time.monotonic()

    def _take_out(self, out: Any) -> None:
        """Checks `out`: a writable, C-contiguous float32 array of `records` rows of the
        stream's channels (records x channels, or flat)."""
        try:
            view = memoryview(out)
        except TypeError:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                      f"out must be a float32 array, not "
                                      f"{type(out).__name__}") from None
        n = self._per_record
        if view.format != "f" or view.itemsize != 4:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                      f"out must hold float32 values, not {view.format!r}")
        if view.readonly or not view.c_contiguous:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                      "out must be a writable, C-contiguous array")
        floats = view.nbytes // 4
        rows = floats // n if n else 0
        shape_ok = (view.ndim == 1 and floats == rows * n) or \
            (view.ndim == 2 and view.shape is not None and view.shape[1] == n)
        if not shape_ok:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                      f"out must be records x {n} channels, not the shape "
                                      f"{tuple(view.shape or ())}")
        if self.records is None:
            self.records = rows
        if not 1 <= self.records <= rows:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream",
                                      f"out has room for {rows} records, not {self.records}")
        self._out = out
        self._out_floats = (ctypes.c_float * floats).from_buffer(out)  # holds the buffer
        self._out_address = ctypes.addressof(self._out_floats)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __iter__(self) -> Iterator[Tuple[float, _values.Block]]:
        return self

    def _connection_ended(self) -> bool:
        """Under the session's lock: whether the stream's connection has ended (a
        disconnect, close or new connect, which ended online mode too); the stream is
        over then."""
        if self._connection.alive:
            return False
        self._active = False
        return True

    def _fetch(self, target: int, size: int) -> Optional[int]:
        """Reads one waiting transfer to the address `target` (`size` bytes): its record
        count, or None when none waits."""
        with self._connection.session.lock:
            if self._connection_ended():
                raise self._connection.closed_error("NorvakLib_GetOnlineValues")
            code = self._read(self.device.slot, target, size, self._count_ref)
        if code == raw.NORVAKLIB_E_NO_ONLINE_VALUES:
            return None
        check(code, "NorvakLib_GetOnlineValues")
        self._last_values = time.monotonic()
        count: int = self._count.value
        return count

    def read(self) -> Optional[Tuple[float, _values.Block]]:
        """One waiting transfer as ``(t, block)``; None when none waits or the stream
        has ended."""
        if not self._active:
            return None
        n = self._per_record
        first = self.received
        if self._out is not None:
            count = self._read_out()
            if count is None:
                return None
            block = self._out_rows(first, first + count)
        else:
            got = self._fetch(self._buffer_address, _MAX_BYTES)
            if got is None:
                return None
            count = got if self.records is None else min(got, self.records - first)
            block = _values.block_of(self._buffer, count, n)
        self.received += count
        return first * self.interval_ms / 1000.0, block

    def _read_out(self) -> Optional[int]:
        """The waiting transfers decoded into the caller's array, up to _BATCH_FLOATS
        values: straight into its next rows while a whole transfer fits, else through the
        stream's own buffer (values past the array's end are dropped, as past
        `records`). The records read, or None when none waited. A failing read after
        some transfers keeps them: it is raised by the next read."""
        assert self.records is not None
        if self._failed is not None:
            code, self._failed = self._failed, None
            check(code, "NorvakLib_GetOnlineValues")
        # One hold of the session for the batch, and locals: this loop sets the pace of
        # a fast stream.
        read, slot, count, count_ref = self._read, self.device.slot, self._count, self._count_ref
        records, row_bytes = self.records, self._per_record * 4
        base, scratch, memmove = self._out_address, self._buffer_address, ctypes.memmove
        start = row = self.received
        limit = min(records, start + max(1, _BATCH_FLOATS // self._per_record))
        code = raw.NORVAKLIB_OK
        with self._connection.session.lock:
            if self._connection_ended():
                raise self._connection.closed_error("NorvakLib_GetOnlineValues")
            while row < limit:
                if (records - row) * row_bytes >= _MAX_BYTES:
                    code = read(slot, base + row * row_bytes, _MAX_BYTES, count_ref)
                    if code != 0:
                        break
                    row += count.value
                    continue
                code = read(slot, scratch, _MAX_BYTES, count_ref)
                if code != 0:
                    break
                got = min(count.value, records - row)
                memmove(base + row * row_bytes, scratch, got * row_bytes)
                row += got
        if code not in (raw.NORVAKLIB_OK, raw.NORVAKLIB_E_NO_ONLINE_VALUES):
            if row == start:
                check(code, "NorvakLib_GetOnlineValues")
            self._failed = code
        if row == start:
            return None
        self._last_values = time.monotonic()
        return row - start

    def _out_rows(self, first: int, end: int) -> _values.Block:
        out = self._out
        n = self._per_record
        if hasattr(out, "reshape"):
            rows: _values.Block = out.reshape(-1, n)[first:end]
            return rows
        return _values.tuples_of(out, first, end, n)

    def __next__(self) -> Tuple[float, _values.Block]:
        while True:
            if not self._active or (self.records is not None and self.received >= self.records):
                self.close()
                raise StopIteration
            got = self.read()
            if got is not None:
                self._wait_s = _FIRST_WAIT_S
                return got
            if time.monotonic() - self._last_values > self.interval_ms / 1000 + SILENCE_MARGIN_S:
                self.close()
                raise TimeoutError(f"no values from the instrument of slot {self.device.slot} "
                                   f"for {SILENCE_MARGIN_S:g} s")
            # The wait doubles while nothing comes, up to the interval (or poll_s): a fast
            # stream is read as soon as its next transfer is there, a slow one wakes the
            # process a few times per record only.
            time.sleep(self._wait_s)
            self._wait_s = min(self._wait_s * 2, self.interval_ms / 1000.0, self._poll_s)

    def close(self) -> None:
        """Stops online mode (unread values are lost). Safe to call more than once, and
        after the connection ended (the disconnect ended online mode then)."""
        if self._active:
            with self._connection.session.lock:
                if self._connection_ended():
                    return
                self._active = False
                code = raw.NorvakLib_StopOnlineMode(self.device.slot)
            check(code, "NorvakLib_StopOnlineMode")

    def to_pandas(self) -> "pandas.DataFrame":
        """Reads the rest of the stream (it must have an end: `seconds` or `records`) into
        a DataFrame: a time index from the start, one column per channel name, the units
        in ``frame.attrs["units"]``. Needs pandas."""
        _values.pandas_module()
        if self.records is None:
            raise NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "to_pandas",
                                      "the stream has no end: give seconds or records")
        first = self.received
        rows: List[Any] = []
        for _, block in self:
            rows.extend(block)
        times = [(first + k) * self.interval_ms / 1000.0 for k in range(len(rows))]
        np = _values.numpy_module()
        values: Any = np.asarray(rows, dtype=np.float32).reshape(len(rows), self._per_record) \
            if np is not None else rows
        return _values.frame(times, values, [c.name for c in self.channels],
                             [c.unit for c in self.channels])
