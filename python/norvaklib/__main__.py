"""python -m norvaklib: a thin command line for quick checks, like the norvak tool.

    python -m norvaklib [--sim[=TYPES] | --usb] [--trace MASK] [--capture FILE | --replay FILE]
                        COMMAND [ARGS]

Commands: list, info SLOT, actual SLOT, channels SLOT [CHANNEL ...], stream SLOT,
memory SLOT [show | set NAME=VALUE ... | status | start | trigger | stop | delete N|all],
filters SLOT [show | set NAME[:INPUT]=VALUE ...],
download SLOT SERIES, version; where they are norvak's, they print what norvak prints.
As with norvak, Linux uses virtual instruments (7140,93B0 unless --sim=TYPES or
--sim TYPES names others) unless --usb is given; Windows uses the real instruments unless
--sim is given; the options may also follow the command.
"""

from __future__ import annotations

import argparse
import ctypes
import csv
import os
import re
import shutil
import signal
import sys
import tempfile
from typing import IO, Any, Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple

from . import (Device, Library, MemorySettings, NorvakError, Trigger, firmware_text, float_text,
               raw)

_DEFAULT_SIM = "7140,93B0"
EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


def _table(out: IO[str], header: Sequence[str], rows: Sequence[Sequence[str]]) -> None:
    """Columns as norvak prints them: two spaces apart, numbers to the right."""
    widths = [len(h) for h in header]
    for row in rows:
        for i, cell in enumerate(row):
            widths[i] = max(widths[i], len(cell))

    def line(row: Sequence[str], is_header: bool) -> str:
        cells = []
        for i, cell in enumerate(row):
            pad = " " * (widths[i] - len(cell))
            numeric = not is_header and cell[:1] in tuple("0123456789-+.")
            last = i + 1 == len(row)
            cells.append(pad + cell if numeric else cell + ("" if last else pad))
        return "  ".join(cells)

    out.write(line(header, True) + "\n")
    for row in rows:
        out.write(line(row, False) + "\n")


def _fields(out: IO[str], fields: Sequence[Tuple[str, str]], indent: str = "  ") -> None:
    """Key and value lines as norvak prints them: the values in one column."""
    width = max(len(k) for k, _ in fields)
    for key, value in fields:
        out.write(f"{indent}{key.ljust(width)}  {value}\n")


def _counts(dev: Device) -> str:
    a, b, c, d = dev.channel_counts
    return f"A {a}, B {b}, C {c}, D {d}"


def _device(lib: Library, slot: int) -> Device:
    devices = lib.connect()
    if slot >= len(devices):
        raise NorvakError(raw.NORVAKLIB_E_NO_SUCH_SLOT, f"identify slot {slot}")
    return devices[slot]


def cmd_list(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    rows = [[str(d.slot), d.name, f"0x{d.type_code:04X}", d.firmware, _counts(d)]
            for d in lib.connect()]
    _table(out, ["slot", "name", "type", "firmware", "channels"], rows)
    return EXIT_OK


def cmd_info(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    dev = _device(lib, args.slot)
    r = dev.record
    fields = [
        ("record version", str(r.RecordVersion)),
        ("type code", f"0x{r.TypeCode:04X}"),
        ("variant code", str(r.VariantCode)),
        ("firmware", f"{firmware_text(r.FirmwareVersion)} (0x{r.FirmwareVersion:04X})"),
        ("library", lib.version),
        ("PGSR value", f"0x{r.PgsrValue:08X}"),
        ("series support", "yes" if r.SeriesSupport else "no"),
        ("receive buffer", f"{r.ReceiveBufferSize} bytes"),
        ("send buffer", f"{r.SendBufferSize} bytes"),
        ("channels", _counts(dev)),
        ("aux byte", f"0x{r.AuxByte:02X}"),
        ("min online rate", f"{r.MinOnlineRate} ms"),
        ("memory size", f"{dev.memory_size} bytes"),
        ("clock period", f"{float_text(dev.takt)} s"),
    ]
    out.write(f"slot {dev.slot}: {dev.name}\n")
    _fields(out, fields)
    return EXIT_OK


def cmd_actual(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    dev = _device(lib, args.slot)
    selected = dev.select_channels(None if args.channels == "all" else args.channels.split(","))
    answered = len(selected)
    if dev.type_code & 0xFFF0 == 0x72A0:
        # The family instruments answer with the counts of their first four inputs, which
        # the library converts with the settings it last read of them: those are read
        # first. Their other channels have no actual value.
        answered = 0
        for c in selected:
            if c.index < _FAMILY_ACTUAL_INPUTS:
                try:
                    dev.channel(c.index)
                except NorvakError as error:
                    if error.code != raw.NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT:
                        raise
                answered += 1
    values = list(dev.actual(selected).values())
    rows = [[c.name, float_text(values[i]) if i < answered else "-", c.unit]
            for i, c in enumerate(selected)]
    _table(out, ["channel", "value", "unit"], rows)
    return EXIT_OK


_FAMILY_ACTUAL_INPUTS = 4
_SIGNALS = ["-", "0-20 mA", "4-20 mA", "0-10 V", "+-10 V", "0.5/4.5V", "+-48 VDC", "+-2 ADC",
            "1-5V", "frequency", "frequency", "frequency"]
_SENSORS = {0: "float", 1: "analogue", 2: "switching", 3: "frequency", 4: "CAN"}


def _range_text(p: Mapping[str, Any]) -> str:
    """A frequency or pulse input holds its scale factor where an analogue input holds the
    top of its range: shown as norvak shows it."""
    if p["SensorType"] == 3 or p["ChannelType"] == 5:
        return f"scale {float_text(p['RangeHigh'])}"
    return f"{float_text(p['RangeLow'])} .. {float_text(p['RangeHigh'])}"


def _method_text(method: int) -> str:
    if method == 1:
        return "linear"
    if method == 2:
        return "table"
    if method == 11:
        return "CAN (definition)"
    if 3 <= method <= 20:
        return f"CAN {method}"
    return str(method)


def cmd_channels(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    for number in args.channel:
        if not 0 <= number <= 63:
            raise _UsageError(f"invalid channel '{number}' (0 to 63)")
    dev = _device(lib, args.slot)
    out.write("online channels\n")
    _table(out, ["entry", "name", "unit"],
           [[str(c.index), c.name, c.unit] for c in dev.online_channels()])
    out.write("\nchannel settings\n")
    wanted: List[int] = list(args.channel)
    every = not wanted
    if every:  # every input the instrument counts, until the type's last channel
        a, b, c, _ = dev.channel_counts
        wanted = list(range(min(24, a + b + c)))
    rows = []
    failure: Optional[NorvakError] = None
    for number in wanted:
        try:
            p = dev.channel(number)
        except NorvakError as error:
            # Without channels named, a parameter refusal is the end of the type's range.
            if not (error.code == raw.NORVAKLIB_E_PARAMETER and every):
                failure = error
            break
        rows.append([str(number), str(p["ChannelType"]), p["Variable"], p["Unit"],
                     _SENSORS.get(p["SensorType"], "?"),
                     _SIGNALS[p["SignalType"]] if p["SignalType"] < len(_SIGNALS) else "?",
                     _method_text(p["MeasuringMethod"]),
                     _range_text(p),
                     p["Description"]])
    _table(out, ["channel", "type", "variable", "unit", "sensor", "signal", "method", "range",
                 "description"], rows)
    if failure is not None:
        raise failure
    return EXIT_OK


def _channel_list_text(channels: Sequence[int]) -> str:
    """0,2-5: runs of channel numbers."""
    parts: List[str] = []
    numbers = sorted(channels)
    i = 0
    while i < len(numbers):
        last = i
        while last + 1 < len(numbers) and numbers[last + 1] == numbers[last] + 1:
            last += 1
        parts.append(str(numbers[i]) + (f"-{numbers[last]}" if last > i else ""))
        i = last + 1
    return ",".join(parts) if parts else "none"


def _trigger_text(t: Any) -> str:
    if t.status == 0:
        return "off"
    if t.status == 3:
        return "trigger key"
    if t.status == 1:
        return f"channel {t.channel}, condition {t.condition}, value 0x{t.value:08X}"
    return f"status {t.status}"


def _duration_text(us: int) -> str:
    if us != 0 and us % 1000000 == 0:
        return f"{us // 1000000} s"
    if us != 0 and us % 1000 == 0:
        return f"{us // 1000} ms"
    return f"{us} us"


def _unsigned(text: str, what: str, most: int) -> int:
    """A decimal or 0x number 0 to `most`, as norvak reads them."""
    digits, base = (text[2:], 16) if text[:2] in ("0x", "0X") and len(text) > 2 else (text, 10)
    try:
        value = int(digits, base) if digits.isalnum() else -1
    except ValueError:
        value = -1
    if not 0 <= value <= most:
        raise _UsageError(f"invalid {what} '{text}' (0 to {most})")
    return value


def _duration_us(text: str, bare_unit_us: int, what: str) -> int:
    """"100ms", "2s", "500us", "5min", "1h"; a bare number in `bare_unit_us` units."""
    for suffix, us in (("us", 1), ("ms", 1000), ("min", 60000000), ("s", 1000000),
                       ("h", 3600000000)):
        number = text[:-len(suffix)]
        if text.endswith(suffix) and number and number.isdigit():
            return _unsigned(number, what, 0xFFFFFFFF) * us
    return _unsigned(text, what, 0xFFFFFFFF) * bare_unit_us


def _channel_list(text: str) -> List[int]:
    """"0,2-5": channel numbers 0 to 63."""
    channels: Set[int] = set()
    for item in text.split(","):
        first_text, dash, last_text = item.partition("-")
        first = _unsigned(first_text, "channel", 63)
        last = _unsigned(last_text, "channel", 63) if dash else first
        if last < first:
            raise _UsageError(f"channel range '{item}' runs backwards")
        channels.update(range(first, last + 1))
    return sorted(channels)


def _trigger(text: str) -> Trigger:
    """off | key | channel:CH:COND:VALUE"""
    if text == "off":
        return Trigger()
    if text == "key":
        return Trigger(status=3)
    if text.startswith("channel:"):
        parts = text[len("channel:"):].split(":", 2)
        if len(parts) != 3:
            raise _UsageError(f"trigger '{text}' needs channel:CH:COND:VALUE")
        return Trigger(1, _unsigned(parts[1], "trigger condition", 1),
                       _unsigned(parts[0], "trigger channel", 63),
                       _unsigned(parts[2], "trigger value", 0xFFFFFFFF))
    raise _UsageError(f"unknown trigger '{text}' (off, key or channel:CH:COND:VALUE)")


def _memory_setting(setting: str, p: MemorySettings) -> None:
    name, eq, value = setting.partition("=")
    if not eq:
        raise _UsageError(f"setting '{setting}' has no '='")
    if name == "channels":
        p.channels = _channel_list(value)
    elif name == "interval":
        p.scan_interval_us = min(_duration_us(value, 1, "interval"), 0xFFFFFFFF)
    elif name == "time":
        p.memory_time_s = min(_duration_us(value, 1000000, "time") // 1000000, 0xFFFFFFFF)
    elif name == "pretrigger":
        p.pretrigger = _unsigned(value, "pretrigger", 100)
    elif name == "link":
        p.trigger_link = _unsigned(value, "trigger link", 0xFFFF)
    elif name == "trigger1":
        p.trigger1 = _trigger(value)
    elif name == "trigger2":
        p.trigger2 = _trigger(value)
    elif name == "header":
        p.header = _unsigned(value, "header", 0xFF)
    else:
        raise _UsageError(f"unknown memory setting '{name}'")


def _print_memory(dev: Device, out: IO[str]) -> None:
    p = dev.memory.parameters
    _fields(out, [
        ("header", str(p.header)), ("channels", _channel_list_text(p.channels)),
        ("interval", _duration_text(p.scan_interval_us)), ("time", f"{p.memory_time_s} s"),
        ("pretrigger", f"{p.pretrigger} %"), ("trigger 1", _trigger_text(p.trigger1)),
        ("trigger link", f"{p.trigger_link}" + (" (trigger 2 unused)"
                                                 if p.trigger_link == 0 else "")),
        ("trigger 2", _trigger_text(p.trigger2))], indent="")


def _memory_status(dev: Device, out: IO[str]) -> None:
    status = dev.memory.status()
    out.write("recording    none\n" if status is None else
              f"recording    running, status 0x{status:04X}\n")


def cmd_memory(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    words: List[str] = list(args.action) or ["show"]
    action = words[0]
    delete_series: Optional[int] = None
    if action == "set":
        if len(words) < 2:
            raise _UsageError("memory set needs at least one NAME=VALUE")
        for setting in words[1:]:  # the syntax first
            _memory_setting(setting, MemorySettings())
    elif action not in ("show", "status", "start", "trigger", "stop", "delete") or \
            len(words) != (2 if action == "delete" else 1):
        raise _UsageError("memory takes show, set NAME=VALUE ..., status, start, trigger, "
                          "stop or delete N|all")
    if action == "delete" and words[1] != "all":
        delete_series = _unsigned(words[1], "series number", 254)
    dev = _device(lib, args.slot)
    if action == "show":
        _print_memory(dev, out)
        _memory_status(dev, out)
    elif action == "set":
        settings = dev.memory.parameters
        for setting in words[1:]:
            _memory_setting(setting, settings)
        dev.memory.parameters = settings
        _print_memory(dev, out)
    elif action == "status":
        _memory_status(dev, out)
    elif action in ("start", "trigger"):
        dev.memory.parameters  # the session must know the parameters; the instrument keeps them
        if action == "start":
            dev.memory.start()
            out.write("recording started\n")
        else:
            dev.memory.trigger()
            out.write("recording triggered\n")
    elif action == "stop":
        dev.memory.stop()
        out.write("recording stopped\n")
    else:
        dev.memory.delete(delete_series)
        out.write("all recordings deleted\n" if delete_series is None else
                  f"recording {delete_series} deleted\n")
    return EXIT_OK


# How many entries of each filter array an instrument type uses: inputs, frequency
# inputs, whether it has hardware filters.
_FILTER_SHAPES = {0x93B0: (6, 2, True), 0xA4D0: (20, 4, False)}


def _filter_setting(setting: str, f: Dict[str, Any], shape: Tuple[int, int, bool]) -> None:
    """NAME=VALUE or NAME:INPUT=VALUE into the filter settings `f`; without an input the
    value goes to every entry the instrument uses."""
    inputs, frequency_inputs, hardware = shape
    name, eq, text = setting.partition("=")
    if not eq:
        raise _UsageError(f"setting '{setting}' has no '='")
    value = _unsigned(text, "filter value", 0xFFFF)
    index: Optional[int] = None
    if ":" in name:
        name, _, where = name.partition(":")
        index = _unsigned(where, "input index", 23)

    def put(field: str, used: int) -> None:
        if index is not None and index >= used:
            raise _UsageError(f"input index of '{setting}' must be below {used}")
        for i in range(used):
            if index is None or index == i:
                f[field][i] = value

    if name == "average":
        put("AverageFilter", inputs)
    elif name == "mode":
        put("FrequencyMode", frequency_inputs)
    elif name == "gate":
        put("GateTime", frequency_inputs)
    elif name == "hardware" and hardware:
        if index is not None:
            put("ChannelHardwareFilter", inputs)
        else:
            f["HardwareFilter"] = value
    else:
        raise _UsageError(f"unknown filter setting '{name}' for this instrument")


def cmd_filters(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    words: List[str] = list(args.action) or ["show"]
    if words[0] not in ("show", "set") or (words[0] == "show" and len(words) > 1):
        raise _UsageError(f"unknown filters action '{words[0]}' (show or set)")
    if words[0] == "set" and len(words) < 2:
        raise _UsageError("filters set needs at least one NAME=VALUE")
    dev = _device(lib, args.slot)
    shape = _FILTER_SHAPES.get(dev.type_code, (0, 0, False))
    f = dev.filters
    if words[0] == "set":
        for setting in words[1:]:
            _filter_setting(setting, f, shape)
        dev.filters = {k: v for k, v in f.items() if k != "FilterHeader"}
        f = dev.filters  # what the instrument holds now
    inputs, frequency_inputs, hardware = shape
    head = [("filter header", f"0x{f['FilterHeader']:02X}")]
    if hardware:
        head.append(("hardware filter", str(f["HardwareFilter"])))
    _fields(out, head, indent="")
    rows = []
    for i in range(inputs):
        row = [str(i), str(f["AverageFilter"][i])]
        if hardware:
            row.append(str(f["ChannelHardwareFilter"][i]))
        rows.append(row)
    _table(out, ["input", "average", "hardware"] if hardware else ["input", "average"], rows)
    _table(out, ["frequency input", "mode", "gate time"],
           [[str(k), str(f["FrequencyMode"][k]), str(f["GateTime"][k])]
            for k in range(frequency_inputs)])
    return EXIT_OK


def _writer(path: Optional[str], out: IO[str]) -> Tuple[Optional[IO[str]], Any]:
    if path is None:
        return None, None
    handle = out if path == "-" else open(path, "w", newline="", encoding="utf-8")
    return handle, csv.writer(handle, lineterminator="\n")


def cmd_stream(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    dev = _device(lib, args.slot)
    names = None if args.channels == "all" else args.channels.split(",")
    records = args.samples
    if args.time is not None:
        records = max(1, round(args.time * 1000.0 / args.interval))
    if records is None:
        records = 10
    channels = dev.select_channels(names)
    titles = ["time [s]"] + [f"{c.name} [{c.unit}]" if c.unit else c.name for c in channels]
    handle, writer = _writer(args.csv, out)
    if writer:
        writer.writerow(titles)
    else:
        out.write("  ".join(t.rjust(12) for t in titles) + "\n")
    got = 0
    try:
        with dev.stream(channels, interval_ms=args.interval, records=records) as stream:
            for t, block in stream:
                for k, row in enumerate(block):
                    fields = [f"{(got + k) * args.interval / 1000.0:.3f}"]
                    fields += [float_text(float(v)) for v in row]
                    if writer:
                        writer.writerow(fields)
                    else:
                        out.write("  ".join(f.rjust(12) for f in fields) + "\n")
                got += len(block)
    finally:
        if handle is not None and handle is not out:
            handle.close()
    return EXIT_OK


def cmd_download(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    dev = _device(lib, args.slot)
    recording = dev.download(args.series)
    titles = ["record", "time [s]"] + [c.title for c in recording.series.channels]
    handle, writer = _writer(args.csv, out)
    if not writer:
        out.write("  ".join(t.rjust(12) for t in titles) + "\n")
    else:
        writer.writerow(titles)
    try:
        for k, row in enumerate(recording.values):
            fields = [str(k + 1), f"{float(recording.times[k]):.6f}"]
            fields += [float_text(float(v)) for v in row]
            if writer:
                writer.writerow(fields)
            else:
                out.write("  ".join(f.rjust(12) for f in fields) + "\n")
    finally:
        if handle is not None and handle is not out:
            handle.close()
    return EXIT_OK


def cmd_version(lib: Library, args: argparse.Namespace, out: IO[str]) -> int:
    out.write(lib.version + "\n")
    return EXIT_OK


class _UsageError(Exception):
    """A command's arguments that do not fit it (exit code 2, as argparse's)."""


def _where_options(p: argparse.ArgumentParser, after_command: bool) -> None:
    """--sim, --usb, --trace, --capture and --replay: before the command, and (as norvak
    takes them) after it, where an option that is not given leaves what was given before
    the command."""
    given_only: Dict[str, Any] = {"default": argparse.SUPPRESS} if after_command else {}
    where = p.add_mutually_exclusive_group()
    where.add_argument("--sim", nargs="?", const=_DEFAULT_SIM, metavar="TYPES",
                       help="virtual instruments of the comma-separated type codes (hex; "
                            f"--sim TYPES as well; --sim alone: the default {_DEFAULT_SIM})",
                       **given_only)
    where.add_argument("--usb", action="store_true", help="the real instruments", **given_only)
    p.add_argument("--trace", type=_mask, metavar="MASK",
                   help="the library's trace mask (e.g. 0x000C)", **given_only)
    record = p.add_mutually_exclusive_group()
    record.add_argument("--capture", metavar="FILE",
                        help="everything said to and heard from the instruments into FILE "
                             "(pcapng: open it in Wireshark)", **given_only)
    record.add_argument("--replay", metavar="FILE",
                        help="the instruments played back from such a capture", **given_only)


def _mask(text: str) -> int:
    return int(text, 0)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m norvaklib",
                                description="NorvakLib instruments from the command line")
    _where_options(p, after_command=False)
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    sub.add_parser("list", help="connect, identify every instrument, one line each")
    info = sub.add_parser("info", help="the whole device record, memory size, clock")
    info.add_argument("slot", type=int)
    actual = sub.add_parser("actual", help="one set of current values")
    actual.add_argument("slot", type=int)
    actual.add_argument("--channels", default="all", metavar="NAMES")
    channels = sub.add_parser("channels", help="the online channel list and each channel's "
                                               "settings")
    channels.add_argument("slot", type=int)
    channels.add_argument("channel", type=int, nargs="*", metavar="CHANNEL")
    stream = sub.add_parser("stream", help="stream live values (online mode)")
    stream.add_argument("slot", type=int)
    stream.add_argument("--channels", default="all", metavar="NAMES")
    stream.add_argument("--interval", type=int, default=100, metavar="MS")
    amount = stream.add_mutually_exclusive_group()
    amount.add_argument("--samples", type=int, metavar="N")
    amount.add_argument("--time", type=float, metavar="S")
    stream.add_argument("--csv", metavar="FILE")
    memory = sub.add_parser("memory", help="the recording memory: parameters, status, start, "
                                           "trigger, stop, delete")
    memory.add_argument("slot", type=int)
    memory.add_argument("action", nargs="*", metavar="ACTION",
                        help="show (default), set NAME=VALUE ..., status, start, trigger, "
                             "stop, delete N|all")
    filters = sub.add_parser("filters", help="show or set the input filters")
    filters.add_argument("slot", type=int)
    filters.add_argument("action", nargs="*", metavar="ACTION",
                         help="show (default), or set NAME[:INPUT]=VALUE ...")
    download = sub.add_parser("download", help="all records of a stored series")
    download.add_argument("slot", type=int)
    download.add_argument("series", type=int)
    download.add_argument("--csv", metavar="FILE")
    sub.add_parser("version", help="the library's version text")
    for command in sub.choices.values():
        _where_options(command, after_command=True)
    return p


_COMMANDS: Dict[str, Callable[[Library, argparse.Namespace, IO[str]], int]] = {
    "list": cmd_list, "info": cmd_info, "actual": cmd_actual, "channels": cmd_channels,
    "stream": cmd_stream, "memory": cmd_memory, "filters": cmd_filters,
    "download": cmd_download, "version": cmd_version}


# A list of instrument type codes, four hexadecimal digits each ("7140,93B0").
_TYPE_LIST = re.compile(r"[0-9A-Fa-f]{4}(?:,[0-9A-Fa-f]{4})*")


def _sim_forms(argv: Sequence[str]) -> List[str]:
    """--sim=TYPES, --sim TYPES and --sim alone (the default instruments), before or after
    the command, read as norvak reads them: the word after a bare --sim is its types when
    it is a list of type codes, and any other word (a command, a slot) is left where it
    is (argparse alone would take it for the types)."""
    words: List[str] = []
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "--sim":
            if i + 1 < len(argv) and _TYPE_LIST.fullmatch(argv[i + 1]):
                i += 1
                word = "--sim=" + argv[i]
            else:
                word = "--sim=" + _DEFAULT_SIM
        words.append(word)
        i += 1
    return words


_NOTHING_LISTED = ("norvaklib: no USB instrument that the library takes; `norvak usb-scan` "
                   "lists the devices with the instrument's endpoints and their ids, which "
                   "go in NORVAKLIB_USB_IDS (vvvv:pppp,...)\n")


# How the replay's report goes on when the run asked for more than the capture holds,
# everything before having matched.
_PAST_THE_END = ", the capture's last: the library went on with "


def _run(lib: Library, args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    """The command, and what a replay found (also when the command failed). As with
    norvak, a replay's output waits in a temporary file until the replay has ended: it is
    printed when the run matched the capture, and withheld when the run left it (what came
    before the difference would read as the recorded run's)."""
    if args.replay is None:
        return _COMMANDS[args.command](lib, args, out)
    status = EXIT_FAILURE
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors="surrogateescape",
                                newline="") as held:
        try:
            status = _COMMANDS[args.command](lib, args, held)
        finally:
            matched, report = lib.replay_report() if not lib.closed else (True, "")
            if matched and report:
                err.write(f"norvaklib: replay: {report}" + ("" if report.endswith("\n") else "\n"))
            if matched:
                held.seek(0)
                shutil.copyfileobj(held, out)
            else:
                # Past the capture's end a capture cut short and another command that asks
                # for more look the same: the output is held back either way.
                why = ("the run went on past the end of the capture, so it may not be the "
                       "recorded run's" if _PAST_THE_END in report
                       else "it is not the recorded run's")
                err.write(f"norvaklib: replay: the run differs from the capture at {report}\n"
                          f"norvaklib: replay: the command's output is not printed: {why}\n")
                status = EXIT_FAILURE
    return status


# USBDEVFS_GETDRIVER: who holds an interface of a usbfs node ("usbfs": a program's claim).
_USBDEVFS_GETDRIVER = 0x41045508


def _claimed_by_a_program(path: str) -> bool:
    try:
        import fcntl
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except (ImportError, OSError):
        return False
    try:
        request = bytearray(4 + 256)  # interface 0, then the driver's name
        fcntl.ioctl(fd, _USBDEVFS_GETDRIVER, request)
        return bytes(request[4:]).split(b"\0", 1)[0] == b"usbfs"
    except OSError:
        return False
    finally:
        os.close(fd)


def _usb_causes() -> str:
    """Why a connect found no instrument, where the system tells (as norvak says it): a
    listed device this user may not open, or one that another program has claimed."""
    count = ctypes.c_uint32(0)
    if raw.NorvakLib_ScanUsbDevices(None, 0, ctypes.byref(count)) != 0 or count.value == 0:
        return ""
    devices = (raw.NorvakUsbDevice * count.value)()
    if raw.NorvakLib_ScanUsbDevices(devices, count.value, ctypes.byref(count)) != 0:
        return ""
    causes = []
    for d in devices[:min(count.value, len(devices))]:
        if not d.listed:
            continue
        path = d.path.decode(errors="replace")
        ids = f"{d.vendorId:04x}:{d.productId:04x}"
        if not os.access(path, os.R_OK | os.W_OK):
            causes.append(f"norvaklib: no access to {path} ({ids}) for this user: install the "
                          "udev rule (`norvak usb-scan --udev`)\n")
        elif _claimed_by_a_program(path):
            causes.append(f"norvaklib: {path} ({ids}) is in use: another program has claimed it\n")
    return "".join(causes)


def main(argv: Optional[List[str]] = None, out: IO[str] = sys.stdout,
         err: IO[str] = sys.stderr) -> int:
    parser = _parser()
    args = parser.parse_args(_sim_forms(sys.argv[1:] if argv is None else argv))
    if args.usb and args.sim is not None:
        parser.error("argument --usb: not allowed with argument --sim")
    if args.capture is not None and args.replay is not None:
        parser.error("argument --replay: not allowed with argument --capture")
    if args.replay is not None and args.sim is not None:
        parser.error("argument --replay: not allowed with argument --sim")
    if args.command == "version":
        virtual = None  # the library's own text: no instrument, real or virtual, is needed
    elif args.usb or args.replay is not None:
        virtual = None
    elif args.sim is not None:
        virtual = args.sim
    else:
        virtual = None if sys.platform == "win32" else _DEFAULT_SIM
    if getattr(args, "slot", 0) is not None and not 0 <= getattr(args, "slot", 0) <= 5:
        err.write(f"python -m norvaklib: invalid slot '{args.slot}'\n")
        return EXIT_USAGE
    try:
        with Library(virtual=virtual, trace=args.trace, capture=args.capture,
                     replay=args.replay) as lib:
            return _run(lib, args, out, err)
    except _UsageError as error:
        err.write(f"python -m norvaklib: {error}\n")
        return EXIT_USAGE
    except NorvakError as error:
        err.write(f"norvaklib: {error}\n")
        # The library takes only the USB devices whose ids it knows, and its own list of
        # them is empty: an instrument plugged in is not found without them.
        if (virtual is None and args.replay is None and
                error.code in (raw.NORVAKLIB_E_NO_INSTRUMENT, raw.NORVAKLIB_E_USB_INIT) and
                error.function == "NorvakLib_Connect" and
                raw.has_function("NorvakLib_ScanUsbDevices")):
            causes = _usb_causes()
            if causes:
                err.write(causes)
            elif error.code == raw.NORVAKLIB_E_NO_INSTRUMENT:
                err.write(_NOTHING_LISTED)
        return EXIT_FAILURE
    except ImportError as error:  # NorvakSim not found; its text names where it looked
        err.write(f"{error}\n")
        return EXIT_FAILURE
    except KeyboardInterrupt:
        err.write("norvaklib: interrupted\n")
        return EXIT_INTERRUPTED


def _quiet_on_closed_pipe(run: Callable[[], int]) -> int:
    """`python -m norvaklib stream 0 | head`: a reader that stops reading ends the run
    quietly, as it ends norvak (the Library has closed itself on the way out)."""
    try:
        status = run()
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # Python would report the pipe again when it flushes standard output at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILURE


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(_quiet_on_closed_pipe(main))
