#!/usr/bin/env python3
"""A recording downloaded from an instrument and plotted to a PNG (needs matplotlib).

    python3 plot_series.py [--sim TYPES] [--slot N] [--series N] [--record SECONDS] OUT.png

--record makes a short recording first (channels 0 to 2 every 100 ms), which is what a
virtual instrument needs: it starts with an empty memory. Without --series the last
stored series is plotted.
"""

import argparse
import sys
import time
from typing import Any

import norvaklib as nl


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    p.add_argument("--sim", metavar="TYPES", help="virtual instruments, e.g. 7140")
    p.add_argument("--slot", type=int, default=0)
    p.add_argument("--series", type=int, help="series number (default: the last one)")
    p.add_argument("--record", type=float, metavar="SECONDS",
                   help="record this long first (channels 0 to 2 every 100 ms)")
    p.add_argument("out", help="PNG file to write")
    args = p.parse_args()
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot_series.py needs matplotlib", file=sys.stderr)
        return 1

    try:
        return plot(args, plt)
    except nl.NorvakError as error:  # the library's text
        print(f"plot_series.py: {error}", file=sys.stderr)
        return 1


def plot(args: argparse.Namespace, plt: Any) -> int:
    with nl.Library(virtual=args.sim) as lib:
        devices = lib.connect()
        if not 0 <= args.slot < len(devices):
            print(f"plot_series.py: no instrument in slot {args.slot} ({len(devices)} found)",
                  file=sys.stderr)
            return 1
        dev = devices[args.slot]
        if args.record:
            dev.memory.parameters = {"channels": [0, 1, 2], "scan_interval_us": 100000,
                                     "memory_time_s": max(1, int(args.record) + 1)}
            dev.memory.start()
            time.sleep(args.record)
            dev.memory.stop()
        stored = dev.series()
        if not stored:
            print(f"{dev.name} has no stored series (try --record 3)", file=sys.stderr)
            return 1
        number = args.series if args.series is not None else stored[-1].number

        def progress(done: int, total: int) -> None:
            print(f"\rdownload {done}/{total}", end="", file=sys.stderr)

        recording = dev.download(number, progress=progress)
        print(file=sys.stderr)

    figure, axes = plt.subplots(figsize=(8, 4.5))
    columns = list(zip(*recording.values)) if recording.values is not None else []
    for channel, column in zip(recording.series.channels, columns):
        axes.plot(list(recording.times), list(column), label=f"{channel.number}: {channel.title}")
    axes.set_xlabel("time [s]")
    axes.set_title(f"{dev.name}: series {number} {recording.series.name.strip()}".strip())
    axes.legend()
    axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(args.out, dpi=100)
    print(f"{len(recording)} records of {len(recording.series.channels)} channels "
          f"plotted to {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
