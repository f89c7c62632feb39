"""However a stream ends, online mode is off afterwards: at its end, on break, on an
exception in the caller's loop, on Ctrl-C while it waits for values, when it is closed
or dropped; and a Ctrl-C of the command line stops it cleanly."""

import gc
import signal
import subprocess

import pytest

from conftest import PYTHON, child_env, online_mode_off


class Boom(Exception):
    pass


def end_by_running_out(dev):
    for _ in dev.stream([0], interval_ms=10, records=5):
        pass


def end_by_break(dev):
    for _ in dev.stream([0], interval_ms=10):
        break


def end_by_exception(dev):
    with pytest.raises(Boom):
        for _ in dev.stream([0], interval_ms=10):
            raise Boom()


def end_by_ctrl_c(dev):
    # A real SIGINT arrives while the stream sleeps between reads of a slow run.
    stream = dev.stream([0], interval_ms=1000)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
        with pytest.raises(KeyboardInterrupt):
            for _ in stream:
                pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGINT, old)


def end_by_close(dev):
    stream = dev.stream([0], interval_ms=10)
    next(stream)
    stream.close()
    stream.close()


def end_by_dropping(dev):
    stream = dev.stream([0], interval_ms=10)
    next(stream)
    del stream
    gc.collect()


def end_by_with(dev):
    with dev.stream([0], interval_ms=10) as stream:
        next(stream)


@pytest.mark.parametrize("end", [end_by_running_out, end_by_break, end_by_exception,
                                 end_by_ctrl_c, end_by_close, end_by_dropping, end_by_with])
def test_online_mode_is_off_however_the_stream_ends(make_library, end):
    lib = make_library(virtual="7140,93B0")
    devices = lib.connect()
    for dev in devices:  # each slot once, and each again after the first ended
        end(dev)
        assert online_mode_off(dev.slot), end.__name__
        end(dev)
        assert online_mode_off(dev.slot), end.__name__


def test_ctrl_c_of_the_command_line_ends_the_stream():
    child = subprocess.Popen([PYTHON, "-m", "norvaklib", "--sim=7140", "stream", "0",
                              "--interval", "10", "--samples", "1000000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=child_env())
    header = child.stdout.readline()
    first = child.stdout.readline()
    assert header.split()[:2] == ["time", "[s]"] and first.split()[0] == "0.000"
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 130
    assert err == "norvaklib: interrupted\n"
