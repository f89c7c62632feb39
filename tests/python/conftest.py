"""Shared fixtures of the Python package's tests. ctest runs them with the built
libraries named in NORVAKLIB_LIBRARY / NORVAKSIM_LIBRARY (see CMakeLists.txt)."""

import ctypes
import os
import sys
from pathlib import Path

import pytest

import norvaklib as nl
from norvaklib import _values, raw

SOURCE_DIR = Path(os.environ.get("NORVAK_SOURCE_DIR", Path(__file__).resolve().parents[2]))


@pytest.fixture
def make_library():
    """Opens Library objects and makes sure each is closed at the end of the test."""
    opened = []

    def make(*args, **kwargs):
        lib = nl.Library(*args, **kwargs)
        opened.append(lib)
        return lib

    yield make
    for lib in opened:
        lib.close()


@pytest.fixture(params=["numpy", "lists"])
def value_form(request, monkeypatch):
    """Runs a test once with numpy arrays and once with lists of tuples."""
    if request.param == "numpy":
        pytest.importorskip("numpy")
    else:
        monkeypatch.setattr(_values, "_np", None)
    return request.param


def online_mode_off(slot: int) -> bool:
    """The channel list is refused while online mode runs, so reading it shows whether
    online mode is off."""
    config = raw.OnlineChannelConfiguration()
    code = raw.NorvakLib_GetOnlineChannelConfiguration(slot, ctypes.byref(config))
    assert code in (raw.NORVAKLIB_OK, raw.NORVAKLIB_E_ONLINE_ACTIVE), hex(code)
    return code == raw.NORVAKLIB_OK


def as_rows(values):
    """Values of either form as a list of tuples of float32 bit patterns."""
    import struct
    rows = []
    for row in values:
        rows.append(tuple(struct.unpack("<I", struct.pack("<f", float(v)))[0] for v in row))
    return rows


def record_series(dev, seconds: float = 1.5, channels=(0, 1, 2), interval_us: int = 100000):
    """Makes a recording on the virtual instrument and returns the series' number."""
    import time
    dev.memory.parameters = {"channels": list(channels), "scan_interval_us": interval_us,
                             "memory_time_s": 60, "pretrigger": 0, "trigger_link": 0,
                             "trigger1": nl.Trigger(), "trigger2": nl.Trigger()}
    dev.memory.start()
    time.sleep(seconds)
    dev.memory.stop()
    return len(dev.series_names()) - 1


def child_env(**changes):
    """The environment of a child Python: this one's with `changes` (None removes)."""
    env = dict(os.environ)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


PYTHON = sys.executable
