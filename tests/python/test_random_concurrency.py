"""Seeded random use of one Library from several threads at once: streams started,
read, refused and closed on one instrument, actual values, memory status and channel
lists of another, disconnects and new connects,
and at the end a close from another thread while streams may run. Every call either
works or fails with what its moment allows (a start refused while another stream runs,
a Device or Stream whose connection ended); nothing hangs, and the next Library opens.
NORVAK_RANDOM_SEED picks another seed (the failing seed is in the assertion)."""

import os
import random
import threading

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import online_mode_off

THREADS = 3
STEPS = 25
# A start refused while another stream runs (online mode is process-wide), and a call
# whose connection or session ended.
ALLOWED = {raw.NORVAKLIB_E_ONLINE_ACTIVE, raw.NORVAKLIB_E_NOT_INITIALIZED}


def worker(lib, rng, index, problems, devices_of):
    for step in range(STEPS):
        devices = devices_of()
        if not devices:
            continue
        action = rng.choice(["stream", "stream", "actual", "status", "channels"] +
                            (["reconnect"] if index == 0 else []))
        # Streams on the second instrument, exchanges with the first: an exchange with the
        # instrument that streams would compete with its acquisition thread for replies.
        dev = devices[1] if action == "stream" else devices[0]
        try:
            if action == "stream":
                got = 0
                records = rng.randint(1, 6)
                with dev.stream([0], interval_ms=10, records=records) as stream:
                    for _, block in stream:
                        got += len(block)
                        if rng.random() < 0.3:
                            break
                if got > records:
                    problems.append((index, step, action, f"{got} of {records} records"))
            elif action == "actual":
                values = dev.actual([0, 1])
                if len(values) != 2:
                    problems.append((index, step, action, values))
            elif action == "status":
                dev.memory.status()
            elif action == "channels":
                dev.online_channels()
            else:
                lib.disconnect()
                lib.connect()
        except nl.NorvakError as error:
            if error.code not in ALLOWED:
                problems.append((index, step, action, repr(error)))
        except Exception as error:  # anything else is a fault
            problems.append((index, step, action, repr(error)))


def start_workers(lib, rng, problems):
    """THREADS started workers on lib, each with its own generator drawn from rng."""
    threads = [threading.Thread(target=worker,
                                args=(lib, random.Random(rng.getrandbits(32)), i, problems,
                                      lambda: list(lib.devices)))
               for i in range(THREADS)]
    for t in threads:
        t.start()
    return threads


def join_workers(threads, seed):
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), f"seed {seed}: a thread hangs"


def test_random_calls_from_threads_keep_every_promise():
    seed = int(os.environ.get("NORVAK_RANDOM_SEED", "26"))
    rng = random.Random(seed)
    lib = nl.Library(virtual="7140,93B0", test_signals=True)
    lib.connect()
    problems = []
    threads = start_workers(lib, rng, problems)
    # A close from this thread while the workers may be in the middle of anything.
    threading.Event().wait(rng.uniform(0.2, 1.0))
    lib.close()
    join_workers(threads, seed)
    assert problems == [], f"seed {seed}"
    with nl.Library(virtual="7140,93B0") as again:
        again.connect()
        assert online_mode_off(0) and online_mode_off(1)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_calls_without_a_close(seed):
    rng = random.Random(seed)
    with nl.Library(virtual="7140,93B0", test_signals=True) as lib:
        lib.connect()
        problems = []
        join_workers(start_workers(lib, rng, problems), seed)
        assert problems == [], f"seed {seed}"
        for dev in lib.devices:
            assert online_mode_off(dev.slot)
