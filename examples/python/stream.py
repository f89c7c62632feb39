#!/usr/bin/env python3
"""Live values of an instrument to a CSV file.

    python3 stream.py [--sim TYPES] [--slot N] [--channels T1,I1] [--interval MS]
                      [--seconds S] [OUT.csv]

The channel names are the instrument's online channel names (`norvak channels SLOT`
lists them; T1,I1,U1,... on a 7140). Without --sim the real instruments are used.
Ctrl-C ends the stream early; the rows read so far stay in the file and online mode is
stopped.
"""

import argparse
import csv
import sys

import norvaklib as nl


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    p.add_argument("--sim", metavar="TYPES", help="virtual instruments, e.g. 7140,93B0")
    p.add_argument("--slot", type=int, default=0)
    p.add_argument("--channels", default="all",
                   help="online channel names (T1,I1 on a 7140), or 'all'")
    p.add_argument("--interval", type=int, default=100, metavar="MS")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("out", nargs="?", default="-", help="CSV file (default: standard output)")
    args = p.parse_args()

    try:
        return stream_to_csv(args)
    except nl.NorvakError as error:  # the library's text, e.g. a channel it does not have
        print(f"stream.py: {error}", file=sys.stderr)
        return 1


def stream_to_csv(args: argparse.Namespace) -> int:
    with nl.Library(virtual=args.sim) as lib:
        devices = lib.connect()
        if not 0 <= args.slot < len(devices):
            print(f"stream.py: no instrument in slot {args.slot} ({len(devices)} found)",
                  file=sys.stderr)
            return 1
        dev = devices[args.slot]
        names = None if args.channels == "all" else args.channels.split(",")
        stream = dev.stream(names, interval_ms=args.interval, seconds=args.seconds)
        out = sys.stdout if args.out == "-" else open(args.out, "w", newline="")
        try:
            rows = csv.writer(out)
            rows.writerow(["time [s]"] + [f"{c.name} [{c.unit}]" if c.unit else c.name
                                          for c in stream.channels])
            count = 0
            try:
                for t, block in stream:
                    for k, record in enumerate(block):
                        time_s = t + k * args.interval / 1000.0
                        rows.writerow([f"{time_s:.3f}"] + [nl.float_text(float(v)) for v in record])
                    count += len(block)
            except KeyboardInterrupt:
                print(f"stopped after {count} records", file=sys.stderr)
        finally:
            if out is not sys.stdout:
                out.close()
    print(f"{count} records of {dev.name} written to {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
