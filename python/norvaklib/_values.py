"""The forms measured values take in Python: float32 numpy arrays when numpy is there,
lists of tuples without it, and pandas DataFrames on request."""

from __future__ import annotations

import ctypes
import types
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    import pandas

    #: records x channels of float32
    Values = numpy.typing.NDArray[numpy.float32]
    #: seconds of each record
    Times = numpy.typing.NDArray[numpy.float64]

#: A block or a recording's values: records x channels, float32 numpy array, or a list
#: of tuples without numpy.
Block = Union["Values", List[Tuple[float, ...]]]
#: Record times in seconds: a float64 numpy array, or a list without numpy.
TimeList = Union["Times", List[float]]

_np: Optional[types.ModuleType]
try:  # numpy is optional: without it values come as lists of tuples
    import numpy as _numpy
    _np = _numpy
except ImportError:  # pragma: no cover - exercised by the tests with numpy hidden
    _np = None


def numpy_module() -> Optional[types.ModuleType]:
    """numpy, or None when it is missing (or hidden, as the tests hide it)."""
    return _np


def block_of(buffer: "ctypes.Array[ctypes.c_float]", records: int, per_record: int) -> Block:
    """The first `records` records of `buffer`, copied."""
    np = numpy_module()
    if np is not None:
        values: Values = np.frombuffer(buffer, dtype=np.float32,
                                       count=records * per_record).reshape(records,
                                                                            per_record).copy()
        return values
    return tuples_of(buffer, 0, records, per_record)


def tuples_of(buffer: Any, first: int, end: int, per_record: int) -> List[Tuple[float, ...]]:
    """Records `first` to `end` (excluded) of a float32 buffer as a list of tuples."""
    flat = memoryview(buffer).cast("B").cast("f")[first * per_record:end * per_record].tolist()
    return [tuple(flat[k * per_record:(k + 1) * per_record]) for k in range(end - first)]


def pandas_module() -> types.ModuleType:
    """pandas, or an ImportError that says how to get it."""
    try:
        import pandas
    except ImportError:
        raise ImportError("to_pandas() needs pandas (Debian: apt install python3-pandas; "
                          "pip: pip install pandas)") from None
    module: types.ModuleType = pandas
    return module


def np_absent(values: Any) -> bool:
    return not hasattr(values, "dtype")


def frame(times: Any, values: Any, names: Sequence[str], units: Sequence[str]
          ) -> "pandas.DataFrame":
    """A DataFrame of `values` (records x channels) with a time index (Timedelta from the
    first record) and one column per channel name; the units by column in
    ``frame.attrs["units"]``."""
    pd = pandas_module()
    columns = list(names)
    if len(set(columns)) != len(columns):  # names that repeat get their position
        columns = [f"{name} ({i})" for i, name in enumerate(columns)]
    index = pd.to_timedelta(list(times) if np_absent(times) else times, unit="s")
    index.name = "time"
    np = numpy_module()
    data = [list(row) for row in values] if np is None else np.asarray(values, np.float32)
    result: pandas.DataFrame = pd.DataFrame(data, index=index, columns=columns)
    if np is not None and len(columns):
        result = result.astype("float32")
    result.attrs["units"] = dict(zip(columns, units))
    return result
