"""python -m norvaklib: the commands' output, consistent with the norvak tool, and its
failures with the library's texts."""

import shutil
import subprocess

import pytest

from conftest import PYTHON, child_env


def norvaklib(*args, **env):
    return subprocess.run([PYTHON, "-m", "norvaklib", *args], capture_output=True, text=True,
                          env=child_env(**env), timeout=120)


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


@pytest.mark.parametrize("args,first_lines", [
    (["--sim", "list"], ["slot  name             type    firmware  channels",
                         "   0  NORVAK DL 7140   0x7140      1.04  A 8, B 4, C 4, D 2",
                         "   1  NORVAK CAN 93B0  0x93B0      2.10  A 8, B 4, C 12, D 0"]),
    (["--trace", "0", "--sim", "info", "1"], ["slot 1: NORVAK CAN 93B0"]),
    (["--sim", "A4D0", "list"], ["slot  name             type    firmware  channels",
                                 "   0  NORVAK LAB A4D0  0xA4D0      3.05  A 16, B 8, C 2, D 14"]),
    (["list", "--sim=A4D0"], ["slot  name             type    firmware  channels",
                              "   0  NORVAK LAB A4D0  0xA4D0      3.05  A 16, B 8, C 2, D 14"]),
    (["info", "1", "--trace", "0", "--sim"], ["slot 1: NORVAK CAN 93B0"]),
    (["--sim=A4D0", "info", "0", "--sim=7140"], ["slot 0: NORVAK DL 7140"]),
])
def test_sim_without_types_and_options_after_the_command(args, first_lines):
    # A --sim followed by the command means the default instruments; a list of type codes
    # after it is taken for the types. As with norvak, the options may also follow the
    # command (and there win over the same option before it).
    r = norvaklib(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[:len(first_lines)] == first_lines


@pytest.mark.parametrize("args", [["--sim", "list", "--usb"], ["list", "--usb", "--sim=7140"]])
def test_sim_and_usb_exclude_each_other_wherever_they_are(args):
    r = norvaklib(*args)
    assert r.returncode == 2 and r.stdout == ""
    assert "error: argument --" in r.stderr and ": not allowed with argument --" in r.stderr


def test_without_norvaksim_version_works_and_the_rest_fails_in_one_line(tmp_path):
    import norvaklib as nl
    with nl.Library() as lib:
        version = lib.version
    missing = tmp_path / "libNorvakSim.so"
    r = norvaklib("version", NORVAKSIM_LIBRARY=missing)
    assert (r.returncode, r.stdout, r.stderr) == (0, version + "\n", "")
    for args in (["list"], ["--sim=A4D0", "info", "0"]):
        r = norvaklib(*args, NORVAKSIM_LIBRARY=missing)
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr.startswith(
            f"norvaklib: NORVAKSIM_LIBRARY names a library that does not load: {missing}")
        assert r.stderr.count("\n") == 1, r.stderr


def test_info_prints_the_device_record():
    r = norvaklib("--sim=A4D0", "info", "0")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "slot 0: NORVAK LAB A4D0"
    assert "  type code        0xA4D0" in lines
    assert "  firmware         3.05 (0x0305)" in lines
    assert "  library          NorvakLibrary Version 3.11  Build 042" in lines


def titles_of_7140():
    import norvaklib as nl
    with nl.Library(virtual="7140") as lib:
        return [f"{c.name} [{c.unit}]" if c.unit else c.name
                for c in lib.connect()[0].online_channels()]


@pytest.mark.parametrize("pick,amount", [((0, 2), ["--samples", "3"]), ((1,), ["--time", "0.3"])])
def test_stream_to_csv(pick, amount):
    titles = titles_of_7140()
    names = ",".join(titles[i].split(" [")[0] for i in pick)
    r = norvaklib("--sim=7140", "stream", "0", "--channels", names.lower(), *amount, "--csv", "-")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == ",".join(["time [s]"] + [titles[i] for i in pick])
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


def test_usb_without_a_listed_instrument_points_to_usb_scan():
    # No ids given, and the library's own list is empty: nothing is taken. As norvak does,
    # the message says where the ids of a plugged-in instrument go.
    r = norvaklib("--usb", "list", NORVAKLIB_USB_IDS="")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (
        "norvaklib: NorvakLib_Connect: No instrument is connected (0xE0000012)\n"
        "norvaklib: no USB instrument that the library takes; `norvak usb-scan` lists the "
        "devices with the instrument's endpoints and their ids, which go in "
        "NORVAKLIB_USB_IDS (vvvv:pppp,...)\n")


def norvak(*args):
    """The norvak tool of the same build."""
    import os
    from pathlib import Path
    tool = Path(os.environ["NORVAK_BUILD_DIR"]) / "norvak"
    if not tool.is_file():
        pytest.skip(f"no norvak tool in {tool.parent}")
    return subprocess.run([str(tool), *args], capture_output=True, text=True, timeout=120,
                          env=child_env())


@pytest.mark.parametrize("args,first_line", [
    (["--sim", "7140,A4D0", "list"], "   0  NORVAK DL 7140   0x7140      1.04  A 8, B 4, C 4, D 2"),
    (["--sim=7140,A4D0", "list"], "   0  NORVAK DL 7140   0x7140      1.04  A 8, B 4, C 4, D 2"),
    (["list", "--sim", "a4d0"], "   0  NORVAK LAB A4D0  0xA4D0      3.05  A 16, B 8, C 2, D 14"),
    (["list", "--sim"], "   0  NORVAK DL 7140   0x7140      1.04  A 8, B 4, C 4, D 2"),
    (["--sim", "list"], "   0  NORVAK DL 7140   0x7140      1.04  A 8, B 4, C 4, D 2"),
    # A slot after a bare --sim is the command's: the default instruments.
    (["info", "--sim", "1"], "slot 1: NORVAK CAN 93B0"),
    (["--sim", "A4D0", "info", "0"], "slot 0: NORVAK LAB A4D0"),
    (["info", "0", "--sim", "93B0"], "slot 0: NORVAK CAN 93B0"),
])
def test_sim_takes_its_types_after_a_space_or_an_equals_sign_as_norvak_does(args, first_line):
    ours, theirs = norvaklib(*args), norvak(*args)
    assert ours.returncode == 0, ours.stderr
    assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout), theirs.stderr
    lines = ours.stdout.splitlines()
    assert first_line in lines[:2], ours.stdout


@pytest.mark.parametrize("args", [["--sim", "1234", "list"], ["list", "--sim", "1234"]])
def test_an_unknown_type_after_a_space_fails_in_both(args):
    ours, theirs = norvaklib(*args), norvak(*args)
    assert ours.returncode != 0 and theirs.returncode != 0
    assert ours.stdout == theirs.stdout == ""
    assert "1234" in theirs.stderr


@pytest.mark.parametrize("args", [
    ["--sim=7140", "info", "0"],
    ["--sim=93B0,A4D0", "info", "1"],
    ["--sim=72A3", "info", "0"],
    ["--sim=7140", "channels", "0"],
    ["--sim=A4D0", "channels", "0"],
    ["--sim=93B0", "channels", "0", "3", "0"],
    ["--sim=7140", "memory", "0"],
    ["--sim=7140", "memory", "0", "show"],
    ["--sim=7140", "memory", "0", "status"],
    ["--sim=7140", "memory", "0", "delete", "all"],
    ["--sim=7140", "memory", "0", "stop"],
    ["--sim=7140", "memory", "0", "set", "channels=0-2,5", "interval=100ms", "time=2min",
     "pretrigger=10", "trigger1=channel:3:1:0x10", "link=1", "trigger2=key", "header=2"],
    ["--sim=7140", "memory", "0", "set", "interval=7"],
    ["--sim=7140", "memory", "0", "set", "pretrigger=101"],  # refused: exit code 2
    ["--sim=7140", "memory", "0", "set", "foo=1"],
    ["--sim=93B0", "filters", "0"],
    ["--sim=A4D0", "filters", "0"],
    ["--sim=93B0", "filters", "0", "set", "average=3", "mode:1=2", "hardware=1",
     "hardware:2=5"],
    ["--sim=A4D0", "filters", "0", "set", "average:19=4", "gate=100"],
    ["--sim=93B0", "filters", "0", "set", "average:7=1"],  # input 7 of 6: exit code 2
    ["--sim=7140", "list"],
])
def test_the_commands_print_what_norvak_prints(args):
    ours, theirs = norvaklib(*args), norvak(*args)
    assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout), ours.stderr


@pytest.mark.parametrize("args", [["--sim=7140", "actual", "0"],
                                  ["--sim=93B0", "actual", "0", "--channels", "t1,c14"],
                                  # the family: four inputs answer, the rest print "-"
                                  ["--sim=72A3", "actual", "0"]])
def test_actual_prints_the_table_norvak_prints(args):
    """Lifelike sensors change between the runs: the channels, the units and which
    channels have no value agree, and each value is the shortest text of a 32-bit float,
    as norvak writes it."""
    import struct

    def rows(text):
        lines = text.splitlines()
        return lines[0].split(), [(r.split()[0], r.split()[1] == "-", r.split()[2:])
                                  for r in lines[1:]]

    ours, theirs = norvaklib(*args), norvak(*args)
    assert ours.returncode == theirs.returncode == 0, ours.stderr + theirs.stderr
    assert rows(ours.stdout) == rows(theirs.stdout)
    assert rows(ours.stdout)[0] == ["channel", "value", "unit"]
    for row in ours.stdout.splitlines()[1:]:
        value = row.split()[1]
        if value != "-":
            f32 = struct.unpack("<f", struct.pack("<f", float(value)))[0]
            assert nl_float_text(f32) == value


def nl_float_text(value):
    import norvaklib as nl
    return nl.float_text(value)


def test_a_capture_replays_in_both_command_lines(tmp_path):
    capture = tmp_path / "info.pcapng"
    recorded = norvaklib("--sim=93B0", "--capture", str(capture), "info", "0")
    assert recorded.returncode == 0, recorded.stderr
    assert capture.stat().st_size > 0
    for run in (norvaklib("--replay", str(capture), "info", "0"),
                norvaklib("info", "0", "--replay", str(capture))):
        assert (run.returncode, run.stdout, run.stderr) == (0, recorded.stdout, "")
    # Another command than the recorded one leaves the recording: it says where, and
    # prints none of that command's output (as norvak).
    for run in (norvaklib("--replay", str(capture), "filters", "0"),
                norvak("--replay", str(capture), "filters", "0")):
        assert (run.returncode, run.stdout) == (1, "")
        assert "replay: the run differs from the capture at record " in run.stderr
        assert "replay: the command's output is not printed" in run.stderr


def test_a_replay_of_another_command_prints_none_of_its_output(tmp_path):
    """info 0 after a captured list of two instruments: the replay matches up to the
    identification, so the first lines of info would be printed before the difference
    shows."""
    capture = tmp_path / "list.pcapng"
    recorded = norvak("--sim=7140,93B0", "--capture", str(capture), "list")
    assert recorded.returncode == 0, recorded.stderr
    for run in (norvaklib("--replay", str(capture), "info", "0"),
                norvak("--replay", str(capture), "info", "0")):
        assert (run.returncode, run.stdout) == (1, ""), run.stderr
        assert "replay: the command's output is not printed" in run.stderr


@pytest.mark.skipif(shutil.which("editcap") is None, reason="needs Wireshark's editcap")
def test_a_capture_cut_short_holds_the_output_back_and_says_why_in_both(tmp_path):
    """A capture cut by packet range: the run matches up to the cut and then asks for
    more, which another command could do too, so neither tool prints the output."""
    capture, cut = tmp_path / "info.pcapng", tmp_path / "cut.pcapng"
    recorded = norvak("--sim=7140", "--capture", str(capture), "info", "0")
    assert recorded.returncode == 0, recorded.stderr
    packets = subprocess.run(["capinfos", "-c", "-M", "-T", str(capture)], check=True,
                             capture_output=True, text=True).stdout.split()[-1]
    subprocess.run(["editcap", "-r", str(capture), str(cut), f"1-{int(packets) // 2}"],
                   check=True, capture_output=True)
    for run in (norvaklib("--replay", str(cut), "info", "0"),
                norvak("--replay", str(cut), "info", "0")):
        assert (run.returncode, run.stdout) == (1, ""), run.stderr
        assert ", the capture's last: the library went on with " in run.stderr
        assert ("replay: the command's output is not printed: the run went on past the end "
                "of the capture, so it may not be the recorded run's\n") in run.stderr


@pytest.mark.parametrize("args", [["--sim", "--replay", "x.pcapng", "list"],
                                  ["--capture", "a", "--replay", "b", "list"]])
def test_replay_excludes_sim_and_capture(args):
    r = norvaklib(*args)
    assert r.returncode == 2 and r.stdout == "" and "not allowed with argument" in r.stderr


@pytest.mark.parametrize("args,text", [
    (["memory", "0", "erase"],
     "memory takes show, set NAME=VALUE ..., status, start, trigger, stop or delete N|all"),
    (["memory", "0", "delete", "255"], "invalid series number '255' (0 to 254)"),
    (["channels", "0", "64"], "invalid channel '64' (0 to 63)"),
])
def test_command_arguments_out_of_range_are_usage_errors(args, text):
    r = norvaklib("--sim=7140", *args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"python -m norvaklib: {text}\n"


def test_a_closed_pipe_ends_the_stream_quietly():
    child = subprocess.Popen([PYTHON, "-m", "norvaklib", "--sim=7140", "stream", "0",
                              "--interval", "10", "--samples", "100000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    assert child.stdout.readline().split()[:2] == [b"time", b"[s]"]
    child.stdout.close()  # as `| head -1` does
    _, err = child.communicate(timeout=60)
    assert err == b"" and child.returncode == 1


def test_a_library_that_cannot_be_loaded_is_one_message(tmp_path):
    missing = tmp_path / "libNorvakLib.so"
    r = norvaklib("list", NORVAKLIB_LIBRARY=missing)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(
        f"norvaklib: NORVAKLIB_LIBRARY names a library that does not load: {missing}")
    assert r.stderr.count("\n") == 1 and "Traceback" not in r.stderr
