#!/usr/bin/env python3
"""The C# records of bindings/dotnet/NorvakLib.cs against the compiled header.

A C program generated from the header's struct definitions prints sizeof and every
field's offsetof; it is built with the given C compiler (the native one, or the 32-bit
Windows cross compiler with Wine as runner, which gives the layouts NorvakLib.dll
sees). The C# declarations, compiled with mcs and run under Mono, print Marshal.SizeOf
and Marshal.OffsetOf. Every record of the header must exist in C# with the same size and
the same fields at the same offsets, and C# must declare no record the header lacks.

    layout_check.py --mcs MCS --mono MONO --cc CC [--runner RUNNER] [--skip RECORD]... \
                    --include DIR --bindings FILE --dump LayoutDump.cs --work DIR
"""
import argparse
import subprocess
import sys
from pathlib import Path

# The one reader of the headers' records, shared with the Python package's layout test.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from header_records import header_records  # noqa: E402


def parse(output):
    """{(record, field or "-"): offset or size}"""
    layout = {}
    for line in output.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[1] == "-":
            layout[(parts[0], "-")] = int(parts[3])
        elif len(parts) == 3:
            layout[(parts[0], parts[1])] = int(parts[2])
        elif parts:
            raise SystemExit(f"layout_check: unexpected line {line!r}")
    return layout


def main():
    ap = argparse.ArgumentParser()
    for name in ("mcs", "mono", "cc", "include", "bindings", "dump", "work"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("--skip", action="append", default=[])
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    records = {k: v for k, v in header_records(Path(a.include)).items() if k not in a.skip}
    assert records, "no records found in the headers"

    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "NorvakPlatform.h"',
             "int main(void) {"]
    for name, fields in records.items():
        lines.append(f'    printf("{name} - 0 %u\\n", (unsigned)sizeof({name}));')
        for f in fields:
            lines.append(f'    printf("{name} {f} %u\\n", (unsigned)offsetof({name}, {f}));')
    lines += ["    return 0;", "}"]
    (work / "probe.c").write_text("\n".join(lines) + "\n")
    exe = work / "probe.exe"
    subprocess.run([a.cc, "-std=c99", "-I", a.include, str(work / "probe.c"), "-o", str(exe)],
                   check=True)
    c = parse(subprocess.run(([a.runner] if a.runner else []) + [str(exe)], check=True,
                             capture_output=True, text=True).stdout)

    dump = work / "LayoutDump.exe"
    subprocess.run([a.mcs, "-langversion:7.2", "-warnaserror+", "-nologo", "-out:" + str(dump),
                    a.dump, a.bindings], check=True)
    cs = parse(subprocess.run([a.mono, str(dump)], check=True, capture_output=True,
                              text=True).stdout)

    failures = []
    cs_records = {r for r, _ in cs}
    for name, fields in records.items():
        if name not in cs_records:
            failures.append(f"{name}: not declared in C#")
            continue
        if cs[(name, "-")] != c[(name, "-")]:
            failures.append(f"{name}: Marshal.SizeOf {cs[(name, '-')]}, sizeof {c[(name, '-')]}")
        cs_fields = [f for r, f in cs if r == name and f != "-"]
        if cs_fields != fields:
            failures.append(f"{name}: C# fields {cs_fields}, header fields {fields}")
        for f in fields:
            if (name, f) in cs and cs[(name, f)] != c[(name, f)]:
                failures.append(f"{name}.{f}: Marshal.OffsetOf {cs[(name, f)]}, offsetof {c[(name, f)]}")
    known = set(records) | set(a.skip)
    for name in sorted(cs_records - known):
        failures.append(f"{name}: declared in C#, not in the headers")
    for line in failures:
        print("layout_check:", line, file=sys.stderr)
    print(f"layout_check: {len(records)} records, {sum(map(len, records.values()))} fields compared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
