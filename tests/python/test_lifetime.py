"""Lifetimes and errors: a Library that is dropped, collected or left open at exit closes
itself; what came from a session or a connection refuses once it has ended, instead of
talking to whatever is open then; every error carries its code, text and call, is the
Python exception a user expects, and pickles."""

import concurrent.futures
import gc
import pickle
import subprocess

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import PYTHON, child_env, online_mode_off


def test_a_dropped_library_closes_itself():
    nl.Library(virtual="7140").connect()  # as a notebook cell that is run again
    gc.collect()
    with nl.Library(virtual="93B0") as lib:
        assert lib.connect()[0].type_code == 0x93B0


def test_a_library_in_a_reference_cycle_is_collected_for_the_next_one():
    lib = nl.Library(virtual="7140")
    lib.devices_kept = lib.connect()  # devices refer to the Library: a cycle
    lib.me = lib
    del lib
    with nl.Library(virtual="A4D0") as lib:
        assert lib.connect()[0].type_code == 0xA4D0


def test_an_open_library_is_found_and_closed_with_current(make_library):
    assert nl.Library.current() is None
    lib = make_library(virtual="7140")
    assert nl.Library.current() is lib
    with pytest.raises(nl.NorvakArgumentError, match="Library.current"):
        nl.Library(virtual="7140")
    nl.Library.current().close()
    assert nl.Library.current() is None and lib.closed
    make_library(virtual="93B0")


def test_a_library_left_open_at_exit_closes_itself():
    # The check is registered before the Library exists, so it runs after its close.
    script = (
        "import atexit, ctypes\n"
        "import norvaklib as nl\n"
        "from norvaklib import raw\n"
        "atexit.register(lambda: print(hex(raw.NorvakLib_Close()), flush=True))\n"
        "lib = nl.Library(virtual='7140')\n"
        "dev = lib.connect()[0]\n"
        "stream = dev.stream([0], interval_ms=10)\n"
        "next(stream)\n"
        "print('streaming', flush=True)\n")
    run = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=60,
                         env=child_env())
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["streaming", hex(raw.NORVAKLIB_E_NOT_OPEN)]


def stale_calls():
    return [
        ("takt", lambda d: d.takt),
        ("online_channels", lambda d: d.online_channels()),
        ("select_channels", lambda d: d.select_channels(None)),
        ("actual", lambda d: d.actual()),
        ("stream", lambda d: d.stream([0], records=1)),
        ("series", lambda d: d.series()),
        ("download", lambda d: d.download(0)),
        ("channel", lambda d: d.channel(0)),
        ("set_channel", lambda d: d.set_channel(0, RangeHigh=1.0)),
        ("filters", lambda d: d.filters),
        ("refresh", lambda d: d.refresh()),
        ("memory.status", lambda d: d.memory.status()),
        ("memory.parameters", lambda d: d.memory.parameters),
        ("memory.delete", lambda d: d.memory.delete()),
        ("memory.start", lambda d: d.memory.start()),
    ]


@pytest.mark.parametrize("name,call", stale_calls(), ids=[c[0] for c in stale_calls()])
def test_a_device_of_a_closed_session_never_reaches_the_next_one(name, call):
    old = nl.Library(virtual="7140")
    stale = old.connect()[0]
    old.close()
    with nl.Library(virtual="93B0") as lib:
        new = lib.connect()[0]
        before = new.memory.parameters, new.series_names()
        with pytest.raises(nl.NorvakClosedError) as caught:
            call(stale)
        assert isinstance(caught.value, ValueError)
        assert "the Library is closed" in str(caught.value)
        assert caught.value.code == raw.NORVAKLIB_E_NOT_INITIALIZED
        assert stale.name == "NORVAK DL 7140"  # what it read stays readable
        # The new session's instrument is as it was and is not online.
        assert (new.memory.parameters, new.series_names()) == before
        assert online_mode_off(0)


@pytest.mark.parametrize("end", ["disconnect", "connect again"])
def test_the_devices_of_an_ended_connection_refuse(make_library, end):
    lib = make_library(virtual="7140,93B0")
    old = lib.connect()
    if end == "disconnect":
        lib.disconnect()
    else:
        lib.disconnect()
        fresh = lib.connect()
        assert fresh[1].actual()  # the new devices work
    for dev in old:
        with pytest.raises(nl.NorvakClosedError, match="connection this came from has ended"):
            dev.actual()


def test_library_calls_after_close_say_it_is_closed(make_library):
    lib = make_library(virtual="7140")
    lib.close()
    for call in (lambda: lib.connect(), lambda: lib.disconnect(),
                 lambda: lib.virtual_timing(clock_scale=2)):
        with pytest.raises(nl.NorvakClosedError, match="the Library is closed"):
            call()
    lib.close()  # again: nothing to do


def test_a_stream_of_a_closed_library_ends_with_a_closed_error(make_library):
    lib = make_library(virtual="7140")
    stream = lib.connect()[0].stream([0], interval_ms=10)
    next(stream)
    lib.close()
    with pytest.raises(nl.NorvakClosedError):
        next(stream)
    stream.close()  # after the end: nothing to do


@pytest.mark.parametrize("into_array", [False, True])
@pytest.mark.parametrize("end,text", [("disconnect", "the connection this came from has ended"),
                                      ("close", "the Library is closed")])
def test_a_stream_whose_connection_ended_says_so_whichever_way_it_reads(make_library, into_array,
                                                                       end, text):
    """The stream's own reader and the one into the caller's array both refuse after the
    connection ended, and the stream is over: close() then has nothing to stop."""
    import array
    lib = make_library(virtual="7140")
    out = array.array("f", [0.0]) * 100000 if into_array else None
    stream = lib.connect()[0].stream([0], interval_ms=10, out=out)
    next(stream)
    getattr(lib, end)()
    with pytest.raises(nl.NorvakClosedError, match=text):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)
    stream.close()


def error_samples():
    return [
        nl.NorvakOnlineError(raw.NORVAKLIB_E_ONLINE_ACTIVE, "NorvakLib_StartOnlineModeEx"),
        nl.NorvakArgumentError(raw.NORVAKLIB_E_PARAMETER, "stream", "records must be 1 to 9"),
        nl.NorvakTypeError(raw.NORVAKLIB_E_PARAMETER, "channel", "number must be an integer"),
        nl.NorvakClosedError(raw.NORVAKLIB_E_NOT_INITIALIZED, "actual", "the Library is closed"),
        nl.NorvakFirmwareError(raw.NORVAKLIB_UPDATE_CANCELED, "firmware update", "cancelled"),
        nl.NorvakError(0xE00000FF, "x", "unknown"),
    ]


@pytest.mark.parametrize("error", error_samples(), ids=[type(e).__name__ for e in error_samples()])
def test_errors_pickle_with_their_code_text_and_function(error):
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert (copy.code, copy.text, copy.function, str(copy)) == \
        (error.code, error.text, error.function, str(error))


def raise_online_active():
    raise nl.NorvakOnlineError(raw.NORVAKLIB_E_ONLINE_ACTIVE, "NorvakLib_StartOnlineModeEx")


def test_an_error_crosses_a_process_pool():
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(nl.NorvakOnlineError) as caught:
            pool.submit(raise_online_active).result(timeout=60)
    assert caught.value.code == raw.NORVAKLIB_E_ONLINE_ACTIVE
    assert caught.value.text == nl.error_text(raw.NORVAKLIB_E_ONLINE_ACTIVE)
    assert caught.value.function == "NorvakLib_StartOnlineModeEx"


def test_the_error_kinds_are_the_python_ones():
    assert issubclass(nl.NorvakTypeError, TypeError) and issubclass(nl.NorvakTypeError,
                                                                    nl.NorvakError)
    assert issubclass(nl.NorvakArgumentError, ValueError)
    assert issubclass(nl.NorvakClosedError, ValueError) and issubclass(nl.NorvakClosedError,
                                                                       nl.NorvakError)
