#!/usr/bin/env python3
"""The Python half of the Python streaming benchmarks: one high-speed run through
norvaklib on a virtual 0x93B0 that hands over transfers as fast as they are read (its
test signals); prints the values per second delivered to Python.

    stream_bench.py RECORDS [CHANNELS [blocks|out]]   (NORVAKLIB_LIBRARY etc. as for the package)

blocks (the default): stream() gives each transfer as a numpy block of its own, which the
loop only counts; out: the values are kept, decoded by stream(..., out=array) straight
into one preallocated float32 array of RECORDS x CHANNELS. bench/python/
python_stream_bench.cpp runs it beside the C reader of the same stream and reports both
rates and their ratio.
"""

import sys
import time

import norvaklib as nl


def main() -> int:
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 2000000
    channels = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    mode = sys.argv[3] if len(sys.argv) > 3 else "blocks"
    if not nl.numpy_enabled():
        print("stream_bench.py: numpy is needed", file=sys.stderr)
        return 1
    import numpy as np
    with nl.Library(virtual="93B0", test_signals=True) as lib:
        lib.virtual_timing(fast_online=True)
        dev = lib.connect()[0]
        values = 0
        entries = list(range(channels))
        if mode == "out":
            kept = np.empty((records, channels), dtype=np.float32)
            kept.fill(0)  # the memory is there before the run, as the C reader's
            stream = dev.stream(entries, interval_ms=5, out=kept)
        else:
            stream = dev.stream(entries, interval_ms=5, records=records)
        start = end = time.perf_counter()
        for _, rows in stream:
            values += len(rows) * channels
            end = time.perf_counter()
        # Up to the last values, as the C reader is timed: the stop that ends the
        # iteration (it waits for the acquisition thread) is not reading.
        seconds = end - start
    if values != records * channels:
        print(f"stream_bench.py: {values} values, expected {records * channels}", file=sys.stderr)
        return 1
    print(f"values {values} seconds {seconds:.6f} values_per_s {values / seconds:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
