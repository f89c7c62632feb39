#!/usr/bin/python3
"""make test: runs each stage (a make target) with its output in build/logs/STAGE.log
and prints one line per stage: tests run, passed, failed and the time it took. For a
failed test it prints that test's whole output; for a stage that failed outside its
tests (a build error, a failed step) the end of the stage's log.

    tools/test-stages.py [--jobs N] STAGE...

Stages whose tests run under ctest report every test (ctest writes them to
build/logs/STAGE.junit.xml); a stage without ctest counts as one test that passed or
failed. Every stage runs even when an earlier one failed; the exit status is 1 when any
stage failed.
"""
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

LOG_TAIL_LINES = 60


def parse_junit(path):
    """The tests of a ctest JUnit report: (name, status, output) in the order run."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    tests = []
    for case in root.iter("testcase"):
        status = case.get("status", "run")
        failed = case.find("failure") is not None or case.find("error") is not None
        skipped = case.find("skipped") is not None or status in ("notrun", "disabled")
        out = case.find("system-out")
        text = out.text if out is not None and out.text else ""
        tests.append((case.get("name", "?"), "skipped" if skipped else
                      "failed" if failed or status == "fail" else "passed", text))
    return tests


def run_stage(root, stage, jobs):
    logs = os.path.join(root, "build", "logs")
    os.makedirs(logs, exist_ok=True)
    log = os.path.join(logs, stage + ".log")
    junit = os.path.join(logs, stage + ".junit.xml")
    for stale in (junit,):
        if os.path.exists(stale):
            os.remove(stale)
    start = time.monotonic()
    with open(log, "w") as f:
        rc = subprocess.call(["make", "--no-print-directory", stage, "JOBS=%d" % jobs,
                              "CTEST_JUNIT=" + junit], cwd=root, stdout=f,
                             stderr=subprocess.STDOUT)
    seconds = time.monotonic() - start
    tests = parse_junit(junit) if os.path.exists(junit) else None
    return rc, seconds, tests, log


def tail(path, lines):
    with open(path, errors="replace") as f:
        content = f.readlines()
    return "".join(content[-lines:])


def main():
    args = sys.argv[1:]
    jobs = os.cpu_count() or 4
    if len(args) >= 2 and args[0] == "--jobs":
        jobs = int(args[1])
        args = args[2:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    width = max(len(s) for s in args)
    failed_stages = []
    for stage in args:
        rc, seconds, tests, log = run_stage(root, stage, jobs)
        if tests is None:
            tests = [(stage, "passed" if rc == 0 else "failed", None)]
        passed = sum(1 for t in tests if t[1] == "passed")
        failed = [t for t in tests if t[1] == "failed"]
        skipped = sum(1 for t in tests if t[1] == "skipped")
        ok = rc == 0 and not failed
        line = "%-*s  %s  %5d tests  %5d passed  %3d failed" % (
            width, stage, "ok  " if ok else "FAIL", len(tests), passed, len(failed))
        if skipped:
            line += "  %d skipped" % skipped
        line += "  %6.1f s  (log: %s)" % (seconds, os.path.relpath(log, root))
        print(line, flush=True)
        if ok:
            continue
        failed_stages.append(stage)
        shown = False
        for name, _, output in failed:
            if output is None:
                continue
            print("---- %s: %s failed; its output:" % (stage, name))
            print(output.rstrip("\n"))
            shown = True
        if not shown:
            print("---- %s failed (status %d); the end of %s:" %
                  (stage, rc, os.path.relpath(log, root)))
            print(tail(log, LOG_TAIL_LINES).rstrip("\n"))
        print("----", flush=True)
    if failed_stages:
        print("FAILED: %s" % " ".join(failed_stages))
        return 1
    print("all %d stages passed" % len(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
