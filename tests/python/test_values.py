"""Values from stream() and download() equal, bit for bit, what the C API returns for
the same instrument state: the stream against a C reader run on a fresh bench of the
same instruments measuring test signals (which follow the record number, so both runs
see the same values), the download against the raw calls on the same recording of
lifelike sensors. Both value forms (numpy, lists)."""

import ctypes
import os
import subprocess

import pytest

from norvaklib import raw

from conftest import as_rows, record_series

REFERENCE = os.environ.get("NORVAK_STREAM_REFERENCE")


def c_stream(types, slot, mask, interval, records, fast):
    if REFERENCE is None:
        pytest.skip("NORVAK_STREAM_REFERENCE is not set (ctest sets it)")
    out = subprocess.run([REFERENCE, types, str(slot), hex(mask), str(interval), str(records),
                          "1" if fast else "0"], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    return [tuple(int(v, 16) for v in line.split()) for line in out.splitlines()]


@pytest.mark.parametrize("types,slot,entries,interval,records,fast", [
    ("7140", 0, [0, 1, 2], 10, 40, False),           # normal mode, packed values
    ("7140,93B0", 1, [0, 3, 9], 20, 30, False),      # a second slot, other inputs
    ("93B0", 0, [0, 1, 2, 3], 5, 3000, True),        # high-speed, converted readings
])
def test_stream_equals_the_c_reader(make_library, value_form, types, slot, entries, interval,
                                    records, fast):
    lib = make_library(virtual=types, test_signals=True)
    lib.virtual_timing(fast_online=fast)
    dev = lib.connect()[slot]
    channels = dev.select_channels(entries)
    mask = sum(1 << c.index for c in channels)
    rows = []
    for _, block in dev.stream(channels, interval_ms=interval, records=records):
        rows += as_rows(block)
    assert len(rows) == records
    assert rows == c_stream(types, slot, mask, interval, records, fast)


def test_download_equals_the_raw_records(make_library, value_form):
    dev = make_library(virtual="7140").connect()[0]
    number = record_series(dev, 1.5, channels=(0, 1, 3), interval_us=20000)
    recording = dev.download(number)
    record = raw.SeriesParameterRecord()
    assert raw.NorvakLib_GetParameterOfSeries(0, number, ctypes.byref(record)) == raw.NORVAKLIB_OK
    total, n = record.RecordCount, record.SeriesChannelCount
    assert len(recording) == total > 50 and n == 3
    expected = []
    one = (ctypes.c_float * n)()
    for k in range(1, total + 1):  # one record per call: another chunking than download's
        assert raw.NorvakLib_GetRecordsOfSeries(0, number, one, 4 * n, k, 1) == raw.NORVAKLIB_OK
        expected.append(tuple(one))
    assert as_rows(recording.values) == as_rows(expected)
    assert [float(t) for t in recording.times] == \
        [k * record.SampleInterval / 1e6 for k in range(total)]


@pytest.mark.parametrize("form", ["numpy", "array"])
@pytest.mark.parametrize("types,slot,entries,interval,records,room", [
    ("7140", 0, [0, 1, 2], 10, 40, 40),             # normal mode: each transfer through its buffer
    ("93B0", 0, [0, 1, 2, 3], 5, 20000, 20000),     # straight into the rows, the tail through it
    ("93B0", 0, [5], 5, 30000, 30001),              # more room than records: the rest untouched
])
def test_stream_into_the_callers_array_equals_the_c_reader(make_library, form, types, slot,
                                                          entries, interval, records, room):
    import array
    import math
    lib = make_library(virtual=types, test_signals=True)
    lib.virtual_timing(fast_online=interval < 10)
    dev = lib.connect()[slot]
    channels = dev.select_channels(entries)
    n = len(channels)
    if form == "numpy":
        np = pytest.importorskip("numpy")
        out = np.full((room, n), np.nan, dtype=np.float32)
    else:
        out = array.array("f", [math.nan] * (room * n))
    seen = 0
    stream = dev.stream(channels, interval_ms=interval, records=records, out=out)
    for t, rows in stream:
        assert t == pytest.approx(seen * interval / 1000.0)
        seen += len(rows)
        if form == "numpy":
            assert rows.base is not None and np.shares_memory(rows, out)  # a view, no copy
    assert seen == records == stream.received
    flat = list(out) if form == "array" else out.reshape(-1).tolist()
    kept = [tuple(flat[k * n:(k + 1) * n]) for k in range(room)]
    assert as_rows(kept[:records]) == c_stream(types, slot, sum(1 << c.index for c in channels),
                                               interval, records, interval < 10)
    assert all(math.isnan(v) for row in kept[records:] for v in row)


def test_a_stream_into_an_array_ends_when_it_is_full(make_library):
    np = pytest.importorskip("numpy")
    dev = make_library(virtual="7140", test_signals=True).connect()[0]
    out = np.zeros((7, 2), dtype=np.float32)
    got = sum(len(rows) for _, rows in dev.stream([0, 1], interval_ms=10, out=out))
    assert got == 7


def test_actual_values_are_the_instruments_float32_as_norvak_writes_them(make_library):
    import struct
    import norvaklib as nl
    dev = make_library(virtual="7140").connect()[0]
    for value in dev.actual().values():
        f32 = struct.unpack("<f", struct.pack("<f", value))[0]
        # The nearest double to the float's shortest text (20.52, not 20.520000457763672),
        # and the same 32-bit float.
        assert value == float(nl.float_text(f32))
        assert struct.pack("<f", value) == struct.pack("<f", f32)


@pytest.mark.parametrize("source", ["stream", "recording"])
def test_to_pandas_has_a_time_index_and_the_channel_names_and_units(make_library, source):
    pd = pytest.importorskip("pandas")
    dev = make_library(virtual="7140", test_signals=source == "stream").connect()[0]
    if source == "stream":
        channels = dev.select_channels([0, 2])
        frame = dev.stream(channels, interval_ms=100, records=4).to_pandas()
        names, units, step = [c.name for c in channels], [c.unit for c in channels], 0.1
        assert len(frame) == 4
    else:
        number = record_series(dev, 1.0, channels=(0, 1), interval_us=100000)
        recording = dev.download(number)
        frame = recording.to_pandas()
        names = [c.variable for c in recording.series.channels]
        units = [c.unit for c in recording.series.channels]
        step = 0.1
        assert len(frame) == len(recording) and frame.to_numpy().tolist() == \
            [list(row) for row in recording.values]
    assert list(frame.columns) == names and frame.attrs["units"] == dict(zip(names, units))
    assert isinstance(frame.index, pd.TimedeltaIndex) and frame.index.name == "time"
    assert list(frame.index.total_seconds()) == pytest.approx(
        [k * step for k in range(len(frame))])
    assert all(str(t) == "float32" for t in frame.dtypes)


def test_to_pandas_without_pandas_says_how_to_get_it(make_library, monkeypatch):
    import builtins
    real_import = builtins.__import__

    def no_pandas(name, *args, **kwargs):
        if name == "pandas" or name.startswith("pandas."):
            raise ImportError("No module named 'pandas'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pandas)
    dev = make_library(virtual="7140").connect()[0]
    stream = dev.stream([0], interval_ms=10, records=2)
    with pytest.raises(ImportError, match="to_pandas\\(\\) needs pandas .*python3-pandas"):
        stream.to_pandas()
    stream.close()
