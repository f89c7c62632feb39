"""The Pythonic layer on the virtual instruments: each part of the API against what the
raw C calls report for the same instrument, and its errors."""

import ctypes
import struct
from ctypes import byref

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import online_mode_off, record_series

ALL_TYPES = "7140,93B0,A4D0,5E0C,71C0,72A3"


def raw_record(slot):
    record = raw.DeviceParameterRecord()
    assert raw.NorvakLib_GetDeviceParameter(slot, byref(record)) == raw.NORVAKLIB_OK
    return record


@pytest.mark.parametrize("thread_safe", [False, True])
def test_connect_identifies_every_instrument_in_slot_order(make_library, thread_safe):
    lib = make_library(thread_safe=thread_safe, virtual=ALL_TYPES)
    devices = lib.connect()
    assert [d.slot for d in devices] == list(range(6))
    assert [d.type_code for d in devices] == [0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x71C0, 0x72A3]
    assert lib.devices == devices
    for dev in devices:
        record = raw_record(dev.slot)
        assert dev.name == record.DeviceName.decode("latin-1")
        assert dev.firmware == "%d.%02X" % (record.FirmwareVersion >> 8,
                                           record.FirmwareVersion & 0xFF)
        assert dev.channel_counts == (record.ChannelCountA, record.ChannelCountB,
                                      record.ChannelCountC, record.ChannelCountD)
        assert dev.series_support == bool(record.SeriesSupport)
        takt = ctypes.c_float()
        assert raw.NorvakLib_GetDeviceTakt(dev.slot, byref(takt)) == raw.NORVAKLIB_OK
        assert dev.takt == takt.value
    assert (devices[0].name, devices[0].firmware) == ("NORVAK DL 7140", "1.04")
    assert (devices[2].name, devices[2].firmware) == ("NORVAK LAB A4D0", "3.05")


def test_no_virtual_instruments_means_none_found(make_library):
    lib = make_library(virtual="")
    with pytest.raises(nl.NorvakConnectionError) as caught:
        lib.connect()
    assert caught.value.code == raw.NORVAKLIB_E_NO_INSTRUMENT


def test_online_channels_decode_the_instrument_texts(make_library):
    dev = make_library(virtual="7140").connect()[0]
    channels = dev.online_channels()
    config = raw.OnlineChannelConfiguration()
    assert raw.NorvakLib_GetOnlineChannelConfiguration(0, byref(config)) == raw.NORVAKLIB_OK
    expected = []
    for i in range(32):
        entry = config.Channels[i]
        if entry.ChannelMask == 0:
            break
        assert entry.ChannelMask == 1 << i
        expected.append(nl.Channel(i, entry.Name.decode("latin-1"), entry.Unit.decode("latin-1")))
    assert channels == expected
    # The instrument's 8-bit degree sign reads as "\u00b0".
    assert any(c.unit == "\u00b0C" for c in channels)


def test_actual_values_by_channel_name(make_library):
    dev = make_library(virtual="93B0").connect()[0]
    names = [c.name for c in dev.online_channels()]
    # Names in any case and entries, in any order: the values come in ascending order.
    values = dev.actual([names[2].lower(), names[0], 1])
    assert list(values) == names[:3]
    assert all(isinstance(v, float) for v in values.values())
    everything = dev.actual()
    assert list(everything) == [c.name for c in dev.online_channels()]


@pytest.mark.parametrize("interval_ms,records", [(100, 4), (10, 25), (5, 600)])
def test_stream_delivers_records_by_channels(make_library, value_form, interval_ms, records):
    dev = make_library(virtual="93B0").connect()[0]
    got = 0
    times = []
    with dev.stream([0, 1, 3], interval_ms=interval_ms, records=records) as stream:
        for t, block in stream:
            times.append(t)
            assert len(block) >= 1
            if value_form == "numpy":
                assert block.dtype.name == "float32" and block.shape[1] == 3
            else:
                assert isinstance(block, list) and all(len(row) == 3 for row in block)
            assert t == pytest.approx(got * interval_ms / 1000.0)
            got += len(block)
    assert got == records
    assert times == sorted(times)
    assert online_mode_off(0)


def test_stream_for_seconds_counts_records_by_the_interval(make_library):
    dev = make_library(virtual="7140").connect()[0]
    got = sum(len(block) for _, block in dev.stream([0], interval_ms=100, seconds=0.5))
    assert got == 5


def test_memory_parameters_recording_and_series(make_library, value_form):
    dev = make_library(virtual="7140").connect()[0]
    assert dev.memory.status() is None
    before = len(dev.series())
    dev.memory.parameters = {"channels": [0, 2], "scan_interval_us": 100000, "memory_time_s": 30}
    settings = dev.memory.parameters
    assert (settings.channels, settings.scan_interval_us, settings.memory_time_s) == \
        ([0, 2], 100000, 30)
    record = raw.MemoryParameters()
    assert raw.NorvakLib_GetMemoryParameter(0, byref(record)) == raw.NORVAKLIB_OK
    assert record.MemoryChannelMask == 0b101 and record.ScanInterval == 100000
    number = record_series(dev, 1.2, channels=(0, 2))
    assert dev.memory.status() is None
    series = dev.series()
    assert len(series) == before + 1
    s = series[number]
    assert s.number == number and s.records >= 10 and s.interval == pytest.approx(0.1)
    assert [c.number for c in s.channels] == [0, 2]
    assert [c.title for c in s.channels] == [c.title for c in dev.download(number).series.channels]
    dev.memory.delete(number)
    assert len(dev.series()) == before


def test_memory_status_while_recording(make_library):
    dev = make_library(virtual="7140").connect()[0]
    dev.memory.parameters = {"channels": [0], "scan_interval_us": 100000, "memory_time_s": 30}
    dev.memory.start()
    status = ctypes.c_uint16()
    assert raw.NorvakLib_GetMemoryStatus(0, byref(status)) == raw.NORVAKLIB_OK
    assert status.value != 0xFFFF and dev.memory.status() == status.value
    dev.memory.stop()
    assert dev.memory.status() is None


def test_download_progress_reports_each_block(make_library):
    dev = make_library(virtual="7140").connect()[0]
    number = record_series(dev, 1.5, channels=(0, 1, 2, 3), interval_us=10000)
    calls = []
    recording = dev.download(number, progress=lambda done, total: calls.append((done, total)))
    total = len(recording)
    assert total > 100
    # 4 channels of 4 bytes in a 1000-byte send buffer: 62 records a block.
    assert calls == [(min(total, k * 62), total) for k in range(1, (total + 61) // 62 + 1)]
    assert recording.times[1] == pytest.approx(0.01)


def test_channel_settings_read_and_programmed(make_library):
    dev = make_library(virtual="93B0").connect()[0]
    settings = dev.channel(1)
    params = raw.ChannelParameters()
    assert raw.NorvakLib_GetChannelParameter2(0, 1, byref(params)) == raw.NORVAKLIB_OK
    assert settings["Unit"] == params.Unit.decode("latin-1")
    assert settings["RangeHigh"] == params.RangeHigh
    assert "can" not in settings
    dev.set_channel(1, Description="from python", RangeHigh=5.0)
    changed = dev.channel(1)
    assert changed["Description"] == "from python" and changed["RangeHigh"] == 5.0
    assert changed["Unit"] == settings["Unit"]
    with pytest.raises(nl.NorvakArgumentError) as caught:
        dev.set_channel(1, Description="x" * 20)  # 19 characters and the zero byte at most
    assert caught.value.code == raw.NORVAKLIB_E_PARAMETER
    with pytest.raises(nl.NorvakArgumentError):
        dev.set_channel(1, NoSuchField=1)
    assert dev.channel(1)["Description"] == "from python"


def test_filters_read_and_written(make_library):
    lib = make_library(virtual="93B0,7140")
    dev, other = lib.connect()
    filters = dev.filters
    record = raw.FilterParameters()
    assert raw.NorvakLib_GetFilterParameter(0, byref(record)) == raw.NORVAKLIB_OK
    assert filters["AverageFilter"] == list(record.AverageFilter)
    average = list(filters["AverageFilter"])
    average[0] = average[1]
    dev.filters = {"AverageFilter": average}
    assert dev.filters["AverageFilter"] == average
    with pytest.raises(nl.NorvakChannelError) as caught:
        other.filters
    assert caught.value.code == raw.NORVAKLIB_E_NO_FILTER


def test_refresh_reports_the_value_byte(make_library):
    dev = make_library(virtual="93B0").connect()[0]
    value = dev.refresh()
    result = ctypes.c_uint64()
    assert raw.NorvakLib_AXSR_Refresh(0, byref(result)) == raw.NORVAKLIB_OK
    assert value == result.value and 0 <= value <= 255


def firmware_file(path, version="2.10", size=3000):
    image = bytes((3 + 7 * i) & 0xFF for i in range(16)) + b"_QV_DeviceKennung:KR7140"
    image += b"\x0b" * 8 + b"_QV_Version:" + version.encode() + b"\0"
    image += bytes((29 + 7 * i) & 0xFF for i in range(size - len(image)))
    path.write_bytes(image)
    return path


def test_firmware_update_goes_through_its_phases(make_library, tmp_path):
    lib = make_library(virtual="7140")
    lib.virtual_timing(clock_scale=20)
    dev = lib.connect()[0]
    path = firmware_file(tmp_path / "update.bin")
    assert nl.firmware_version_of(path) == "2.10"
    phases = []
    dev.update_firmware(path, progress=lambda phase, percent: phases.append((phase, percent)),
                        poll_s=0.005)
    order = [p for i, (p, _) in enumerate(phases) if i == 0 or phases[i - 1][0] != p]
    assert order[0] == "transfer" and order[-1] == "done" and "flash" in order
    assert all(0 <= percent <= 100 for _, percent in phases)
    assert dev.firmware == "2.10" and raw_record(0).FirmwareVersion == 0x0210


def test_firmware_update_cancelled_by_ctrl_c(make_library, tmp_path):
    lib = make_library(virtual="7140")
    dev = lib.connect()[0]
    path = firmware_file(tmp_path / "big.bin", size=200000)

    def progress(phase, percent):
        if phase == "transfer":
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        dev.update_firmware(path, progress=progress)
    status, percent = ctypes.c_uint32(), ctypes.c_uint16()
    assert raw.NorvakLib_GetFirmwareUpdateStatus(0, byref(status), byref(percent)) == \
        raw.NORVAKLIB_E_NO_UPDATE_RUNNING
    assert status.value == raw.NORVAKLIB_UPDATE_CANCELED
    assert dev.firmware == "1.04" and raw_record(0).FirmwareVersion == 0x0104


def error_cases():
    def bad_rate(lib):
        lib.devices[0].stream([0], interval_ms=15, records=3)

    def bad_channel(lib):
        lib.devices[0].stream(["Z9"])

    def bad_series(lib):
        lib.devices[0].download(200)

    def bad_memory_channel(lib):
        lib.devices[0].memory.parameters = {"channels": []}

    def no_update(lib):
        lib.devices[1].update_firmware("/nonexistent/firmware.bin")

    def invalid_file(lib, tmp_path):
        (tmp_path / "junk.bin").write_bytes(b"no version here" * 100)
        nl.firmware_version_of(tmp_path / "junk.bin")

    return [
        (bad_rate, nl.NorvakOnlineError, raw.NORVAKLIB_E_ONLINE_RATE, "NorvakLib_StartOnlineModeEx"),
        (bad_channel, nl.NorvakArgumentError, raw.NORVAKLIB_E_ONLINE_CHANNEL, "channels"),
        (bad_series, nl.NorvakSeriesError, raw.NORVAKLIB_E_SERIES_NUMBER, "download"),
        (bad_memory_channel, nl.NorvakMemoryError, raw.NORVAKLIB_E_MEMORY_CHANNEL,
         "NorvakLib_SetMemoryParameter"),
        (no_update, nl.NorvakFirmwareError, raw.NORVAKLIB_E_UPDATE_NOT_SUPPORTED,
         "NorvakLib_StartFirmwareUpdate"),
        (invalid_file, nl.NorvakFirmwareError, raw.NORVAKLIB_E_FIRMWARE_FILE_INVALID,
         "NorvakLib_GetFirmwareVersionFromFile"),
    ]


@pytest.mark.parametrize("action,cls,code,function", error_cases(),
                         ids=[c[0].__name__ for c in error_cases()])
def test_failing_calls_raise_with_code_and_library_text(make_library, tmp_path, action, cls,
                                                        code, function):
    lib = make_library(virtual="7140,93B0")
    lib.connect()
    with pytest.raises(cls) as caught:
        if action.__code__.co_argcount == 2:
            action(lib, tmp_path)
        else:
            action(lib)
    error = caught.value
    assert (error.code, error.function) == (code, function)
    if function.startswith("Norvak"):
        assert error.text == raw.NorvakLib_GetErrorText(code, 199).decode("latin-1")
        assert str(error) == f"{function}: {error.text} (0x{code:08X})"
    assert online_mode_off(0)


def test_every_code_has_its_group_and_text():
    groups = {0x00: nl.NorvakArgumentError, 0x10: nl.NorvakConnectionError,
              0x20: nl.NorvakOnlineError, 0x30: nl.NorvakSeriesError,
              0x50: nl.NorvakChannelError, 0x60: nl.NorvakChannelError,
              0x70: nl.NorvakMemoryError, 0x80: nl.NorvakChannelError,
              0x90: nl.NorvakMemoryError, 0xA0: nl.NorvakFirmwareError}
    codes = [v for k, v in vars(raw).items() if k.startswith("NORVAKLIB_E_")]
    assert len(codes) > 80
    for code in codes:
        cls = nl.error_class(code)
        expected = groups.get(code & 0xF0)
        if code == raw.NORVAKLIB_E_PARAMETER:
            expected = nl.NorvakArgumentError
        elif code & 0xF0 == 0x40 or code == raw.NORVAKLIB_E_USB_INIT:
            expected = nl.NorvakConnectionError
        assert cls is expected, hex(code)
        text = nl.error_text(code)
        assert text and text == raw.NorvakLib_GetErrorText(code, 199).decode("latin-1"), hex(code)
    # Statuses are not errors.
    for status in (raw.NORVAKLIB_OK,):
        assert nl.errors.check(status, "x") == status


def test_one_library_at_a_time_and_bad_virtual_types(make_library):
    make_library(virtual="7140")
    with pytest.raises(nl.NorvakArgumentError) as caught:
        nl.Library(virtual="93B0")
    assert caught.value.code == raw.NORVAKLIB_E_NOT_INITIALIZED
    # The open session kept its instruments.
    count = ctypes.c_uint16()
    assert raw.NorvakLib_Connect(0) == raw.NORVAKLIB_OK
    assert raw.NorvakLib_GetNumberOfDevices(byref(count)) == raw.NORVAKLIB_OK
    assert count.value == 1 and raw_record(0).TypeCode == 0x7140


@pytest.mark.parametrize("types", ["1234", "7140,", "7140,7140,7140,7140,7140,7140,7140"])
def test_bad_virtual_types_are_refused_before_the_session_opens(types):
    with pytest.raises(nl.NorvakArgumentError) as caught:
        nl.Library(virtual=types)
    assert caught.value.code == raw.NORVAKLIB_E_PARAMETER
    assert caught.value.function == "NorvakSim_Install"
    with nl.Library(virtual="A4D0") as lib:  # nothing was left open
        assert lib.connect()[0].type_code == 0xA4D0


def test_closing_disconnects_and_closes(make_library):
    lib = make_library(virtual="7140")
    dev = lib.connect()[0]
    stream = dev.stream([0], interval_ms=100)
    lib.close()
    assert raw.NorvakLib_Close() == raw.NORVAKLIB_E_NOT_OPEN
    stream.close()  # online mode already ended with the disconnect: nothing to do


def test_float_text_is_the_shortest_round_trip():
    for value in (0.31410003, 1e-06, 0.1, 123456.78, -2.5, 0.0):
        f32 = struct.unpack("<f", struct.pack("<f", value))[0]
        text = nl.float_text(f32)
        assert struct.pack("<f", float(text)) == struct.pack("<f", f32)
    assert nl.float_text(struct.unpack("<f", struct.pack("<f", 0.31410003))[0]) == "0.31410003"
    assert nl.float_text(struct.unpack("<f", struct.pack("<f", 1e-06))[0]) == "1e-06"


def test_float_text_equals_the_tool_text():
    """The norvak tool's text of every float (the shortest round trip, plain or with an
    exponent, whichever is shorter): the two print the same values alike."""
    import os
    import random
    import subprocess
    reference = os.environ.get("NORVAK_FLOAT_TEXT_REFERENCE")
    if reference is None:
        pytest.skip("NORVAK_FLOAT_TEXT_REFERENCE is not set (ctest sets it)")
    values = [1560.0, 1e7, 12345678.0, 123456789.0, 1e-4, 1e-5, 0.001, 100.0, 1e16, 3e38,
              1e-45, 1.5e-7, 50.03, -0.0, 0.0, float("inf"), float("-inf")]
    values += [float(10 ** e) for e in range(-12, 13)] + [-(2.0 ** e) for e in range(-30, 31)]
    values += [float(n) for n in range(0, 100000, 37)]
    rng = random.Random(7140)
    values += [struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0]
               for _ in range(20000)]
    values = [v for v in values if v == v]  # nan has many bit patterns: "nan" for each
    bits = [struct.unpack("<I", struct.pack("<f", v))[0] for v in values]
    f32 = [struct.unpack("<f", struct.pack("<I", b))[0] for b in bits]
    expected = subprocess.run([reference], input="".join(f"{b:08x}\n" for b in bits),
                              capture_output=True, text=True, check=True,
                              timeout=120).stdout.splitlines()
    got = [nl.float_text(v) for v in f32]
    differing = [(f"{b:08x}", e, g) for b, e, g in zip(bits, expected, got) if e != g]
    assert len(expected) == len(values) and differing == [], differing[:20]


def test_raw_layer_ports_c_code_with_an_event_handler(make_library):
    """The raw functions as a C host calls them, with a Python event handler that the
    library calls on its acquisition thread."""
    import threading
    make_library(virtual="7140", test_signals=True)
    assert raw.NorvakLib_Connect(0) == raw.NORVAKLIB_OK
    record = raw.DeviceParameterRecord()
    assert raw.NorvakLib_GetDeviceParameter(0, ctypes.byref(record)) == raw.NORVAKLIB_OK
    config = raw.OnlineChannelConfiguration()
    assert raw.NorvakLib_GetOnlineChannelConfiguration(0, ctypes.byref(config)) == raw.NORVAKLIB_OK
    received = []
    enough = threading.Event()

    def on_values(count, values):
        received.extend(values[i] for i in range(2 * count))
        if len(received) >= 20:
            enough.set()

    handler = raw.OnlineEventHandler(on_values)  # kept alive until the stop below
    assert raw.NorvakLib_StartOnlineMode(0, 0b11, 10, None, handler) == raw.NORVAKLIB_OK
    try:
        assert enough.wait(10)
    finally:
        assert raw.NorvakLib_StopOnlineMode(0) == raw.NORVAKLIB_OK
    after = len(received)
    # Test signals: both channels read the same function of the record number.
    assert received[0::2][:10] == received[1::2][:10]
    assert len(received) == after  # no call after the stop returned
    buffer = (ctypes.c_uint8 * 4)()
    assert raw.NorvakLib_FloatToBuffer(buffer, 1.5) == raw.NORVAKLIB_OK
    assert bytes(buffer) == struct.pack("<f", 1.5)
    assert raw.NorvakLib_BufferToFloat(buffer) == 1.5
