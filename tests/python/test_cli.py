"""python -m norvaklib: the commands' output, consistent with the norvak tool, and its
failures with the library's texts."""

import subprocess

import pytest

from conftest import PYTHON, child_env


def norvaklib(*args):
    return subprocess.run([PYTHON, "-m", "norvaklib", *args], capture_output=True, text=True,
                          env=child_env(), timeout=120)


def test_list_names_every_virtual_instrument():
    r = norvaklib("--sim=7140,A4D0", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "slot  name             type    firmware  channels\n"
        "   0  NORVAK DL 7140   0x7140      1.04  A 8, B 4, C 4, D 2\n"
        "   1  NORVAK LAB A4D0  0xA4D0      3.05  A 16, B 8, C 2, D 14\n")


def test_list_uses_the_default_virtual_instruments():
    r = norvaklib("list")
    assert r.returncode == 0, r.stderr
    assert "NORVAK DL 7140" in r.stdout and "NORVAK CAN 93B0" in r.stdout


def test_info_prints_the_device_record():
    r = norvaklib("--sim=A4D0", "info", "0")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "slot 0: NORVAK LAB A4D0"
    assert "  type code        0xA4D0" in lines
    assert "  firmware         3.05 (0x0305)" in lines
    assert "  library          NorvakLibrary Version 3.11  Build 042" in lines


@pytest.mark.parametrize("args,header", [
    (["--channels", "A1,A3", "--samples", "3"], "time [s],A1 [mA],A3 [\u00b0C]"),
    (["--channels", "a2", "--time", "0.3"], "time [s],A2 [V]"),
])
def test_stream_to_csv(args, header):
    r = norvaklib("--sim=7140", "stream", "0", *args, "--csv", "-")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == header
    assert [line.split(",")[0] for line in lines[1:]] == ["0.000", "0.100", "0.200"]


@pytest.mark.parametrize("args,code,text", [
    (["info", "3"], 1, "norvaklib: identify slot 3: No Instrument with this index is available "
                       "(0xE0000013)\n"),
    (["--sim=1234", "list"], 1, "norvaklib: NorvakSim_Install: Common error parameter "
                                "(0xE0000042)\n"),
    (["download", "0", "0"], 1, "norvaklib: download: no series 0 (the instrument has 0) "
                                "(0xE0000031)\n"),
    (["info", "9"], 2, "python -m norvaklib: invalid slot '9'\n"),
])
def test_failures_exit_with_the_library_text(args, code, text):
    r = norvaklib(*args)
    assert (r.returncode, r.stderr) == (code, text)
