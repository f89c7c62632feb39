#!/usr/bin/python3
"""Runs the exit host for one scenario and checks that the process ends with the host's
own exit code within a second of the host returning from main.

    run_exit.py EMULATOR|- PROGRAM LIBRARY SCENARIO
"""
import os
import subprocess
import sys
import time

HOST_EXIT_CODE = 37
EXIT_LIMIT_S = 1.0


def main():
    emulator, program, library, scenario = sys.argv[1:5]
    command = ([] if emulator == "-" else [emulator]) + [program, library, scenario]
    env = dict(os.environ)
    # The thread sanitizer's runtime waits a second at exit for the threads still running
    # by default; the bound here is about the library, not the sanitizer.
    env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + ":atexit_sleep_ms=0"
    # These hosts end with the library's work still holding its memory, by design; the
    # leak checker's stop of the running threads at exit does not cope with them.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
    returned = None
    output = []
    for line in proc.stdout:
        output.append(line)
        if line.strip() == "returning" and returned is None:
            returned = time.monotonic()
    try:
        code = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        print("".join(output) + f"{scenario}: still running 60 s after it returned from main")
        return 1
    ended = time.monotonic()
    print("".join(output), end="")
    if code != HOST_EXIT_CODE:
        print(f"{scenario}: exit code {code}, expected the host's {HOST_EXIT_CODE}")
        return 1
    if returned is None:
        print(f"{scenario}: the host never returned from main")
        return 1
    took = ended - returned
    print(f"{scenario}: ended {took * 1000:.0f} ms after returning from main")
    if took >= EXIT_LIMIT_S:
        print(f"{scenario}: took {took:.2f} s, at most {EXIT_LIMIT_S} s allowed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
