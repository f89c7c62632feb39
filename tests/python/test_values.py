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
