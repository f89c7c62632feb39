"""Every number a Python user passes is checked against the C type it becomes and against
its meaning before ctypes sees it: nothing is cut down to something else (a -1 that
deletes every series, a channel 65536 that reads channel 0, a record count that tells
the instrument 3). A wrong type is a TypeError, a value out of range a ValueError, both
naming the parameter and what it takes, and nothing reaches the instrument."""

import ctypes
import math
from ctypes import byref

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import online_mode_off, record_series

TYPE, VALUE = TypeError, ValueError


def library_cases():
    """(what, call with lib, error, words the message holds)."""
    return [
        ("thread_safe text", lambda lib: nl.Library(thread_safe="yes"), TYPE, ["thread_safe"]),
        ("thread_safe 2", lambda lib: nl.Library(thread_safe=2), TYPE, ["thread_safe"]),
        ("virtual number", lambda lib: nl.Library(virtual=7140), TYPE, ["virtual", "str"]),
        ("trace negative", lambda lib: nl.Library(trace=-1), VALUE, ["trace", "0 to 4294967295"]),
        ("trace above 32 bits", lambda lib: nl.Library(trace=2 ** 32), VALUE, ["trace"]),
        ("trace text", lambda lib: nl.Library(trace="0x8"), TYPE, ["trace", "integer"]),
        ("test_signals None", lambda lib: nl.Library(test_signals=None), TYPE, ["test_signals"]),
        ("clock_scale -1", lambda lib: lib.virtual_timing(clock_scale=-1), VALUE,
         ["clock_scale", "1 to 4294967295", "-1"]),
        ("clock_scale 0", lambda lib: lib.virtual_timing(clock_scale=0), VALUE, ["clock_scale"]),
        ("clock_scale 2**32", lambda lib: lib.virtual_timing(clock_scale=2 ** 32), VALUE,
         ["clock_scale"]),
        ("clock_scale float", lambda lib: lib.virtual_timing(clock_scale=1.5), TYPE,
         ["clock_scale"]),
        ("fast_online text", lambda lib: lib.virtual_timing(fast_online="on"), TYPE,
         ["fast_online"]),
        ("blackbox 2", lambda lib: lib.connect(blackbox=2), TYPE, ["blackbox"]),
        ("capture number", lambda lib: nl.Library(capture=5), TYPE, ["capture", "path"]),
        ("replay number", lambda lib: nl.Library(replay=5.0), TYPE, ["replay", "path"]),
        ("replay and virtual", lambda lib: nl.Library(virtual="7140", replay="x.pcapng"),
         VALUE, ["virtual or replay"]),
        ("firmware word -1", lambda lib: nl.firmware_text(-1), VALUE, ["word", "0 to 65535"]),
        ("firmware word text", lambda lib: nl.firmware_text("1.04"), TYPE, ["word"]),
        ("float text of text", lambda lib: nl.float_text("1.5"), TYPE, ["value", "number"]),
        ("float text beyond", lambda lib: nl.float_text(1e39), VALUE, ["value", "32-bit"]),
    ]


def device_cases():
    """(what, call with the 93B0's device, error, words the message holds)."""
    import numpy as np
    return [
        ("interval 0", lambda d: d.stream(interval_ms=0), VALUE, ["interval_ms", "1 to"]),
        ("interval negative", lambda d: d.stream(interval_ms=-10), VALUE, ["interval_ms"]),
        ("interval 2**32+10", lambda d: d.stream(interval_ms=2 ** 32 + 10), VALUE,
         ["interval_ms", "4294967295"]),
        ("interval float", lambda d: d.stream(interval_ms=10.0), TYPE, ["interval_ms"]),
        ("interval text", lambda d: d.stream(interval_ms="100"), TYPE, ["interval_ms"]),
        ("seconds nan", lambda d: d.stream(seconds=math.nan), VALUE, ["seconds", "finite"]),
        ("seconds inf", lambda d: d.stream(seconds=math.inf), VALUE, ["seconds", "finite"]),
        ("seconds negative", lambda d: d.stream(seconds=-1), VALUE, ["seconds", "above 0"]),
        ("seconds 0", lambda d: d.stream(seconds=0), VALUE, ["seconds"]),
        ("seconds text", lambda d: d.stream(seconds="5"), TYPE, ["seconds", "number"]),
        ("seconds beyond 32-bit records", lambda d: d.stream(seconds=1e12, interval_ms=10), VALUE,
         ["seconds"]),
        ("records 0", lambda d: d.stream(records=0), VALUE, ["records", "1 to 4294967295"]),
        ("records negative", lambda d: d.stream(records=-1), VALUE, ["records"]),
        ("records 2**32+3", lambda d: d.stream(records=2 ** 32 + 3), VALUE,
         ["records", "4294967299"]),
        ("records float", lambda d: d.stream(records=2.0), TYPE, ["records"]),
        ("records bool", lambda d: d.stream(records=True), TYPE, ["records"]),
        ("poll_s 0", lambda d: d.stream(records=1, poll_s=0), VALUE, ["poll_s"]),
        ("poll_s nan", lambda d: d.stream(records=1, poll_s=math.nan), VALUE, ["poll_s"]),
        ("channel float", lambda d: d.stream([0.5], records=1), TYPE, ["channel"]),
        ("channels object", lambda d: d.stream(object(), records=1), TYPE, ["channels"]),
        ("channel None in list", lambda d: d.actual([None]), TYPE, ["channel"]),
        ("out float64", lambda d: d.stream([0], out=np.zeros((4, 1))), VALUE, ["out", "float32"]),
        ("out read-only", lambda d: d.stream([0], out=_read_only(np.zeros((4, 1), np.float32))),
         VALUE, ["out", "writable"]),
        ("out shape", lambda d: d.stream([0, 1], out=np.zeros((4, 3), np.float32)), VALUE,
         ["out", "2 channels"]),
        ("out too small", lambda d: d.stream([0], records=5, out=np.zeros((4, 1), np.float32)),
         VALUE, ["out", "4 records"]),
        ("out list", lambda d: d.stream([0], out=[0.0] * 4), VALUE, ["out", "float32"]),
        ("series -1", lambda d: d.download(-1), VALUE, ["series", "0 to 65535"]),
        ("series 2**16", lambda d: d.download(2 ** 16), VALUE, ["series"]),
        ("series text", lambda d: d.download("0"), TYPE, ["series"]),
        ("progress not callable", lambda d: d.download(0, progress=5), TYPE, ["progress"]),
        ("channel -1", lambda d: d.channel(-1), VALUE, ["number", "0 to 63"]),
        ("channel 64", lambda d: d.channel(64), VALUE, ["number", "0 to 63"]),
        ("channel 65536", lambda d: d.channel(65536), VALUE, ["number", "65536"]),
        ("channel 65539", lambda d: d.channel(65539), VALUE, ["number"]),
        ("channel float", lambda d: d.channel(3.0), TYPE, ["number"]),
        ("set_channel 65537", lambda d: d.set_channel(65537, RangeHigh=1.0), VALUE, ["number"]),
        ("field nan", lambda d: d.set_channel(1, RangeHigh=math.nan), VALUE,
         ["RangeHigh", "finite"]),
        ("field beyond float", lambda d: d.set_channel(1, RangeHigh=1e39), VALUE, ["RangeHigh"]),
        ("field byte 256", lambda d: d.set_channel(1, SensorType=256), VALUE,
         ["SensorType", "0 to 255"]),
        ("field byte -1", lambda d: d.set_channel(1, SensorType=-1), VALUE, ["SensorType"]),
        ("field text number", lambda d: d.set_channel(1, Unit=5), TYPE, ["Unit", "str"]),
        ("field point nan", lambda d: d.set_channel(1, LinPoints=[[0.0, math.nan]]), VALUE,
         ["LinPoints[0][1]"]),
        ("settings text", lambda d: d.set_channel(1, "Unit=V"), TYPE, ["settings"]),
        ("can number", lambda d: d.set_channel(1, can=5), TYPE, ["can"]),
        ("filter 70000", lambda d: setattr(d, "filters", {"AverageFilter": [70000]}), VALUE,
         ["AverageFilter[0]", "0 to 65535"]),
        ("filter -1", lambda d: setattr(d, "filters", {"HardwareFilter": -1}), VALUE,
         ["HardwareFilter"]),
        ("filter list too long", lambda d: setattr(d, "filters", {"GateTime": [0] * 9}), VALUE,
         ["GateTime", "8"]),
        ("filters not a mapping", lambda d: setattr(d, "filters", 5), TYPE, ["filter"]),
        ("memory channel 64", lambda d: _memory(d, channels=[64]), VALUE, ["channel 64"]),
        ("memory channel -1", lambda d: _memory(d, channels=[-1]), VALUE, ["channel -1"]),
        ("memory channels text", lambda d: _memory(d, channels="0"), TYPE, ["channels"]),
        ("scan interval -1", lambda d: _memory(d, scan_interval_us=-1), VALUE,
         ["scan_interval_us", "0 to 4294967295"]),
        ("scan interval 2**32", lambda d: _memory(d, scan_interval_us=2 ** 32), VALUE,
         ["scan_interval_us"]),
        ("memory time float", lambda d: _memory(d, memory_time_s=1.5), TYPE, ["memory_time_s"]),
        ("pretrigger 101", lambda d: _memory(d, pretrigger=101), VALUE, ["pretrigger", "0 to 100"]),
        ("trigger status 256", lambda d: _memory(d, trigger1={"status": 256}), VALUE,
         ["trigger1.status"]),
        ("trigger value -1", lambda d: _memory(d, trigger2=nl.Trigger(value=-1)), VALUE,
         ["trigger2.value"]),
        ("unknown memory parameter", lambda d: _memory(d, interval=5), VALUE, ["interval"]),
        ("memory parameters number", lambda d: setattr(d.memory, "parameters", 5), TYPE,
         ["MemorySettings"]),
        ("delete -1", lambda d: d.memory.delete(-1), VALUE, ["series", "0 to 254", "-1"]),
        ("delete 255", lambda d: d.memory.delete(255), VALUE, ["series", "0 to 254"]),
        ("delete 256", lambda d: d.memory.delete(256), VALUE, ["series"]),
        ("delete text", lambda d: d.memory.delete("0"), TYPE, ["series"]),
        ("delete float", lambda d: d.memory.delete(1.0), TYPE, ["series"]),
        ("firmware path number", lambda d: d.update_firmware(5), TYPE, ["path"]),
        ("firmware poll 0", lambda d: d.update_firmware("x.bin", poll_s=0), VALUE, ["poll_s"]),
        ("firmware progress", lambda d: d.update_firmware("x.bin", progress="no"), TYPE,
         ["progress"]),
        ("firmware file None", lambda d: nl.firmware_version_of(None), TYPE, ["path"]),
    ]


def _read_only(array):
    array.setflags(write=False)
    return array


def _memory(dev, **changes):
    dev.memory.parameters = changes


def raw_cases():
    """(what, raw call, error, words the message holds): the C range of each argument."""
    count = ctypes.c_uint32()
    return [
        ("delete series -1", lambda: raw.NorvakLib_DeleteMemory(0, 1, -1), VALUE,
         ["argument 3 (series)", "0 to 255", "uint8_t"]),
        ("delete series 256", lambda: raw.NorvakLib_DeleteMemory(0, 1, 256), VALUE,
         ["argument 3 (series)"]),
        ("slot 65536", lambda: raw.NorvakLib_StopOnlineMode(65536), VALUE,
         ["argument 1 (slot)", "uint16_t"]),
        ("records 2**32+3", lambda: raw.NorvakLib_StartOnlineModeEx(0, 1, 10, 2 ** 32 + 3, None,
                                                                    raw.NO_HANDLER), VALUE,
         ["argument 4 (records)", "uint32_t"]),
        ("mask negative", lambda: raw.NorvakLib_GetMaxOnlineRecords(0, -1, 10, byref(count)),
         VALUE, ["argument 2 (channelMask)", "uint64_t"]),
        ("trace mask -1", lambda: raw.NorvakLib_SetDebugMask(-1), VALUE, ["argument 1 (mask)"]),
        ("clock scale -1", lambda: raw.NorvakSim_SetClockScale(-1), VALUE, ["argument 1 (scale)"]),
        ("int32 beyond", lambda: raw.NorvakSim_SetFastOnline(2 ** 31), VALUE,
         ["argument 1 (fast)", "int32_t"]),
        ("float beyond", lambda: raw.NorvakLib_FloatToBuffer((ctypes.c_uint8 * 4)(), 1e39),
         VALUE, ["argument 2 (value)", "float"]),
        ("integer as text", lambda: raw.NorvakLib_Connect("0"), TYPE, ["argument 1 (mode)"]),
        ("integer as float", lambda: raw.NorvakLib_Connect(0.0), TYPE, ["argument 1 (mode)"]),
        ("float as text", lambda: raw.NorvakLib_FloatToBuffer((ctypes.c_uint8 * 4)(), "1"), TYPE,
         ["argument 2 (value)"]),
        ("wrong pointer", lambda: raw.NorvakLib_GetDeviceTakt(0, 5), TYPE,
         ["argument 2 (takt)"]),
    ]


def check_raised(caught, error, words):
    assert isinstance(caught.value, error)
    assert isinstance(caught.value, nl.NorvakError)
    # A memory channel keeps the library's own code for it.
    assert caught.value.code in (raw.NORVAKLIB_E_PARAMETER, raw.NORVAKLIB_E_MEMORY_CHANNEL)
    for word in words:
        assert word in str(caught.value), (word, str(caught.value))


@pytest.mark.parametrize("what,call,error,words", library_cases(),
                         ids=[c[0] for c in library_cases()])
def test_library_arguments_are_checked(make_library, what, call, error, words):
    lib = make_library(virtual="7140")
    with pytest.raises(error) as caught:
        call(lib)
    check_raised(caught, error, words)
    assert lib.connect()[0].type_code == 0x7140  # the session is as it was


@pytest.mark.parametrize("what,call,error,words", device_cases(),
                         ids=[c[0] for c in device_cases()])
def test_device_arguments_are_checked(make_library, what, call, error, words):
    pytest.importorskip("numpy")
    dev = make_library(virtual="93B0").connect()[0]
    before = dev.channel(1), dev.filters, dev.memory.parameters
    with pytest.raises(error) as caught:
        call(dev)
    check_raised(caught, error, words)
    # Nothing changed and nothing was started.
    assert (dev.channel(1), dev.filters, dev.memory.parameters) == before
    assert online_mode_off(0)


@pytest.mark.parametrize("what,call,error,words", raw_cases(), ids=[c[0] for c in raw_cases()])
def test_raw_arguments_are_checked_against_their_c_types(make_library, what, call, error, words):
    make_library(virtual="7140")
    assert raw.NorvakLib_Connect(0) == raw.NORVAKLIB_OK
    with pytest.raises(error) as caught:
        call()
    check_raised(caught, error, words)


def test_a_refused_delete_leaves_every_series(make_library):
    """-1, 255 and 256 once deleted every series or series 0."""
    dev = make_library(virtual="7140").connect()[0]
    record_series(dev, 0.3, channels=(0,))
    record_series(dev, 0.3, channels=(0,))
    names = dev.series_names()
    assert len(names) >= 2
    for series in (-1, 255, 256, 2 ** 16):
        with pytest.raises(ValueError):
            dev.memory.delete(series)
    assert dev.series_names() == names
    dev.memory.delete(0)  # a real number still deletes just that one
    assert len(dev.series_names()) == len(names) - 1


def test_channel_numbers_beyond_the_instrument_are_not_wrapped(make_library):
    dev = make_library(virtual="93B0").connect()[0]
    assert dev.channel(3) != dev.channel(0)
    for number in (65536, 65539, 64):
        with pytest.raises(ValueError, match="number must be 0 to 63"):
            dev.channel(number)


@pytest.mark.parametrize("type_code,interval_ms,records,told", [
    (0x7140, 100, None, 0),
    (0x7140, 100, 65535, 65535),
    (0x7140, 100, 65536 + 3, 0),      # the 2-byte field would carry 3: the stream ends itself
    (0x93B0, 100, 65536 + 3, 65539),  # a 4-byte field carries it
    (0x7140, 5, 2 ** 32 - 1, 2 ** 32 - 1),
])
def test_the_record_count_told_is_the_count_or_until_stopped(type_code, interval_ms, records, told):
    from norvaklib._stream import instrument_records
    assert instrument_records(type_code, interval_ms, records) == told


def test_a_count_beyond_the_start_command_is_counted_by_the_stream(make_library):
    """A 7140's normal start carries 16 bits of the count: 65539 records there once told
    the instrument 3 and then waited for the rest."""
    lib = make_library(virtual="7140", test_signals=True)
    lib.virtual_timing(fast_online=True)
    dev = lib.connect()[0]
    got = 0
    for _, block in dev.stream([0], interval_ms=10, records=65536 + 3):
        got += len(block)
    assert got == 65536 + 3
    assert online_mode_off(0)
