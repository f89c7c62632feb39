"""The checks of the Pythonic layer's arguments, made before ctypes sees them: ctypes cuts
an integer down to its C type without a word (-1 becomes 255 in a uint8_t), so every
number is held against the C type it becomes and against what it means. A wrong type
raises NorvakTypeError (a TypeError), a value out of range NorvakArgumentError (a
ValueError); both name the parameter and what it takes.
"""

from __future__ import annotations

import math
import os
from typing import Any, Optional

from ._codes import NORVAKLIB_E_PARAMETER
from .errors import NorvakArgumentError, NorvakTypeError

U8 = 0xFF
U16 = 0xFFFF
U32 = 0xFFFFFFFF
U64 = 0xFFFFFFFFFFFFFFFF


def _type_error(function: str, name: str, wanted: str, value: Any) -> NorvakTypeError:
    return NorvakTypeError(NORVAKLIB_E_PARAMETER, function,
                           f"{name} must be {wanted}, not {type(value).__name__}")


def integer(value: Any, name: str, low: int, high: int, function: str) -> int:
    """`value` as an int within low..high. numpy's integers are integers; bool, float and
    text are not."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise _type_error(function, name, f"an integer {low} to {high}", value)
    number = int(value.__index__())
    if not low <= number <= high:
        raise NorvakArgumentError(NORVAKLIB_E_PARAMETER, function,
                                  f"{name} must be {low} to {high}, not {number}")
    return number


def number(value: Any, name: str, function: str, low: Optional[float] = None,
           high: Optional[float] = None, above: bool = False) -> float:
    """`value` as a finite float within low..high (above `low` when `above`)."""
    if isinstance(value, (bool, str, bytes)) or not hasattr(value, "__float__"):
        raise _type_error(function, name, "a number", value)
    result = float(value)
    if not math.isfinite(result):
        raise NorvakArgumentError(NORVAKLIB_E_PARAMETER, function,
                                  f"{name} must be a finite number, not {result}")
    too_low = low is not None and (result <= low if above else result < low)
    if too_low or (high is not None and result > high):
        parts = []
        if low is not None:
            parts.append(f"above {low}" if above else f"at least {low}")
        if high is not None:
            parts.append(f"at most {high}")
        raise NorvakArgumentError(NORVAKLIB_E_PARAMETER, function,
                                  f"{name} must be {' and '.join(parts)}, not {value}")
    return result


def flag(value: Any, name: str, function: str) -> bool:
    """`value` as a bool: True, False, or the integers 1 and 0."""
    if isinstance(value, bool):
        return value
    if hasattr(value, "__index__") and not isinstance(value, float) and value.__index__() in (0, 1):
        return bool(value.__index__())
    raise _type_error(function, name, "True or False", value)


def text(value: Any, name: str, function: str) -> str:
    """`value` as a str."""
    if not isinstance(value, str):
        raise _type_error(function, name, "a str", value)
    return value


def path(value: Any, name: str, function: str) -> bytes:
    """A file path (str, bytes or os.PathLike) as the bytes the library takes."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise _type_error(function, name, "a path (str or os.PathLike)", value)
    data = os.fsencode(value)
    if b"\0" in data:
        raise NorvakArgumentError(NORVAKLIB_E_PARAMETER, function,
                                  f"{name} must not contain a zero byte")
    return data


def callback(value: Any, name: str, function: str) -> None:
    """`value` None or callable."""
    if value is not None and not callable(value):
        raise _type_error(function, name, "callable or None", value)
