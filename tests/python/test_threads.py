"""Online mode is process-wide: a start that the library refuses because a stream runs
leaves that stream as it was, on another instrument and from another thread alike; only
the starts that fail half done (online mode marked, no thread started) are cleaned up.
And the default Library lets threads in at once: a stream of one instrument beside
actual() calls on another."""

import threading

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import online_mode_off

RECORDS = 40
ASKS = 5  # actual() calls of each thread beside the stream


def stream_all(stream):
    return sum(len(block) for _, block in stream)


@pytest.mark.parametrize("second_slot", [0, 1], ids=["same instrument", "other instrument"])
def test_a_refused_start_leaves_the_running_stream(make_library, second_slot):
    devices = make_library(virtual="7140,93B0").connect()
    running = devices[1].stream([0, 1], interval_ms=10, records=RECORDS)
    _, first = next(running)
    got = len(first)
    with pytest.raises(nl.NorvakOnlineError) as caught:
        devices[second_slot].stream([0], interval_ms=10, records=5)
    assert caught.value.code == raw.NORVAKLIB_E_ONLINE_ACTIVE
    got += stream_all(running)  # once it died 5 s later with a TimeoutError
    assert got == RECORDS
    assert online_mode_off(0) and online_mode_off(1)


def test_a_refused_start_from_another_thread_leaves_the_running_stream(make_library):
    devices = make_library(virtual="7140,93B0").connect()
    started = threading.Event()
    refused = threading.Event()
    outcome = {}

    def run():
        try:
            with devices[0].stream([0], interval_ms=10, records=RECORDS) as stream:
                got = 0
                for _, block in stream:
                    got += len(block)
                    if not started.is_set():
                        started.set()
                        refused.wait(30)  # the gate: the other thread's start is done
                outcome["got"] = got
        except BaseException as error:  # reported by the main thread
            outcome["error"] = error

    reader = threading.Thread(target=run)
    reader.start()
    try:
        assert started.wait(30)
        with pytest.raises(nl.NorvakOnlineError) as caught:
            devices[1].stream([0], interval_ms=10, records=5)
        assert caught.value.code == raw.NORVAKLIB_E_ONLINE_ACTIVE
    finally:
        refused.set()
        reader.join(60)
    assert outcome == {"got": RECORDS}


def test_a_start_left_half_done_is_cleaned_up(make_library):
    """Four channels at 1 ms need a record count: the refusal comes after online mode was
    marked, and without the stop every later start would be refused."""
    dev = make_library(virtual="93B0").connect()[0]
    with pytest.raises(nl.NorvakOnlineError) as caught:
        dev.stream([0, 1, 2, 3], interval_ms=1)
    assert caught.value.code == raw.NORVAKLIB_E_ONLINE_RECORDS
    assert online_mode_off(0)
    assert stream_all(dev.stream([0], interval_ms=10, records=5)) == 5


@pytest.mark.parametrize("thread_safe", [True, None], ids=["thread_safe=True", "default"])
def test_a_stream_beside_actual_calls_in_other_threads(make_library, thread_safe):
    kwargs = {} if thread_safe is None else {"thread_safe": thread_safe}
    lib = make_library(virtual="7140,93B0", test_signals=True, **kwargs)
    dev, streaming = lib.connect()
    names = [c.name for c in dev.online_channels()]
    done = threading.Event()
    problems = []
    calls = [0]

    def ask():
        for _ in range(ASKS):
            if done.is_set():
                return
            try:
                values = dev.actual()
            except nl.NorvakError as error:
                problems.append(repr(error))
                return
            if list(values) != names or not all(-1e6 < v < 1e6 for v in values.values()):
                problems.append(values)
            calls[0] += 1

    askers = [threading.Thread(target=ask) for _ in range(2)]
    for t in askers:
        t.start()
    try:
        got = stream_all(streaming.stream([0, 1], interval_ms=10, records=60))
        for t in askers:
            t.join(60)
    finally:
        done.set()
        for t in askers:
            t.join(60)
    assert problems == [] and got == 60
    assert calls[0] == 2 * ASKS
