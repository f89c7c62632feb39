"""The examples of examples/python run as a user runs them, on virtual instruments."""

import csv
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, child_env

EXAMPLES = SOURCE_DIR / "examples" / "python"


def run(*args):
    return subprocess.run([PYTHON, *map(str, args)], capture_output=True, text=True,
                          env=child_env(), timeout=120)


def test_stream_example_writes_live_values_to_csv(tmp_path):
    import norvaklib as nl
    with nl.Library(virtual="93B0") as lib:
        channels = lib.connect()[0].online_channels()
    # One channel with a unit and one without: that one's title is its name alone.
    picked = [channels[0], next(c for c in channels if not c.unit)]
    assert picked[0].unit
    out = tmp_path / "live.csv"
    r = run(EXAMPLES / "stream.py", "--sim", "93B0", "--channels",
            ",".join(c.name for c in picked), "--interval", "50", "--seconds", "0.5", out)
    assert r.returncode == 0, r.stderr
    rows = list(csv.reader(out.open()))
    assert rows[0] == ["time [s]", f"{picked[0].name} [{picked[0].unit}]", picked[1].name]
    assert [row[0] for row in rows[1:]] == [f"{k * 0.05:.3f}" for k in range(10)]
    assert all(len(row) == 3 and float(row[1]) == float(row[1]) for row in rows[1:])
    assert r.stderr == f"10 records of NORVAK CAN 93B0 written to {out}\n"


def test_plot_example_writes_a_png_of_a_recording(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "series.png"
    r = run(EXAMPLES / "plot_series.py", "--sim", "7140", "--record", "1.5", out)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "records of 3 channels plotted to" in r.stderr


def test_plot_example_without_a_series_says_so(tmp_path):
    r = run(EXAMPLES / "plot_series.py", "--sim", "7140", tmp_path / "none.png")
    assert r.returncode == 1
    assert "has no stored series" in r.stderr or "needs matplotlib" in r.stderr
    assert not (tmp_path / "none.png").exists()


@pytest.mark.parametrize("example,args,text", [
    ("stream.py", ["--sim", "7140", "--channels", "NOPE"],
     "stream.py: channels: no online channel 'NOPE' (the instrument has "),
    ("stream.py", ["--sim", "7140", "--slot", "1"], "stream.py: no instrument in slot 1 (1 found)"),
    ("plot_series.py", ["--sim", "7140", "--record", "0.5", "--series", "4"],
     "plot_series.py: download: no series 4 (the instrument has 1) (0xE0000031)"),
    ("plot_series.py", ["--sim", "7140", "--slot", "2"],
     "plot_series.py: no instrument in slot 2 (1 found)"),
])
def test_examples_fail_in_one_line(tmp_path, example, args, text):
    # What a user gets wrong (a channel name of another instrument, a slot or series that
    # is not there) is one line with the library's text, not a traceback; no file is left.
    if example == "plot_series.py":
        pytest.importorskip("matplotlib")
    out = tmp_path / ("out.png" if example == "plot_series.py" else "out.csv")
    r = run(EXAMPLES / example, *args, out)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(text), r.stderr
    assert not out.exists()
