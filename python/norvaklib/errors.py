"""The exceptions of norvaklib: every failing result code of the library raises one, and
so does an argument the package refuses before the library sees it.

``NorvakError`` carries the result code (``.code``), the text of the failure
(``.text``: the library's own text for the code, or what the package found wrong) and
the call that failed (``.function``). Its subclasses group the codes as the library
does; catch ``NorvakError`` for all of them. The argument errors are also the Python
exceptions a Python user expects: ``NorvakArgumentError`` is a ``ValueError``,
``NorvakTypeError`` a ``TypeError``, ``NorvakClosedError`` (a call on a closed Library
or on what came from it) a ``ValueError`` as for a closed file. Every one pickles, so
it crosses a process pool.
"""

from __future__ import annotations

import ctypes
from typing import Any, Dict, Tuple, Type

from . import _codes


def error_text(code: int) -> str:
    """The library's text of result `code` ("" for a code it does not know)."""
    from . import raw  # raw declares its functions with these exceptions

    buffer = ctypes.create_string_buffer(256)
    raw.NorvakLib_GetErrorTextE(code & 0xFFFFFFFF, buffer, len(buffer))
    return buffer.value.decode("latin-1")


class NorvakError(Exception):
    """A call into the library returned a failing result code, or the package refused an
    argument before the call."""

    def __init__(self, code: int, function: str = "", text: str = "") -> None:
        self.code = code
        self.function = function
        self.text = text or error_text(code)
        where = f"{function}: " if function else ""
        super().__init__(f"{where}{self.text} (0x{code:08X})")

    def __reduce__(self) -> Tuple[Any, ...]:
        # The text goes along, so that unpickling needs no library call.
        return type(self), (self.code, self.function, self.text)


class NorvakArgumentError(NorvakError, ValueError):
    """The library or an argument: buffer sizes, slot indexes, parameters, session state,
    and the values the package refuses (out of range, NaN, negative counts)."""


class NorvakTypeError(NorvakError, TypeError):
    """An argument of the wrong type (a text where a number is meant, a float where an
    integer is), refused before the library sees it."""


class NorvakClosedError(NorvakArgumentError):
    """A call on a Library that is closed, or on a Device, Stream or Memory of a session
    or connection that has ended."""


class NorvakConnectionError(NorvakError):
    """Instruments and their connection: not found, not identified, no answer, busy."""


class NorvakOnlineError(NorvakError):
    """Online measurement: rates, channels, starts."""


class NorvakSeriesError(NorvakError):
    """Stored series of measurement."""


class NorvakChannelError(NorvakError, ValueError):
    """Channel settings, CAN definitions and input filters the instrument refuses."""


class NorvakMemoryError(NorvakError):
    """The recording memory: its parameters and the recording itself."""


class NorvakFirmwareError(NorvakError):
    """Firmware files and the firmware update."""


# The group of each code by its second-lowest hex digit, except where a code of one
# range belongs to another group.
_BY_RANGE: Dict[int, Type[NorvakError]] = {
    0x00: NorvakArgumentError,
    0x10: NorvakConnectionError,
    0x20: NorvakOnlineError,
    0x30: NorvakSeriesError,
    0x40: NorvakConnectionError,
    0x50: NorvakChannelError,
    0x60: NorvakChannelError,
    0x70: NorvakMemoryError,
    0x80: NorvakChannelError,
    0x90: NorvakMemoryError,
    0xA0: NorvakFirmwareError,
}
_BY_CODE: Dict[int, Type[NorvakError]] = {
    _codes.NORVAKLIB_E_PARAMETER: NorvakArgumentError,
    _codes.NORVAKLIB_E_USB_INIT: NorvakConnectionError,
}


def error_class(code: int) -> Type[NorvakError]:
    """The exception class that stands for result `code`."""
    if code in _BY_CODE:
        return _BY_CODE[code]
    if code & 0xFFFFFF00 == 0xE0000000:
        return _BY_RANGE.get(code & 0xF0, NorvakError)
    return NorvakError


def check(code: int, function: str) -> int:
    """Returns `code` when it is a success; raises the code's NorvakError otherwise."""
    if code == _codes.NORVAKLIB_OK:
        return code
    raise error_class(code)(code, function)
