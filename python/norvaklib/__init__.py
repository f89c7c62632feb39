"""norvaklib: NorvakLib, the library for NorvakLib data-logging instruments, from Python.

The Pythonic layer::

    import norvaklib as nl
    with nl.Library(virtual="7140,93B0") as lib:   # thread-safe unless thread_safe=False
        for dev in lib.connect():
            print(dev.slot, dev.name, hex(dev.type_code), dev.firmware)

and the library's C functions one to one in :mod:`norvaklib.raw` (``raw.NorvakLib_Open``
and the rest, with the records as ``ctypes.Structure`` types).

The shared library is loaded on import; see :mod:`norvaklib._loader` for where it is
looked for (``NORVAKLIB_LIBRARY`` first).
"""

import sys as _sys


def _run_as_command() -> bool:
    """Whether this import is `python -m norvaklib` looking for its __main__."""
    argv = list(getattr(_sys, "orig_argv", []))
    return _sys.argv[:1] == ["-m"] and any(
        a == "-m" and b in ("norvaklib", "norvaklib.__main__") for a, b in zip(argv, argv[1:]))


try:
    from . import raw
except ImportError as _error:
    if _run_as_command():  # the command line says where it looked, without a traceback
        _sys.stderr.write(f"{_error}\n")
        raise SystemExit(1)
    raise
from ._api import (Channel, Device, Library, Memory, MemorySettings, Recording, Series,
                   SeriesChannel, Trigger, firmware_text, firmware_version_of, float_text,
                   numpy_enabled)
from ._stream import Stream
from ._version import __version__
from .errors import (NorvakArgumentError, NorvakChannelError, NorvakClosedError,
                     NorvakConnectionError, NorvakError, NorvakFirmwareError, NorvakMemoryError,
                     NorvakOnlineError, NorvakSeriesError, NorvakTypeError, error_class,
                     error_text)

__all__ = [
    "raw", "Library", "Device", "Memory", "Stream", "Channel", "Series", "SeriesChannel",
    "Recording", "MemorySettings", "Trigger", "firmware_version_of", "firmware_text",
    "float_text", "numpy_enabled", "NorvakError", "NorvakArgumentError", "NorvakConnectionError",
    "NorvakOnlineError", "NorvakSeriesError", "NorvakChannelError", "NorvakMemoryError",
    "NorvakFirmwareError", "NorvakTypeError", "NorvakClosedError", "error_class", "error_text",
    "__version__",
]
