#!/usr/bin/env python3
"""Compiles C# sources with the declarations file (mcs, C# 7.2, warnings as errors), runs
the program under Mono against this build's libraries and checks what it printed:

    cs_program.py --mcs MCS --mono MONO --libs DIR --work DIR --source F.cs... \
        [--args ARG...] (--expect-file FILE | --expect-line REGEX... | --same-as CMD...)

--expect-file: standard output equals FILE; --expect-line: every REGEX matches a whole
line of it; --same-as: it equals the standard output of CMD (a reference reader in C).
The program must exit 0."""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mcs", required=True)
    ap.add_argument("--mono", required=True)
    ap.add_argument("--libs", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--source", nargs="+", required=True)
    ap.add_argument("--args", nargs="*", default=[])
    ap.add_argument("--expect-file")
    ap.add_argument("--expect-line", nargs="*", default=[])
    ap.add_argument("--same-as", nargs="+")
    a = ap.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    exe = work / (Path(a.source[0]).stem + ".exe")
    subprocess.run([a.mcs, "-langversion:7.2", "-warnaserror+", "-nologo", "-out:" + str(exe)]
                   + a.source, check=True)
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = a.libs + os.pathsep + env.get("LD_LIBRARY_PATH", "")
    run = subprocess.run([a.mono, str(exe)] + a.args, env=env, capture_output=True, text=True,
                         encoding="utf-8")
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"cs_program: {exe.name} exited with {run.returncode}", file=sys.stderr)
        return 1
    lines = run.stdout.splitlines()
    if a.expect_file:
        expected = Path(a.expect_file).read_text(encoding="utf-8").splitlines()
        if lines != expected:
            print("cs_program: output differs from " + a.expect_file, file=sys.stderr)
            for i in range(max(len(lines), len(expected))):
                got = lines[i] if i < len(lines) else "<none>"
                want = expected[i] if i < len(expected) else "<none>"
                if got != want:
                    print(f"  line {i + 1}: got {got!r}, expected {want!r}", file=sys.stderr)
            return 1
    for pattern in a.expect_line:
        if not any(re.fullmatch(pattern, line) for line in lines):
            print(f"cs_program: no line matches {pattern!r}", file=sys.stderr)
            return 1
    if a.same_as:
        reference = subprocess.run(a.same_as, env=env, check=True, capture_output=True,
                                   text=True).stdout
        if reference.splitlines() != lines:
            print("cs_program: output differs from the reference reader's", file=sys.stderr)
            return 1
        if not lines:
            print("cs_program: no output to compare", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
