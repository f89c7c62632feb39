"""Shared fixtures of the Python package's tests.

ctest runs them with the built libraries named in NORVAKLIB_LIBRARY / NORVAKSIM_LIBRARY
and the other NORVAK_* variables (see CMakeLists.txt). Run as `python3 -m pytest
tests/python` from a checkout, they find the build themselves: NORVAK_BUILD_DIR, else
build/native of the checkout; without a build every test is skipped with the reason."""

import ctypes
import os
import shutil
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("NORVAK_SOURCE_DIR", Path(__file__).resolve().parents[2]))


def _cache_value(build: Path, name: str):
    """A variable of the build's CMakeCache.txt, if it is there."""
    try:
        for line in (build / "CMakeCache.txt").read_text(errors="replace").splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return None


def _find_build():
    """Sets what ctest sets from the build it finds; the reason for skipping, or None."""
    if os.environ.get("NORVAKLIB_LIBRARY"):
        return None  # told by ctest (or by hand)
    build = Path(os.environ.get("NORVAK_BUILD_DIR", SOURCE_DIR / "build" / "native"))
    library, sim = build / "libNorvakLib.so", build / "libNorvakSim.so"
    if not library.is_file() or not sim.is_file():
        return (f"no build with libNorvakLib.so and libNorvakSim.so in {build} (`cmake --preset "
                f"native -G Ninja && cmake --build build/native`, or set NORVAK_BUILD_DIR)")
    found = {
        "NORVAKLIB_LIBRARY": library, "NORVAKSIM_LIBRARY": sim, "NORVAK_BUILD_DIR": build,
        "NORVAK_SOURCE_DIR": SOURCE_DIR, "NORVAK_INCLUDE_DIR": SOURCE_DIR / "include",
        "NORVAK_STREAM_REFERENCE": build / "tests" / "python" / "stream_reference",
        "NORVAK_FLOAT_TEXT_REFERENCE": build / "tests" / "python" / "float_text_reference",
        "NORVAK_C_COMPILER": _cache_value(build, "CMAKE_C_COMPILER"),
        "NORVAK_CMAKE": _cache_value(build, "CMAKE_COMMAND") or shutil.which("cmake"),
    }
    for name, value in found.items():
        if value is not None and (not name.endswith("_REFERENCE") or Path(value).is_file()):
            os.environ.setdefault(name, str(value))
    paths = [str(SOURCE_DIR / "python"), str(Path(__file__).resolve().parent)]
    os.environ["PYTHONPATH"] = os.pathsep.join(
        paths + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    for path in reversed(paths):
        if path not in sys.path:
            sys.path.insert(0, path)
    return None


NO_BUILD = _find_build()

if NO_BUILD is not None:
    # The test files import the package, which cannot load without the libraries: each
    # file stands for one skipped test instead of being imported.
    class _NeedsABuild(pytest.Item):
        def runtest(self):
            pytest.skip(NO_BUILD)

        def reportinfo(self):
            return self.path, 0, "the Python package tests"

    class _WithoutABuild(pytest.File):
        def collect(self):
            yield _NeedsABuild.from_parent(self, name="needs_a_build")

    @pytest.hookimpl(tryfirst=True)
    def pytest_pycollect_makemodule(module_path, parent):
        return _WithoutABuild.from_parent(parent, path=module_path)
else:
    import norvaklib as nl
    from norvaklib import _values, raw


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
