"""python -m norvaklib: a thin command line for quick checks, like the norvak tool.

    python -m norvaklib [--sim[=TYPES] | --usb] COMMAND [ARGS]

Commands: list, info SLOT, stream SLOT, download SLOT SERIES, version. As with norvak,
Linux uses virtual instruments (7140,93B0 unless --sim=TYPES names others) unless
--usb is given; Windows uses the real instruments unless --sim is given; the options may
also follow the command.
"""

from __future__ import annotations

import argparse
import ctypes
import csv
import os
import signal
import sys
from typing import IO, List, Optional, Sequence

from . import Library, NorvakError, firmware_text, float_text, raw

_DEFAULT_SIM = "7140,93B0"
EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


def _table(out: IO[str], header: Sequence[str], rows: List[Sequence[str]]) -> None:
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


def _counts(dev) -> str:
    a, b, c, d = dev.channel_counts
    return f"A {a}, B {b}, C {c}, D {d}"


def _device(lib: Library, slot: int):
    devices = lib.connect()
    if slot >= len(devices):
        raise NorvakError(raw.NORVAKLIB_E_NO_SUCH_SLOT, f"identify slot {slot}")
    return devices[slot]


def cmd_list(lib: Library, args, out: IO[str]) -> int:
    rows = [[str(d.slot), d.name, f"0x{d.type_code:04X}", d.firmware, _counts(d)]
            for d in lib.connect()]
    _table(out, ["slot", "name", "type", "firmware", "channels"], rows)
    return EXIT_OK


def cmd_info(lib: Library, args, out: IO[str]) -> int:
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
        ("clock period", f"{float_text(dev.takt)} s"),
    ]
    out.write(f"slot {dev.slot}: {dev.name}\n")
    width = max(len(k) for k, _ in fields)
    for key, value in fields:
        out.write(f"  {key.ljust(width)}  {value}\n")
    return EXIT_OK


def _writer(path: Optional[str], out: IO[str]):
    if path is None:
        return None, None
    handle = out if path == "-" else open(path, "w", newline="", encoding="utf-8")
    return handle, csv.writer(handle, lineterminator="\n")


def cmd_stream(lib: Library, args, out: IO[str]) -> int:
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


def cmd_download(lib: Library, args, out: IO[str]) -> int:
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


def cmd_version(lib: Library, args, out: IO[str]) -> int:
    out.write(lib.version + "\n")
    return EXIT_OK


def _where_options(p: argparse.ArgumentParser, after_command: bool) -> None:
    """--sim, --usb and --trace: before the command, and (as norvak takes them) after it,
    where an option that is not given leaves what was given before the command."""
    given_only = {"default": argparse.SUPPRESS} if after_command else {}
    where = p.add_mutually_exclusive_group()
    where.add_argument("--sim", nargs="?", const=_DEFAULT_SIM, metavar="TYPES",
                       help="virtual instruments of the comma-separated type codes (hex; "
                            f"default {_DEFAULT_SIM})", **given_only)
    where.add_argument("--usb", action="store_true", help="the real instruments", **given_only)
    p.add_argument("--trace", type=lambda s: int(s, 0), metavar="MASK",
                   help="the library's trace mask (e.g. 0x000C)", **given_only)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m norvaklib",
                                description="NorvakLib instruments from the command line")
    _where_options(p, after_command=False)
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    sub.add_parser("list", help="connect, identify every instrument, one line each")
    info = sub.add_parser("info", help="the whole device record")
    info.add_argument("slot", type=int)
    stream = sub.add_parser("stream", help="stream live values (online mode)")
    stream.add_argument("slot", type=int)
    stream.add_argument("--channels", default="all", metavar="NAMES")
    stream.add_argument("--interval", type=int, default=100, metavar="MS")
    amount = stream.add_mutually_exclusive_group()
    amount.add_argument("--samples", type=int, metavar="N")
    amount.add_argument("--time", type=float, metavar="S")
    stream.add_argument("--csv", metavar="FILE")
    download = sub.add_parser("download", help="all records of a stored series")
    download.add_argument("slot", type=int)
    download.add_argument("series", type=int)
    download.add_argument("--csv", metavar="FILE")
    sub.add_parser("version", help="the library's version text")
    for command in sub.choices.values():
        _where_options(command, after_command=True)
    return p


_COMMANDS = {"list": cmd_list, "info": cmd_info, "stream": cmd_stream,
             "download": cmd_download, "version": cmd_version}


def _bare_sim(argv: Sequence[str]) -> List[str]:
    """`--sim list`: a --sim followed by a command has no types (argparse would take the
    command for them and then miss it)."""
    argv = list(argv)
    for i, word in enumerate(argv):
        if word in _COMMANDS:
            break
        if word == "--sim" and i + 1 < len(argv) and argv[i + 1] in _COMMANDS:
            argv[i] = "--sim=" + _DEFAULT_SIM
    return argv


_NOTHING_LISTED = ("norvaklib: no USB instrument that the library takes; `norvak usb-scan` "
                   "lists the devices with the instrument's endpoints and their ids, which "
                   "go in NORVAKLIB_USB_IDS (vvvv:pppp,...)\n")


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
    args = parser.parse_args(_bare_sim(sys.argv[1:] if argv is None else argv))
    if args.usb and args.sim is not None:
        parser.error("argument --usb: not allowed with argument --sim")
    if args.command == "version":
        virtual = None  # the library's own text: no instrument, real or virtual, is needed
    elif args.usb:
        virtual = None
    elif args.sim is not None:
        virtual = args.sim
    else:
        virtual = None if sys.platform == "win32" else _DEFAULT_SIM
    if getattr(args, "slot", 0) is not None and not 0 <= getattr(args, "slot", 0) <= 5:
        err.write(f"python -m norvaklib: invalid slot '{args.slot}'\n")
        return EXIT_USAGE
    try:
        with Library(virtual=virtual, trace=args.trace) as lib:
            return _COMMANDS[args.command](lib, args, out)
    except NorvakError as error:
        err.write(f"norvaklib: {error}\n")
        # The library takes only the USB devices whose ids it knows, and its own list of
        # them is empty: an instrument plugged in is not found without them.
        if (virtual is None and
                error.code in (raw.NORVAKLIB_E_NO_INSTRUMENT, raw.NORVAKLIB_E_USB_INIT) and
                error.function == "NorvakLib_Connect" and
                hasattr(raw, "NorvakLib_ScanUsbDevices")):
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


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
