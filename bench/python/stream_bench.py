#!/usr/bin/env python3
"""The Python half of the Python streaming benchmark: one high-speed run through
norvaklib's stream() with numpy, on a virtual 0x93B0 that hands over transfers as fast
as they are read (its test signals); prints the values per second delivered to Python.

    stream_bench.py RECORDS        (NORVAKLIB_LIBRARY etc. as for the package)

bench/python_stream_bench.cpp runs it beside the C reader of the same stream and
reports both rates and their ratio.
"""

import sys
import time

import norvaklib as nl


def main() -> int:
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 2000000
    if not nl.numpy_enabled():
        print("stream_bench.py: numpy is needed", file=sys.stderr)
        return 1
    with nl.Library(virtual="93B0", test_signals=True) as lib:
        lib.virtual_timing(fast_online=True)
        dev = lib.connect()[0]
        values = 0
        stream = dev.stream([0, 1, 2, 3], interval_ms=5, records=records)
        start = time.perf_counter()
        for _, block in stream:
            values += block.size
        seconds = time.perf_counter() - start
    if values != records * 4:
        print(f"stream_bench.py: {values} values, expected {records * 4}", file=sys.stderr)
        return 1
    print(f"values {values} seconds {seconds:.6f} values_per_s {values / seconds:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
