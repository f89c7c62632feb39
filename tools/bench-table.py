#!/usr/bin/python3
"""Runs benchmark executables and prints one table of every figure they report.

    tools/bench-table.py OUTDIR LABEL=COMMAND...

Each COMMAND (a Google Benchmark program, with its arguments; it may start with a
runner such as tools/wine-run.sh) is run with --benchmark_out in Google Benchmark's JSON
format; its console output goes to OUTDIR/LABEL.log and its JSON to OUTDIR/LABEL.json.
The table has one row per benchmark: the time per iteration and every counter the
benchmark set, in the order it set them (a benchmark reports its rate, its references
and their ratios as counters); below it, what each reference is. Exits 1 when a program
fails or reports an error.
"""
import json
import os
import shlex
import subprocess
import sys

NOT_COUNTERS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
    "time_unit", "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
    "label",
}


def figure(name, value):
    if name.endswith("bytes_per_second"):
        for unit, scale in (("GB/s", 1e9), ("MB/s", 1e6), ("kB/s", 1e3)):
            if abs(value) >= scale:
                return "%.4g %s" % (value / scale, unit)
        return "%.4g B/s" % value
    if float(value).is_integer() and abs(value) < 1e6:
        return "%d" % value
    return "%.4g" % value


REFERENCES = """references:
  memcpy_bytes_per_second, x_memcpy  memcpy of the same bytes, measured in the same run
  bus_bytes_per_second, x_bus,       the USB 2.0 high-speed bulk limit, a fixed 53,248,000 B/s
    ..._to_bus                       (13 packets of 512 bytes per 125 us), not measured
  exchange_us, percent_of_10ms       the exchange's fixed minimum of 10 ms
  pauses_per_second, pause_ms        normal mode's fixed pause of 50 ms between two reads
  x_uncaptured, ..._to_virtual,      the other way of the same work (no capture, the virtual
    python_over_c                    driver, the C reader), measured in the same run"""

SECONDS_PER_UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def time_text(bench):
    seconds = bench.get("real_time", 0.0) * SECONDS_PER_UNIT.get(bench.get("time_unit"), 1e-9)
    for unit in ("s", "ms", "us", "ns"):
        if seconds >= SECONDS_PER_UNIT[unit] or unit == "ns":
            return "%.4g %s" % (seconds / SECONDS_PER_UNIT[unit], unit)


def run(outdir, label, command):
    out = os.path.join(outdir, label + ".json")
    log = os.path.join(outdir, label + ".log")
    args = shlex.split(command) + ["--benchmark_out=" + out, "--benchmark_out_format=json"]
    with open(log, "w") as f:
        rc = subprocess.call(args, stdout=f, stderr=subprocess.STDOUT)
    if rc != 0:
        print("bench: %s failed (status %d), see %s" % (label, rc, log), file=sys.stderr)
        return None
    with open(out) as f:
        return json.load(f)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    rows = []
    failed = False
    for entry in sys.argv[2:]:
        label, _, command = entry.partition("=")
        print("bench: running %s" % label, file=sys.stderr, flush=True)
        report = run(outdir, label, command)
        if report is None:
            failed = True
            continue
        for bench in report.get("benchmarks", []):
            if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
                continue
            if bench.get("error_occurred"):
                failed = True
                rows.append((label, bench["name"], "error", bench.get("error_message", "")))
                continue
            counters = [(k, v) for k, v in bench.items()
                        if k not in NOT_COUNTERS and isinstance(v, (int, float))]
            # The measured rate first, then the references, then the ratios.
            counters.sort(key=lambda kv: (kv[0] != "bytes_per_second",
                                          kv[0].startswith(("x_", "percent"))))
            text = "  ".join("%s %s" % (k, figure(k, v)) for k, v in counters)
            rows.append((label, bench["name"], time_text(bench), text))
    if rows:
        widths = [max(len(r[i]) for r in rows + [("program", "benchmark", "time", "")])
                  for i in range(3)]
        header = ("program", "benchmark", "time", "figures (rate, reference, ratio)")
        for r in [header] + rows:
            print("%-*s  %-*s  %*s  %s" % (widths[0], r[0], widths[1], r[1], widths[2], r[2], r[3]))
        print(REFERENCES)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
